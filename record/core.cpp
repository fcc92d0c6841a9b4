// The recorder's core, held by each of its three libraries. The implementation under record (the
// folder QVRECORD_TARGET names) is loaded with dlmopen into a namespace of its own, where its
// sonames do not meet the recorder's; every call goes to it unchanged, and the call's inputs and
// outputs are appended to the recording QVRECORD_FILE names, one line per call (qvrecord(7)).
//
// Built without exceptions or RTTI and using nothing of the C++ runtime, like the libraries it
// stands beside: it needs libc alone.
#include "record/core.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "subsys/quorvex.h"

// --- What the process's recorder libraries share ------------------------------------------------

// The three libraries each hold this core, but a process has one target and one recording: all
// use the state of the first library loaded, found through an ELF note each carries (as the
// simulator's libraries find their call counters), since the libraries export their entries
// alone. All zero at load, PTHREAD_ONCE_INIT and PTHREAD_MUTEX_INITIALIZER included.
struct qvrecord_entries {
    decltype(&QVKQUERYSTATUS32) status32;
    decltype(&QVKQUERYSTATUS) status16;
    decltype(&QVKQUERYSERVICES) services;
    decltype(&APPC) appc;
    decltype(&MGTVERB) mgtverb;
};

struct qvrecord_process {
    pthread_once_t loaded;
    qvrecord_entries target;
    char folder[PATH_MAX];
    char error[512];
    pthread_mutex_t lock;
    bool tried;
    int fd;
};

extern "C" {
__attribute__((visibility("hidden"), used)) qvrecord_process qvrecord_process_state;
}

asm(R"(
    .pushsection .note.qvrecord, "a", @note
    .balign 4
    .long 2f - 1f
    .long 4f - 3f
    .long 1
1:  .asciz "qvrecord"
2:  .balign 4
3:  .quad qvrecord_process_state - 3b
4:  .balign 4
    .popsection
)");

namespace {

constexpr char NOTE_NAME[] = "qvrecord";

uint64_t align_up(uint64_t value, uint64_t alignment) {
    return (value + alignment - 1) & ~(alignment - 1);
}

qvrecord_process *process_in_notes(const unsigned char *notes, uint64_t size, uint64_t alignment) {
    uint64_t at = 0;
    while (at + 12 <= size) {
        uint32_t head[3];
        std::memcpy(head, notes + at, sizeof head);
        uint64_t name_at = at + 12;
        uint64_t desc_at = align_up(name_at + head[0], alignment);
        uint64_t next = align_up(desc_at + head[1], alignment);
        if (next > size || next <= at)
            return nullptr;
        if (head[0] == sizeof NOTE_NAME && head[1] == 8 && head[2] == 1 &&
            std::memcmp(notes + name_at, NOTE_NAME, sizeof NOTE_NAME) == 0) {
            int64_t offset;
            std::memcpy(&offset, notes + desc_at, sizeof offset);
            return reinterpret_cast<qvrecord_process *>(
                const_cast<unsigned char *>(notes + desc_at + offset));
        }
        at = next;
    }
    return nullptr;
}

int find_process(dl_phdr_info *info, size_t, void *found) {
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_NOTE)
            continue;
        const auto *notes =
            reinterpret_cast<const unsigned char *>(info->dlpi_addr + segment.p_vaddr);
        if (auto *process =
                process_in_notes(notes, segment.p_memsz, segment.p_align == 8 ? 8 : 4)) {
            *static_cast<qvrecord_process **>(found) = process;
            return 1;
        }
    }
    return 0;
}

// The process's shared state: the first library's, searched for in load order (racing threads
// find the same one).
qvrecord_process &shared() {
    static std::atomic<qvrecord_process *> found{nullptr};
    qvrecord_process *process = found.load(std::memory_order_acquire);
    if (!process) {
        dl_iterate_phdr(find_process, &process);
        if (!process)
            process = &qvrecord_process_state;
        found.store(process, std::memory_order_release);
    }
    return *process;
}

constexpr uint32_t STATUS_NOT_THERE = 37;
constexpr size_t NAME_SIZE = 9;
constexpr size_t VCB_SIZE = sizeof(display_vcb);
// A reply buffer larger than this is forwarded but its bytes are not recorded.
constexpr uint32_t LARGEST_RECORDED_REPLY = 64u << 20;

// --- The implementation under record ------------------------------------------------------------

void set_error(const char *what, const char *detail) {
    char(&target_error)[512] = shared().error;
    std::snprintf(target_error, sizeof target_error, "%s%s%s", what, detail ? ": " : "",
                  detail ? detail : "");
}

