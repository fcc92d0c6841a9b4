// The report file that --output replaces: written whole beside it, renamed over it, and never a
// temporary left behind for longer than the next run that succeeds.
#include "monitoring/report_file.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/host.h"

namespace monitoring {
namespace {

constexpr std::string_view hex_digits = "0123456789abcdef";

// The temporary's name while it exists, for the handler of a signal that ends the process.
std::atomic<const report_file *> temporary_named{nullptr};

extern "C" void remove_temporary_and_end(int signal) {
    if (const report_file *file = temporary_named.load())
        unlinkat(file->folder, file->temporary, 0);
    // SA_RESETHAND put the default action back: raised again, the signal ends the process once
    // this handler returns.
    raise(signal);
}

void on_ending_signals_remove_temporary() {
    struct sigaction action {};
    action.sa_handler = remove_temporary_and_end;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        sigaction(signal, &action, nullptr);
}

void put_decimal(char *at, unsigned value) {
    char digits[12];
    size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0)
        *at++ = digits[--count];
    *at = '\0';
}

// A fresh random temporary name; the prefix marks it as ours for the clean-up of stale ones.
void new_temporary_name(report_file &file) {
    unsigned char random[report_temporary_digits / 2] = {};
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        // Without the kernel's randomness, the process and the clock tell runs apart.
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        uint64_t mixed = (static_cast<uint64_t>(getpid()) << 32) ^
                         static_cast<uint64_t>(now.tv_sec) * 1000000007u ^
                         static_cast<uint64_t>(now.tv_nsec);
        std::memcpy(random, &mixed, sizeof random);
    }
    std::memcpy(file.temporary, report_temporary_prefix.data(), report_temporary_prefix.size());
    char *at = file.temporary + report_temporary_prefix.size();
    for (unsigned char byte : random) {
        *at++ = hex_digits[byte >> 4];
        *at++ = hex_digits[byte & 15];
    }
    *at = '\0';
}

// Gives the unnamed file its temporary name in the folder.
int link_temporary(report_file &file) {
    std::memcpy(file.proc_path, "/proc/self/fd/", 14);
    put_decimal(file.proc_path + 14, static_cast<unsigned>(file.temporary_descriptor));
    for (int attempt = 0; attempt < 8; ++attempt) {
        new_temporary_name(file);
        temporary_named.store(&file);
        int linked =
            linkat(AT_FDCWD, file.proc_path, file.folder, file.temporary, AT_SYMLINK_FOLLOW);
        // Without /proc, only a process allowed to name any open file links by descriptor.
        if (linked != 0 && errno == ENOENT)
            linked =
                linkat(file.temporary_descriptor, "", file.folder, file.temporary, AT_EMPTY_PATH);
        int failure = linked == 0 ? 0 : errno;
        if (failure == 0)
            return 0;
        temporary_named.store(nullptr);
        if (failure != EEXIST)
            return -failure;
    }
    return -EEXIST;
}

// A named temporary, where the folder's file system has no unnamed files.
int create_named_temporary(report_file &file) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        new_temporary_name(file);
        temporary_named.store(&file);
        file.temporary_descriptor =
            openat(file.folder, file.temporary,
                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, file.mode);
        if (file.temporary_descriptor >= 0)
            return 0;
        int failure = errno;
        temporary_named.store(nullptr);
        if (failure != EEXIST)
            return -failure;
    }
    return -EEXIST;
}

// The temporary is locked while it is ours: one that is unlocked belongs to a run that was killed.
int make_temporary(report_file &file) {
    file.named = false;
    file.temporary_descriptor =
        openat(file.folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, file.mode);
    if (file.temporary_descriptor < 0) {
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            return -errno;
        if (int failure = create_named_temporary(file))
            return failure;
        file.named = true;
    }
    if (flock(file.temporary_descriptor, LOCK_EX) != 0 ||
        fchmod(file.temporary_descriptor, file.mode) != 0)
        return -errno;
    return identity_of(file.temporary_descriptor, &file.temporary_id);
}

