// Starting a program from a start request: looked up on PATH, detached from its starter.
#include "desktop/desktop.h"
#include "host/host.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace desktop {
namespace {

bool executable(const std::string &path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           access(path.c_str(), X_OK) == 0;
}

std::string absolute(const std::string &path) {
    if (path.front() == '/')
        return path;
    char here[4096];
    return getcwd(here, sizeof here) ? std::string(here) + "/" + path : path;
}

// Resolved in the starter's folder, before the program moves to its start directory, so that a
// relative PATH entry means what it means to the starter.
std::string find_program(const std::string &name) {
    if (name.find('/') != std::string::npos)
        return executable(name) ? absolute(name) : std::string();
    const char *search = secure_getenv("PATH");
    std::string list = search ? search : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    for (;;) {
        size_t end = list.find(':', start);
        std::string folder = list.substr(start, end == std::string::npos ? end : end - start);
        std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + name;
        if (executable(candidate))
            return absolute(candidate);
        if (end == std::string::npos)
            return {};
        start = end + 1;
    }
}

std::vector<std::string> split_blanks(const char *parameters) {
    std::vector<std::string> words;
    std::string word;
    for (const char *c = parameters ? parameters : ""; *c; ++c) {
        if (*c == ' ' || *c == '\t') {
            if (!word.empty())
                words.push_back(word);
            word.clear();
        } else {
            word += *c;
        }
    }
    if (!word.empty())
        words.push_back(word);
    return words;
}

// Closes every descriptor from first to last; the loop stands in on kernels before 5.9.
void close_descriptors(unsigned first, unsigned last) {
    if (first > last || close_range(first, last, 0) == 0)
        return;
    // No descriptor lies at or above the limit on open files (1 << 20 at most, by default).
    rlimit limit{};
    rlim_t end = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                     ? limit.rlim_cur
                     : rlim_t(1) << 20;
    for (rlim_t descriptor = first; descriptor <= last && descriptor < end; ++descriptor)
        close(static_cast<int>(descriptor));
}

// In the detached grandchild: only async-signal-safe calls until exec.
[[noreturn]] void become_program(const char *path, char *const *arguments, const char *directory,
                                 int report) {
    int error = 0;
    if (directory && *directory && chdir(directory) != 0)
        error = errno;
    if (error == 0) {
        // Not close-on-exec: it becomes the standard streams, and may already be one of them.
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        // Nothing of the starter's goes with the program. The report pipe stays until exec,
        // which closes it, so that a failed exec can still be told.
        unsigned keep = report > 2 ? static_cast<unsigned>(report) : 2;
        close_descriptors(3, keep - 1);
        close_descriptors(keep + 1, ~0u);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(path, arguments, environ);
        error = errno;
    }
    ssize_t ignored = write(report, &error, sizeof error);
    (void)ignored;
    _exit(127);
}

} // namespace

int start_program(const start_request &request, const char *parameters) {
    std::string name = request.program ? request.program : "";
    host::trace("start " + name);
    if (host::fault(host::fault_op::start_program) || name.empty())
        return error_fault;
    std::string path = find_program(name);
    if (path.empty())
        return error_refused;
    std::vector<std::string> words = split_blanks(parameters);
    std::vector<char *> arguments{path.data()};
    for (std::string &word : words)
        arguments.push_back(word.data());
    arguments.push_back(nullptr);

    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return error_refused;
    pid_t middle = fork();
    if (middle < 0) {
        close(report[0]);
        close(report[1]);
        return error_refused;
    }
    if (middle == 0) {
        // A new session and a second fork: the program is nobody's child here and no terminal's.
        setsid();
        pid_t program = fork();
        if (program == 0)
            become_program(path.c_str(), arguments.data(), request.start_directory, report[1]);
        _exit(program < 0 ? 1 : 0);
    }
    close(report[1]);
    int status = 0;
    while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    int error = 0;
    ssize_t got;
    while ((got = read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return error_refused;
    // End of file without a word: exec closed the pipe, the program runs. A word is the reason
    // it did not, which the caller is not told beyond the refusal.
    return got == sizeof error ? error_refused : 0;
}

} // namespace desktop