// The folder this library was loaded from: the target must be another.
bool own_folder(char (&folder)[PATH_MAX]) {
    Dl_info self;
    if (!dladdr(reinterpret_cast<void *>(&own_folder), &self) || !self.dli_fname ||
        !realpath(self.dli_fname, folder))
        return false;
    char *slash = std::strrchr(folder, '/');
    if (slash)
        *slash = '\0';
    return true;
}

void load_target() {
    qvrecord_process &process = shared();
    const char *folder = std::getenv("QVRECORD_TARGET");
    if (!folder || !*folder)
        folder = QVRECORD_DEFAULT_TARGET;
    std::snprintf(process.folder, sizeof process.folder, "%s", folder);
    char resolved[PATH_MAX];
    char own[PATH_MAX];
    if (realpath(folder, resolved) && own_folder(own) && std::strcmp(resolved, own) == 0) {
        set_error("QVRECORD_TARGET names the recorder's own folder", folder);
        return;
    }
    // One namespace for the three, so that they share what they share in a program of their own
    // (the simulator's libraries, their call counters); the first creates it.
    constexpr const char *LIBRARIES[] = {"libkernqry.so.1", "libappc.so.1", "libmgtverb.so.1"};
    void *handles[3] = {};
    Lmid_t space = LM_ID_NEWLM;
    for (int i = 0; i < 3; ++i) {
        char path[PATH_MAX];
        if (std::snprintf(path, sizeof path, "%s/%s", folder, LIBRARIES[i]) >=
            static_cast<int>(sizeof path)) {
            set_error("QVRECORD_TARGET is too long", nullptr);
            return;
        }
        handles[i] = dlmopen(space, path, RTLD_NOW | RTLD_LOCAL);
        if (!handles[i]) {
            set_error("cannot load the target", dlerror());
            continue;
        }
        if (space == LM_ID_NEWLM && dlinfo(handles[i], RTLD_DI_LMID, &space) != 0) {
            set_error("no namespace for the target", dlerror());
            return;
        }
    }
    auto find = [&](int library, const char *name) {
        return handles[library] ? dlsym(handles[library], name) : nullptr;
    };
    qvrecord_entries &target = process.target;
    target.status32 = reinterpret_cast<decltype(target.status32)>(find(0, "QVKQUERYSTATUS32"));
    target.status16 = reinterpret_cast<decltype(target.status16)>(find(0, "QVKQUERYSTATUS"));
    target.services = reinterpret_cast<decltype(target.services)>(find(0, "QVKQUERYSERVICES"));
    target.appc = reinterpret_cast<decltype(target.appc)>(find(1, "APPC"));
    target.mgtverb = reinterpret_cast<decltype(target.mgtverb)>(find(2, "MGTVERB"));
}

const qvrecord_entries &loaded() {
    qvrecord_process &process = shared();
    pthread_once(&process.loaded, load_target);
    return process.target;
}

// --- A recording line ----------------------------------------------------------------------------

// Built on the heap, as a reply can take tens of kilobytes; a line that cannot grow is dropped.
class line {
  public:
    line() = default;
    ~line() { std::free(text_); }
    line(const line &) = delete;
    line &operator=(const line &) = delete;

    void add(const char *text) { append(text, std::strlen(text)); }
    void add_number(const char *key, uint64_t value) {
        char text[48];
        int length = std::snprintf(text, sizeof text, " %s=%llu", key,
                                   static_cast<unsigned long long>(value));
        append(text, static_cast<size_t>(length));
    }
    // " key=HEX", or " key=null" for no bytes at all.
    void add_hex(const char *key, const void *bytes, size_t size) {
        add(" ");
        add(key);
        add("=");
        if (bytes)
            add_raw_hex(bytes, size);
        else
            add("null");
    }
    // Upper-case hex digits, two a byte.
    void add_raw_hex(const void *bytes, size_t size) {
        if (!reserve(size * 2))
            return;
        constexpr char DIGITS[] = "0123456789ABCDEF";
        const auto *from = static_cast<const unsigned char *>(bytes);
        for (size_t i = 0; i < size; ++i) {
            text_[length_++] = DIGITS[from[i] >> 4];
            text_[length_++] = DIGITS[from[i] & 15];
        }
    }
    void add_head(const char *entry) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        char text[96];
        int length = std::snprintf(text, sizeof text, "%s at=%lld.%06ld pid=%ld", entry,
                                   static_cast<long long>(now.tv_sec), now.tv_nsec / 1000,
                                   static_cast<long>(getpid()));
        append(text, static_cast<size_t>(length));
    }
    const char *text() const { return text_; }
    size_t length() const { return length_; }
    bool whole() const { return !failed_; }

  private:
    bool reserve(size_t more) {
        if (failed_)
            return false;
        if (length_ + more + 1 <= capacity_)
            return true;
        size_t wanted = capacity_ ? capacity_ : 1024;
        while (wanted < length_ + more + 1)
            wanted *= 2;
        auto *grown = static_cast<char *>(std::realloc(text_, wanted));
        if (!grown) {
            failed_ = true;
            return false;
        }
        text_ = grown;
        capacity_ = wanted;
        return true;
    }
    void append(const char *text, size_t size) {
        if (!reserve(size))
            return;
        std::memcpy(text_ + length_, text, size);
        length_ += size;
    }

    char *text_ = nullptr;
    size_t length_ = 0;
    size_t capacity_ = 0;
    bool failed_ = false;
};

