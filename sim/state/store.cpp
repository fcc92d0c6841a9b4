// Files of the subsystem directory: the state, atomic replacement, the call log and the lock.
#include "sim/state/state.h"

#include "host/host.h"
#include "sim/core/files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

std::optional<std::string> sim_read_all(int fd, uint64_t limit, std::string &error) {
    struct stat info {};
    if (fstat(fd, &info) != 0)
        info.st_mode = 0;
    if (S_ISREG(info.st_mode) && static_cast<uint64_t>(info.st_size) > limit) {
        error = "larger than " + std::to_string(limit) + " bytes";
        return std::nullopt;
    }
    // A pipe, a terminal or a file still growing hands its bytes over in pieces of any size, and
    // one read gives at most 2 GiB: only the end of file ends the text.
    std::string content;
    if (S_ISREG(info.st_mode))
        content.reserve(static_cast<size_t>(info.st_size) + 1);
    size_t used = 0;
    for (;;) {
        if (used > limit) {
            error = "larger than " + std::to_string(limit) + " bytes";
            return std::nullopt;
        }
        // What is reserved first (a file's size and one byte, so its end costs one more read),
        // then a mebibyte at a time.
        size_t room = content.capacity() > used ? content.capacity() - used : size_t{1} << 20;
        room = static_cast<size_t>(std::min<uint64_t>(room, limit + 1 - used));
        content.resize(used + room);
        ssize_t got = read(fd, content.data() + used, room);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            error = std::strerror(errno);
            return std::nullopt;
        }
        if (got == 0)
            break;
        used += static_cast<size_t>(got);
    }
    content.resize(used);
    return content;
}

std::optional<std::string> sim_file_read(const std::string &path, uint64_t limit,
                                         std::string &error) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    auto content = sim_read_all(fd, limit, error);
    close(fd);
    return content;
}

std::optional<std::string> sim_state_text(std::string_view directory,
                                          sim_snapshot_identity &identity, std::string &error) {
    std::string path = sim_path(directory, SIM_STATE_FILE);
    // Not blocking: a FIFO would wait for a writer before fstat could tell what it is.
    int fd = sim_open_regular(path.c_str(), O_RDONLY, false, 0);
    if (fd < 0) {
        error = path + ": " + sim_open_reason(errno);
        return std::nullopt;
    }
    struct stat info {};
    std::optional<std::string> text;
    if (fstat(fd, &info) != 0) {
        error = path + ": " + std::strerror(errno);
    } else if (static_cast<uint64_t>(info.st_size) > SIM_STATE_CAP) {
        error = path + ": larger than " + std::to_string(SIM_STATE_CAP) + " bytes";
    } else {
        std::string content(static_cast<size_t>(info.st_size), '\0');
        size_t used = 0;
        while (used < content.size()) {
            ssize_t got = read(fd, content.data() + used, content.size() - used);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            used += static_cast<size_t>(got);
        }
        if (used == content.size()) {
            identity = {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino),
                        static_cast<uint64_t>(info.st_size), info.st_mtim.tv_sec,
                        info.st_mtim.tv_nsec};
            text = std::move(content);
        } else {
            error = path + ": changed while read";
        }
    }
    close(fd);
    return text;
}

std::optional<std::string> sim_state_image(std::string_view directory) {
    if (directory.empty())
        return std::nullopt;
    sim_snapshot_identity identity{};
    std::string error;
    auto text = sim_state_text(directory, identity, error);
    if (!text)
        return std::nullopt;
    auto document = sim_json_parse(*text, error);
    if (document.is_discarded())
        return std::nullopt;
    auto state = sim_state_from_json(document, error);
    if (!state)
        return std::nullopt;
    return sim_snapshot_image(*state, identity);
}

namespace {

// A new file beside `name`, created exclusively with the mode the umask leaves of 0666, so that a
// state or title file is as readable as the caller makes its other files.
int create_temporary(std::string_view directory, std::string_view name, std::string &path) {
    static unsigned serial = 0;
    for (;;) {
        struct timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Appended rather than prefixed: GCC 12 reads "." + std::string as an overlapping copy.
        path = sim_path(directory, std::string(".").append(name) + "." + std::to_string(getpid()) +
                                       "." + std::to_string(++serial) + "." +
                                       std::to_string(now.tv_nsec));
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
}

// Writes a temporary file beside `name`; `before_close` may look at it (or refuse, with errno set)
// before it is closed. Returns the temporary's path, empty on failure with `error` set.
std::string write_temporary(std::string_view directory, std::string_view name,
                            std::string_view bytes, std::string &error,
                            const std::function<bool(int)> &before_close = {}) {
    std::string temporary;
    int fd = create_temporary(directory, name, temporary);
    if (fd < 0) {
        error = temporary + ": " + std::strerror(errno);
        return {};
    }
    bool written =
        host::write_all(fd, bytes) == 0 && fsync(fd) == 0 && (!before_close || before_close(fd));
    int saved = errno;
    if (close(fd) != 0 && written) {
        written = false;
        saved = errno;
    }
    if (!written) {
        unlink(temporary.c_str());
        error = sim_path(directory, name) + ": " + std::strerror(saved);
        return {};
    }
    return temporary;
}

std::string rename_over(const std::string &temporary, std::string_view directory,
                        std::string_view name) {
    std::string target = sim_path(directory, name);
    if (rename(temporary.c_str(), target.c_str()) != 0) {
        std::string error = target + ": " + std::strerror(errno);
        unlink(temporary.c_str());
        return error;
    }
    return {};
}

} // namespace

std::string sim_file_replace(std::string_view directory, std::string_view name,
                             std::string_view bytes) {
    std::string error;
    std::string temporary = write_temporary(directory, name, bytes, error);
    return temporary.empty() ? error : rename_over(temporary, directory, name);
}

std::string sim_state_store(std::string_view directory, std::string_view text,
                            const sim_state &state) {
    sim_snapshot_identity identity{};
    // The modification time is set from the fine clock: a file written in place later gets the
    // kernel's coarser time, which differs, so a snapshot never matches a JSON file rewritten
    // after it, even within one clock tick and at the same size.
    auto stamp = [&identity](int fd) {
        struct timespec times[2] = {{0, UTIME_OMIT}, {}};
        struct stat info {};
        if (clock_gettime(CLOCK_REALTIME, &times[1]) != 0 || futimens(fd, times) != 0 ||
            fstat(fd, &info) != 0)
            return false;
        identity = {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino),
                    static_cast<uint64_t>(info.st_size), info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
        return true;
    };
    std::string error;
    std::string json = write_temporary(directory, SIM_STATE_FILE, text, error, stamp);
    if (json.empty())
        return error;
    // The snapshot goes first: until the JSON is renamed into place the new snapshot matches no
    // JSON file, and a reader in between takes the old JSON.
    std::string image = sim_snapshot_image(state, identity);
    if (image.size() <= SIM_STATE_CAP) {
        error = sim_file_replace(directory, SIM_SNAPSHOT_FILE, image);
    } else if (unlink(sim_path(directory, SIM_SNAPSHOT_FILE).c_str()) != 0 && errno != ENOENT) {
        error = sim_path(directory, SIM_SNAPSHOT_FILE) + ": " + std::strerror(errno);
    }
    if (!error.empty()) {
        unlink(json.c_str());
        return error;
    }
    return rename_over(json, directory, SIM_STATE_FILE);
}

sim_lock::sim_lock(std::string_view directory) {
    fd_ = sim_open_regular(sim_path(directory, SIM_LOCK_FILE).c_str(), O_RDWR, true, 0666);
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
