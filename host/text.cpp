// Text streams over glibc's cookie streams: LF is written as CR LF and CR LF reads back as LF.
// A lone CR passes through both ways. Positions seen through fseek and ftell count the bytes in
// the file, not the translated characters, so only offsets taken from ftell or 0 are meaningful.
#include "host/host.h"
#include "host/internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <string_view>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

namespace host {
namespace {

constexpr size_t chunk_size = 4096;

struct text_file {
    int descriptor;
    // Raw bytes read ahead of the caller; a CR that ends a read is kept here until the byte
    // after it shows whether it starts a CR LF pair.
    char raw[chunk_size];
    size_t raw_begin = 0;
    size_t raw_end = 0;
    bool end_seen = false; // a read returned 0 while looking past a CR
    bool owned = true;     // false for standard output's, which lives in static storage
};

ssize_t read_some(int descriptor, char *into, size_t size) {
    ssize_t got;
    do
        got = read(descriptor, into, size);
    while (got < 0 && errno == EINTR);
    return got;
}

ssize_t text_read(void *cookie, char *buffer, size_t size) {
    auto *file = static_cast<text_file *>(cookie);
    size_t out = 0;
    while (out < size) {
        if (file->raw_begin == file->raw_end) {
            if (out > 0)
                break;
            if (file->end_seen) {
                file->end_seen = false;
                return 0;
            }
            ssize_t got = read_some(file->descriptor, file->raw, chunk_size);
            if (got <= 0)
                return got;
            file->raw_begin = 0;
            file->raw_end = static_cast<size_t>(got);
        }
        char c = file->raw[file->raw_begin];
        if (c == '\r' && file->raw_begin + 1 == file->raw_end && !file->end_seen) {
            file->raw[0] = '\r';
            file->raw_begin = 0;
            file->raw_end = 1;
            ssize_t got = read_some(file->descriptor, file->raw + 1, chunk_size - 1);
            if (got < 0)
                return out > 0 ? static_cast<ssize_t>(out) : -1;
            if (got == 0)
                file->end_seen = true;
            file->raw_end += static_cast<size_t>(got);
            continue;
        }
        if (c == '\r' && file->raw_begin + 1 < file->raw_end &&
            file->raw[file->raw_begin + 1] == '\n') {
            buffer[out++] = '\n';
            file->raw_begin += 2;
            continue;
        }
        buffer[out++] = c;
        ++file->raw_begin;
    }
    return static_cast<ssize_t>(out);
}

ssize_t text_write(void *cookie, const char *buffer, size_t size) {
    auto *file = static_cast<text_file *>(cookie);
    char out[2 * chunk_size];
    size_t used = 0;
    for (size_t i = 0; i < size; ++i) {
        if (used + 2 > sizeof out) {
            if (write_all(file->descriptor, {out, used}) != 0)
                return -1;
            used = 0;
        }
        if (buffer[i] == '\n')
            out[used++] = '\r';
        out[used++] = buffer[i];
    }
    if (write_all(file->descriptor, {out, used}) != 0)
        return -1;
    return static_cast<ssize_t>(size);
}

int text_seek(void *cookie, off64_t *position, int whence) {
    auto *file = static_cast<text_file *>(cookie);
    off64_t offset = *position;
    // The bytes read ahead are not yet the caller's; the file position counts past them.
    if (whence == SEEK_CUR)
        offset -= static_cast<off64_t>(file->raw_end - file->raw_begin);
    off64_t reached = lseek64(file->descriptor, offset, whence);
    if (reached < 0)
        return -1;
    file->raw_begin = file->raw_end = 0;
    file->end_seen = false;
    *position = reached;
    return 0;
}

int text_close(void *cookie) {
    auto *file = static_cast<text_file *>(cookie);
    int result = close(file->descriptor);
    if (file->owned) {
        file->~text_file();
        std::free(file);
    }
    return result;
}

constexpr cookie_io_functions_t text_functions = {text_read, text_write, text_seek, text_close};

// Standard output is never closed before the process ends, so its state must not be a heap
// object that leak checkers would count as lost.
text_file stdout_file{STDOUT_FILENO, {}, 0, 0, false, false};

// Open flags for a text mode: "r", "w" or "a", then any of "+", "x" and "e" as fopen takes them.
bool open_flags(std::string_view mode, int *flags) {
    if (mode.empty())
        return false;
    int access;
    switch (mode[0]) {
    case 'r':
        access = O_RDONLY;
        *flags = 0;
        break;
    case 'w':
        access = O_WRONLY;
        *flags = O_CREAT | O_TRUNC;
        break;
    case 'a':
        access = O_WRONLY;
        *flags = O_CREAT | O_APPEND;
        break;
    default:
        return false;
    }
    for (char c : std::string_view(mode.data() + 1, mode.size() - 1)) {
        if (c == '+')
            access = O_RDWR;
        else if (c == 'x')
            *flags |= O_EXCL;
        else if (c == 'e')
            *flags |= O_CLOEXEC;
        else if (c != 't')
            return false;
    }
    *flags |= access;
    return true;
}

// A text stream over descriptor, which it owns from here on (closed on failure too).
FILE *text_stream(int descriptor, const char *mode) {
    // malloc rather than new: the host services link none of the C++ runtime's exception support.
    void *memory = std::malloc(sizeof(text_file));
    if (!memory) {
        close(descriptor);
        return nullptr;
    }
    auto *file = new (memory) text_file{descriptor, {}, 0, 0, false, true};
    FILE *stream = fopencookie(file, mode, text_functions);
    if (!stream) {
        int saved = errno;
        close(descriptor);
        file->~text_file();
        std::free(file);
        errno = saved;
    }
    return stream;
}

// Six characters for a file name that nobody can guess; the clock and process stand in when the
// kernel has no randomness to give.
void fill_unique(char *six) {
    constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[6];
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        uint64_t mixed = static_cast<uint64_t>(now.tv_nsec) * 2654435761u ^
                         static_cast<uint64_t>(getpid()) << 20 ^ static_cast<uint64_t>(now.tv_sec);
        for (unsigned char &byte : bytes) {
            byte = static_cast<unsigned char>(mixed);
            mixed = mixed >> 8 | mixed << 56;
        }
    }
    for (size_t i = 0; i < sizeof bytes; ++i)
        six[i] = alphabet[bytes[i] % (sizeof alphabet - 1)];
}

// Opens /dev/null on each of descriptors 0 to 2 that is closed, lowest first, so that open
// takes the lowest free one: the one being filled. One poll tells which are closed.
void fill_standard_descriptors() {
    pollfd standard[3] = {{STDIN_FILENO, 0, 0}, {STDOUT_FILENO, 0, 0}, {STDERR_FILENO, 0, 0}};
    while (poll(standard, 3, 0) < 0 && errno == EINTR) {
    }
    for (const pollfd &entry : standard) {
        if (!(entry.revents & POLLNVAL))
            continue;
        // Not close-on-exec: these are standard streams, inherited like any other.
        int null = open("/dev/null", O_RDWR);
        if (null >= 0 && null != entry.fd) {
            dup2(null, entry.fd);
            close(null);
        }
    }
}

} // namespace