// The time a call took, in microseconds, for the line.
class stopwatch {
  public:
    stopwatch() { clock_gettime(CLOCK_MONOTONIC, &start_); }
    uint64_t microseconds() const {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        int64_t nanoseconds =
            (now.tv_sec - start_.tv_sec) * 1000000000LL + (now.tv_nsec - start_.tv_nsec);
        return static_cast<uint64_t>(nanoseconds < 0 ? 0 : nanoseconds / 1000);
    }

  private:
    timespec start_{};
};

// --- The recording -----------------------------------------------------------------------------

// Opened at the first call: appending, never through a link, a regular file only, on a
// descriptor above the standard streams and closed on exec. Each process starts with a comment
// that names it and its target.
void open_recording(qvrecord_process &process) {
    process.tried = true;
    process.fd = -1;
    const char *path = std::getenv("QVRECORD_FILE");
    if (!path || !*path)
        return;
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0)
        return;
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return;
    }
    if (fd <= STDERR_FILENO) {
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        close(fd);
        fd = moved;
        if (fd < 0)
            return;
    }
    process.fd = fd;
    line head;
    head.add("# qvrecord 1");
    head.add_number("pid", static_cast<uint64_t>(getpid()));
    head.add(" target=");
    head.add(process.folder);
    if (process.error[0]) {
        head.add(" error=");
        head.add(process.error);
    }
    head.add("\n");
    if (head.whole()) {
        ssize_t put = write(fd, head.text(), head.length());
        (void)put;
    }
}

// One line, whole, in one write: O_APPEND places it at the end and the exclusive lock keeps
// another process's line from coming between the parts of a long one.
void append(line &record) {
    record.add("\n");
    if (!record.whole())
        return;
    qvrecord_process &process = shared();
    pthread_mutex_lock(&process.lock);
    if (!process.tried)
        open_recording(process);
    int recording_fd = process.fd;
    if (recording_fd >= 0) {
        while (flock(recording_fd, LOCK_EX) != 0 && errno == EINTR) {
        }
        const char *at = record.text();
        size_t left = record.length();
        while (left > 0) {
            ssize_t put = write(recording_fd, at, left);
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0)
                break;
            at += put;
            left -= static_cast<size_t>(put);
        }
        flock(recording_fd, LOCK_UN);
    }
    pthread_mutex_unlock(&process.lock);
}

// The bytes a call changed in a buffer: " reply=OFFSET:HEX" from the first changed byte to the
// last, or " reply=-" when none changed.
void add_changed(line &record, const unsigned char *before, const unsigned char *after,
                 size_t size) {
    size_t first = 0;
    while (first < size && before[first] == after[first])
        ++first;
    if (first == size) {
        record.add(" reply=-");
        return;
    }
    size_t last = size;
    while (last > first && before[last - 1] == after[last - 1])
        --last;
    char offset[32];
    std::snprintf(offset, sizeof offset, " reply=%zu:", first);
    record.add(offset);
    record.add_raw_hex(after + first, last - first);
}

bool display_opcode(const unsigned char *vcb) {
    uint16_t opcode;
    std::memcpy(&opcode, vcb, sizeof opcode);
    return opcode == QV_OPCODE_DISPLAY || opcode == QV_OPCODE_DISPLAY_EXTENDED;
}

size_t entry_width(uint16_t kind) {
    if (kind == QV_SERVICES_3270)
        return sizeof(_QVK3270QSERV);
    if (kind == QV_SERVICES_5250)
        return sizeof(_QVK5250QSERV);
    return 0;
}

} // namespace