// The folder kept, or the same folder opened again by its name when its descriptor was lost.
int reach_folder(report_file &file) {
    if (still_is(file.folder, file.folder_id))
        return 0;
    int again = open(file.folder_path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (again < 0)
        return -errno;
    if (!still_is(again, file.folder_id)) {
        close(again);
        return -ESTALE;
    }
    file.folder = again;
    return 0;
}

// The temporary kept, or a fresh one when its descriptor was lost. The number is not closed: it
// is no longer ours.
int reach_temporary(report_file &file) {
    if (still_is(file.temporary_descriptor, file.temporary_id))
        return 0;
    if (file.named)
        unlinkat(file.folder, file.temporary, 0);
    temporary_named.store(nullptr);
    return make_temporary(file);
}

bool is_temporary_name(std::string_view name) {
    if (name.size() != report_temporary_prefix.size() + report_temporary_digits ||
        name.substr(0, report_temporary_prefix.size()) != report_temporary_prefix)
        return false;
    for (char c : name.substr(report_temporary_prefix.size()))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

} // namespace

int report_file_open(const char *path, report_file &file) {
    const char *slash = std::strrchr(path, '/');
    std::string_view folder = slash == nullptr ? "."
                              : slash == path  ? "/"
                                               : std::string_view(path, slash);
    file.name = slash == nullptr ? path : slash + 1;
    if (*file.name == '\0')
        return -EISDIR;
    if (folder.size() >= sizeof file.folder_path)
        return -ENAMETOOLONG;
    std::memcpy(file.folder_path, folder.data(), folder.size());
    file.folder_path[folder.size()] = '\0';
    file.folder = open(file.folder_path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (file.folder < 0)
        return -errno;
    if (int failure = identity_of(file.folder, &file.folder_id))
        return failure;
    // The report is for other users too, within the umask.
    mode_t mask = umask(0);
    umask(mask);
    file.mode = 0666 & ~mask;
    on_ending_signals_remove_temporary();
    return make_temporary(file);
}

int report_file_replace(report_file &file, std::string_view report) {
    int failure = reach_folder(file);
    if (failure == 0)
        failure = reach_temporary(file);
    if (failure == 0 && (lseek(file.temporary_descriptor, 0, SEEK_SET) != 0 ||
                         ftruncate(file.temporary_descriptor, 0) != 0))
        failure = -errno;
    if (failure == 0)
        failure = host::write_all(file.temporary_descriptor, report);
    if (failure == 0 && !file.named) {
        failure = link_temporary(file);
        file.named = failure == 0;
    }
    if (failure == 0) {
        if (renameat(file.folder, file.temporary, file.folder, file.name) == 0)
            file.named = false;
        else
            failure = -errno;
    }
    if (file.named)
        unlinkat(file.folder, file.temporary, 0);
    file.named = false;
    temporary_named.store(nullptr);
    if (file.temporary_descriptor >= 0 && close(file.temporary_descriptor) != 0 && failure == 0)
        failure = -errno;
    file.temporary_descriptor = -1;
    return failure;
}

// A file is opened only once it is known to be a regular file, and only to try its lock: the
// inode compared after opening keeps a name swapped in between from being removed.
void report_file_remove_stale(const report_file &file) {
    int listing = openat(file.folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0)
        return;
    DIR *folder = fdopendir(listing);
    if (!folder) {
        close(listing);
        return;
    }
    while (const dirent *entry = readdir(folder)) {
        if (!is_temporary_name(entry->d_name))
            continue;
        struct stat named {};
        if (fstatat(file.folder, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(named.st_mode))
            continue;
        int descriptor =
            openat(file.folder, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (descriptor < 0)
            continue;
        struct stat opened {};
        if (fstat(descriptor, &opened) == 0 && opened.st_ino == named.st_ino &&
            opened.st_dev == named.st_dev && flock(descriptor, LOCK_EX | LOCK_NB) == 0)
            unlinkat(file.folder, entry->d_name, 0);
        close(descriptor);
    }
    closedir(folder);
}

} // namespace monitoring