FILE *open_text(const char *name, const char *mode) {
    detail::settings_load();
    if (std::strchr(mode, 'b')) {
        // "e": close-on-exec, so that no program started later inherits the stream.
        char binary_mode[8];
        if (std::strlen(mode) + 2 > sizeof binary_mode) {
            errno = EINVAL;
            return nullptr;
        }
        std::strcpy(binary_mode, mode);
        std::strcat(binary_mode, "e");
        return std::fopen(name, binary_mode);
    }
    int flags;
    if (!open_flags(mode, &flags)) {
        errno = EINVAL;
        return nullptr;
    }
    int descriptor = open(name, flags | O_CLOEXEC, 0666);
    if (descriptor < 0)
        return nullptr;
    return text_stream(descriptor, mode);
}

FILE *create_text(char *name) {
    detail::settings_load();
    size_t length = std::strlen(name);
    if (length < 6 || std::strcmp(name + length - 6, "XXXXXX") != 0) {
        errno = EINVAL;
        return nullptr;
    }
    // O_EXCL never opens what is there, a symbolic link included; a name already taken is
    // tried again with other characters.
    for (int attempt = 0; attempt < 100; ++attempt) {
        fill_unique(name + length - 6);
        int descriptor = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (descriptor >= 0)
            return text_stream(descriptor, "w");
        if (errno != EEXIST)
            return nullptr;
    }
    return nullptr;
}

void text_stdout() {
    fill_standard_descriptors();
    detail::settings_load();
    static bool done = false;
    if (done)
        return;
    std::fflush(stdout);
    FILE *stream = fopencookie(&stdout_file, "w", text_functions);
    if (!stream)
        return;
    if (isatty(STDOUT_FILENO))
        setvbuf(stream, nullptr, _IONBF, 0);
    else
        setvbuf(stream, nullptr, _IOFBF, BUFSIZ);
    stdout = stream;
    done = true;
    // exit() flushes every open stream, this one included.
}

} // namespace host
