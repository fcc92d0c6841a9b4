// The window lock files beside the socket (SOCKET.window-HANDLE.lock, made by the client
// library's lock_window): each goes once its window has, so that consoles coming and going leave
// no pile of them, and every one left goes when the server ends.
//
// A file is removed while this server holds its lock. A process that opened it before and locks
// it after then finds another file, or none, at the path and opens it again (lock_window checks),
// so two processes never both hold the lock of one window. A file someone holds stays until a
// later sweep; only a server that ends removes it anyway, since no window of its desktop is left
// to be locked.
#include "desktop/server/state.h"

#include <chrono>
#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace desktop::server_side {
namespace {

// How long a sweep rests when a file stayed because someone held it (the serve loop wakes for
// the next one, state.h).
constexpr auto held_pause = std::chrono::milliseconds(window_lock_retry_ms);

// The window a lock file's name gives, 0 when it is no window lock of this socket's.
window window_of(std::string_view name, std::string_view prefix) {
    constexpr std::string_view suffix = ".lock";
    if (!name.starts_with(prefix) || !name.ends_with(suffix))
        return 0;
    std::string_view digits =
        name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (digits.empty() || digits.size() > 10 ||
        digits.find_first_not_of("0123456789") != digits.npos)
        return 0;
    uint64_t handle = 0;
    for (char digit : digits)
        handle = handle * 10 + static_cast<uint64_t>(digit - '0');
    return handle <= UINT32_MAX ? static_cast<window>(handle) : 0;
}

// Removes the file at path while holding its lock (or, when anyway is set, also when someone
// else holds it). False when it stayed because it was held.
bool remove_lock_file(const std::string &path, bool anyway) {
    // O_NONBLOCK: whatever lies there, opening it never waits.
    int file = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file < 0)
        return true;
    struct stat opened {
    }, named{};
    bool held = flock(file, LOCK_EX | LOCK_NB) != 0;
    // Only the regular file still at the path goes: never another one put there meanwhile.
    if ((!held || anyway) && fstat(file, &opened) == 0 && S_ISREG(opened.st_mode) &&
        lstat(path.c_str(), &named) == 0 && named.st_ino == opened.st_ino &&
        named.st_dev == opened.st_dev)
        unlink(path.c_str());
    close(file);
    return !held || anyway;
}

} // namespace

void sweep_window_locks(server_state &server, bool every) {
    auto now = std::chrono::steady_clock::now();
    if (server.path.empty() ||
        (!every && (!server.window_locks_to_sweep || now < server.next_window_lock_sweep)))
        return;
    size_t slash = server.path.rfind('/');
    std::string folder = server.path.substr(0, slash + 1);
    std::string prefix = server.path.substr(slash + 1) + ".window-";
    DIR *listing = opendir(folder.c_str());
    if (!listing)
        return;
    bool stayed = false;
    while (const dirent *entry = readdir(listing)) {
        window handle = window_of(entry->d_name, prefix);
        if (handle == 0 || (!every && server.windows.count(handle)))
            continue;
        if (!remove_lock_file(folder + entry->d_name, every))
            stayed = true;
    }
    closedir(listing);
    server.window_locks_to_sweep = stayed;
    server.next_window_lock_sweep = stayed ? now + held_pause : now;
}

} // namespace desktop::server_side
