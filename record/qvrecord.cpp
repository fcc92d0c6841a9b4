// qvrecord: runs one command with the recorder's libraries first on the loader's path, so that
// every call it makes to the subsystem's libraries is forwarded to the implementation it would
// have used and appended to RECORDING.
//
//   qvrecord [--target DIR] RECORDING COMMAND [ARG]...
//
// The target is DIR, else $QVRECORD_TARGET, else the first folder of $LD_LIBRARY_PATH that holds
// the kernel query library, else the library folder. The recording is opened (created when
// missing) as the recorder opens it, before the command runs: the recorder has no output of its
// own in which to say it cannot. The command's output and exit status are its own.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "host/host.h"
#include "subsys/library.h"

namespace {

constexpr char USAGE[] = "usage: qvrecord [--target DIR] RECORDING COMMAND [ARG]...";

int refuse(const std::string &message) {
    std::fprintf(stderr, "qvrecord: %s\n", message.c_str());
    return 2;
}

bool holds_kernel_library(const std::string &folder) {
    struct stat info {};
    std::string path = folder + "/" + subsys::soname(subsys::library::kernqry);
    return stat(path.c_str(), &info) == 0;
}

std::string chosen_target(const char *given) {
    if (given)
        return given;
    if (const char *set = std::getenv("QVRECORD_TARGET"); set && *set)
        return set;
    std::string path = std::getenv("LD_LIBRARY_PATH") ? std::getenv("LD_LIBRARY_PATH") : "";
    for (size_t at = 0; at <= path.size();) {
        size_t colon = path.find(':', at);
        std::string folder = path.substr(at, colon == std::string::npos ? colon : colon - at);
        if (!folder.empty() && holds_kernel_library(folder))
            return folder;
        if (colon == std::string::npos)
            break;
        at = colon + 1;
    }
    return QVRECORD_DEFAULT_TARGET;
}

// The recording's path as every process of the command finds it, whatever folder it is in.
std::string absolute(const char *path) {
    if (path[0] == '/')
        return path;
    char folder[PATH_MAX];
    if (!getcwd(folder, sizeof folder))
        return {};
    return std::string(folder) + "/" + path;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::printf("%s\n", USAGE);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("qvrecord %s\n", QV_VERSION);
        return 0;
    }
    int first = 1;
    const char *given = nullptr;
    if (argc > 1 && std::strcmp(argv[1], "--target") == 0) {
        if (argc < 3 || !*argv[2])
            return refuse("--target needs a folder");
        given = argv[2];
        first = 3;
    }
    if (argc - first < 2 || !*argv[first])
        return refuse(USAGE);
    std::string target = chosen_target(given);
    if (!holds_kernel_library(target))
        return refuse(target + ": no " + subsys::soname(subsys::library::kernqry) + " there");
    std::string recording = absolute(argv[first]);
    int fd =
        recording.empty() ? -errno : host::open_own(recording.c_str(), O_WRONLY | O_APPEND, 0600);
    if (fd < 0)
        return refuse(std::string(argv[first]) + ": " + host::open_reason(fd));
    close(fd);

    const char *old_path = std::getenv("LD_LIBRARY_PATH");
    std::string path = QVRECORD_LIBRARIES;
    if (old_path && *old_path)
        path += std::string(":") + old_path;
    // The target too, for a process of the command that changes folder before its first call.
    target = absolute(target.c_str());
    if (target.empty() || setenv("QVRECORD_TARGET", target.c_str(), 1) != 0 ||
        setenv("QVRECORD_FILE", recording.c_str(), 1) != 0 ||
        setenv("LD_LIBRARY_PATH", path.c_str(), 1) != 0)
        return refuse(std::strerror(errno));
    execvp(argv[first + 1], argv + first + 1);
    int failure = errno;
    std::fprintf(stderr, "qvrecord: %s: %s\n", argv[first + 1], std::strerror(failure));
    return failure == ENOENT ? 127 : 126;
}
