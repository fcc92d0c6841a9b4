// Files of the subsystem directory: the state, atomic replacement, the call log and the lock.
#include "sim/state/state.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

std::optional<std::string> sim_file_read(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat info {};
    std::string content;
    // One byte more than the file holds: a short read then ends it without a second call.
    size_t room =
        fstat(fd, &info) == 0 && info.st_size > 0 ? static_cast<size_t>(info.st_size) + 1 : 16384;
    size_t used = 0;
    for (;;) {
        content.resize(used + room);
        ssize_t got = read(fd, content.data() + used, room);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            int saved = errno;
            close(fd);
            errno = saved;
            return std::nullopt;
        }
        used += static_cast<size_t>(got);
        if (static_cast<size_t>(got) < room)
            break;
        room = 16384;
    }
    close(fd);
    content.resize(used);
    return content;
}

// The state of a directory for the libraries, read with as few system calls as it takes: they are
// most of what a call costs.
std::optional<sim_state> sim_state_load(std::string_view directory) {
    if (directory.empty())
        return std::nullopt;
    int fd = open(sim_path(directory, SIM_STATE_FILE).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    static char chunk[65536];
    std::string text;
    for (;;) {
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            close(fd);
            return std::nullopt;
        }
        text.append(chunk, static_cast<size_t>(got));
        // A regular file reads short only at its end.
        if (static_cast<size_t>(got) < sizeof chunk)
            break;
    }
    close(fd);
    std::string error;
    auto document = sim_json_parse(text, error);
    if (document.is_discarded())
        return std::nullopt;
    return sim_state_from_json(document, error);
}

static bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t put = write(fd, bytes.data(), bytes.size());
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        bytes.remove_prefix(static_cast<size_t>(put));
    }
    return true;
}

std::string sim_file_replace(std::string_view directory, std::string_view name,
                             std::string_view bytes) {
    std::string target = sim_path(directory, name);
    std::string temporary = sim_path(directory, "." + std::string(name) + ".XXXXXX");
    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return temporary + ": " + std::strerror(errno);
    // mkstemp creates the file 0600; the state is as readable as any other file of the directory.
    fchmod(fd, 0644);
    bool written = write_all(fd, bytes) && fsync(fd) == 0;
    int saved = errno;
    if (close(fd) != 0 && written) {
        written = false;
        saved = errno;
    }
    if (!written || rename(temporary.c_str(), target.c_str()) != 0) {
        if (written)
            saved = errno;
        unlink(temporary.c_str());
        return target + ": " + std::strerror(saved);
    }
    return {};
}

namespace {

// The call log stays open between the calls of one process, so a call costs one write for it. It
// is opened again when QVPATH names another directory.
struct open_log {
    std::string directory;
    int fd = -1;

    ~open_log() {
        if (fd >= 0)
            close(fd);
    }
};

open_log log_file;

} // namespace

void sim_log_append(std::string_view directory, std::string_view line) {
    if (directory.empty())
        return;
    if (log_file.fd >= 0 && log_file.directory != directory) {
        close(log_file.fd);
        log_file.fd = -1;
    }
    if (log_file.fd < 0) {
        // Fails unless the directory exists: the log is only kept in an existing directory.
        log_file.fd = open(sim_path(directory, SIM_LOG_FILE).c_str(),
                           O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (log_file.fd < 0)
            return;
        log_file.directory = directory;
    }
    // One write: O_APPEND places it whole at the end even with other processes appending. The
    // shared lock keeps it out of the window in which `qvsim log --clear` has read the log and
    // empties it.
    flock(log_file.fd, LOCK_SH);
    ssize_t put = write(log_file.fd, line.data(), line.size());
    (void)put;
    flock(log_file.fd, LOCK_UN);
}

sim_lock::sim_lock(std::string_view directory) {
    fd_ = open(sim_path(directory, SIM_LOCK_FILE).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0)
        return;
    while (flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
            close(fd_);
            fd_ = -1;
            return;
        }
    }
}

sim_lock::~sim_lock() {
    if (fd_ >= 0)
        close(fd_);
}