uint32_t qvrecord_status32(int32_t service, uint32_t *state, char *name) {
    const qvrecord_entries &entries = loaded();
    line record;
    record.add_head("QVKQUERYSTATUS32");
    record.add_number("service", static_cast<uint32_t>(service));
    if (state)
        record.add_number("state", *state);
    else
        record.add(" state=null");
    record.add_hex("name", name, NAME_SIZE);
    stopwatch watch;
    uint32_t rc = entries.status32 ? entries.status32(service, state, name) : STATUS_NOT_THERE;
    record.add_number("took", watch.microseconds());
    record.add(" ->");
    record.add_number("rc", rc);
    if (state)
        record.add_number("state", *state);
    else
        record.add(" state=null");
    record.add_hex("name", name, NAME_SIZE);
    append(record);
    return rc;
}

uint16_t qvrecord_status16(uint32_t service, uint16_t *status, char *name) {
    const qvrecord_entries &entries = loaded();
    line record;
    record.add_head("QVKQUERYSTATUS");
    record.add_number("service", service);
    if (status)
        record.add_number("status", *status);
    else
        record.add(" status=null");
    record.add_hex("name", name, NAME_SIZE);
    stopwatch watch;
    uint16_t rc = entries.status16 ? entries.status16(service, status, name)
                                   : static_cast<uint16_t>(STATUS_NOT_THERE);
    record.add_number("took", watch.microseconds());
    record.add(" ->");
    record.add_number("rc", rc);
    if (status)
        record.add_number("status", *status);
    else
        record.add(" status=null");
    record.add_hex("name", name, NAME_SIZE);
    append(record);
    return rc;
}

uint16_t qvrecord_services(uint16_t kind, uint16_t level, uint32_t reserved, void *entries,
                           uint16_t *count) {
    const qvrecord_entries &forward = loaded();
    line record;
    record.add_head("QVKQUERYSERVICES");
    record.add_number("kind", kind);
    record.add_number("level", level);
    record.add_number("reserved", reserved);
    if (count)
        record.add_number("count", *count);
    else
        record.add(" count=null");
    uint16_t capacity = count ? *count : 0;
    stopwatch watch;
    uint16_t rc = static_cast<uint16_t>(STATUS_NOT_THERE);
    if (forward.services)
        rc = forward.services(kind, level, reserved, entries, count);
    else if (count)
        *count = 0;
    record.add_number("took", watch.microseconds());
    record.add(" ->");
    record.add_number("rc", rc);
    if (count)
        record.add_number("count", *count);
    else
        record.add(" count=null");
    // The entries filled, as many as the count says and the capacity allows.
    size_t filled = count ? (*count < capacity ? *count : capacity) : 0;
    record.add_hex("entries", entries, filled * entry_width(kind));
    append(record);
    return rc;
}

void qvrecord_verb(const char *entry, void *vcb) {
    const qvrecord_entries &forward = loaded();
    auto verb = std::strcmp(entry, "APPC") == 0 ? forward.appc : forward.mgtverb;
    line record;
    record.add_head(entry);
    record.add_hex("vcb", vcb, VCB_SIZE);
    // The reply buffer's bytes before the call, to find those it changed.
    unsigned char *buffer = nullptr;
    uint32_t length = 0;
    unsigned char *before = nullptr;
    if (vcb && display_opcode(static_cast<unsigned char *>(vcb))) {
        display_vcb block;
        std::memcpy(&block, vcb, sizeof block);
        buffer = reinterpret_cast<unsigned char *>(uintptr_t{block.buffer_address});
        length = block.buffer_length;
        if (buffer && length > 0 && length <= LARGEST_RECORDED_REPLY) {
            before = static_cast<unsigned char *>(std::malloc(length));
            if (before)
                std::memcpy(before, buffer, length);
        }
    }
    stopwatch watch;
    if (verb) {
        verb(vcb);
    } else if (vcb) {
        // No target: the subsystem is not active.
        display_vcb block;
        std::memcpy(&block, vcb, sizeof block);
        block.primary_rc = QV_PRIMARY_NOT_ACTIVE;
        std::memcpy(vcb, &block, sizeof block);
    }
    record.add_number("took", watch.microseconds());
    record.add(" ->");
    record.add_hex("vcb", vcb, VCB_SIZE);
    if (before)
        add_changed(record, before, buffer, length);
    else
        record.add(" reply=-");
    std::free(before);
    append(record);
}
