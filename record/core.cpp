// The recorder's core, held by each of its three libraries. The implementation under record (the
// folder QVRECORD_TARGET names) is loaded with dlmopen into a namespace of its own, where its
// sonames do not meet the recorder's; every call goes to it unchanged, and the call's inputs and
// outputs are appended to the recording QVRECORD_FILE names, one line per call (qvrecord(1),
// record/format.h).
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

#include "host/host.h"
#include "record/format.h"
#include "subsys/library.h"
#include "subsys/process_note.h"
#include "subsys/quorvex.h"

// --- What the process's recorder libraries share ------------------------------------------------

struct qvrecord_file_identity {
    dev_t device;
    ino_t inode;
};

// The three libraries each hold this core, but a process has one target and one recording: all
// use the state of the first library loaded, found through the note each carries. Set at compile
// time, the locks' initialisers and the unbound entries included.
struct qvrecord_process {
    // Held while the target is loaded, the recording opened and each line written; a fork waits
    // for it (before_fork), so that no child starts with it held by a thread it does not have.
    pthread_mutex_t lock;
    pid_t holder; // the thread holding the lock, for a fork from inside the target's loading
    // Held for reading by every call while it is in the target, for writing by a fork: the
    // target lives in a namespace of its own, with a C library of its own whose fork handlers a
    // fork in this one does not run, so no lock of the target's may be held across a fork.
    // Writers first, so that calls in a loop cannot keep a fork waiting.
    pthread_rwlock_t in_target = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
    bool loaded;
    // Bound to nothing until loaded: a default set would name the recorder's own entries.
    subsys::entries target = subsys::unbound;
    char folder[PATH_MAX];
    char error[640]; // room for a loader's reason (subsys::library_load) and what failed
    // The recorder's own libraries, as files: the target must be none of them.
    qvrecord_file_identity own[subsys::library_count];
    size_t own_count;
    // The recording's path, made absolute when the first library was loaded.
    char recording[PATH_MAX];
    bool tried;
    int fd;
};

extern "C" {
__attribute__((visibility("hidden"), used)) constinit qvrecord_process qvrecord_process_state{};
}
SUBSYS_PROCESS_NOTE("qvrecord", qvrecord_process_state);

namespace {

constexpr size_t VCB_SIZE = sizeof(display_vcb);

// The process's shared state: the first library's, in load order (racing threads find the same
// one).
qvrecord_process &shared() {
    static std::atomic<qvrecord_process *> found{nullptr};
    qvrecord_process *process = found.load(std::memory_order_acquire);
    if (!process) {
        process = subsys::process_note_target<qvrecord_process>("qvrecord");
        if (!process)
            process = &qvrecord_process_state;
        found.store(process, std::memory_order_release);
    }
    return *process;
}

void lock(qvrecord_process &process) {
    pthread_mutex_lock(&process.lock);
    __atomic_store_n(&process.holder, gettid(), __ATOMIC_RELAXED);
}

void unlock(qvrecord_process &process) {
    __atomic_store_n(&process.holder, 0, __ATOMIC_RELAXED);
    pthread_mutex_unlock(&process.lock);
}

// What a fork took before it forked, for the thread that forks. A fork from inside the target (a
// target's entry that forks) cannot wait for the call it is in, and a fork from inside the
// target's loading (an initialiser that forks) already holds the lock, which the same thread goes
// on to release in both processes. A call or a load that has not come back after FORK_WAIT (a
// hung implementation) no longer holds the fork back.
thread_local bool inside_target = false;
thread_local bool fork_took_target = false;
thread_local bool fork_took_lock = false;
thread_local bool fork_in_own_load = false;
constexpr time_t FORK_WAIT = 10;

timespec fork_deadline() {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += FORK_WAIT;
    return deadline;
}

void before_fork() {
    qvrecord_process &process = shared();
    timespec deadline = fork_deadline();
    fork_took_target = !inside_target && pthread_rwlock_clockwrlock(
                                             &process.in_target, CLOCK_MONOTONIC, &deadline) == 0;
    fork_in_own_load = __atomic_load_n(&process.holder, __ATOMIC_RELAXED) == gettid();
    fork_took_lock = !fork_in_own_load &&
                     pthread_mutex_clocklock(&process.lock, CLOCK_MONOTONIC, &deadline) == 0;
    if (fork_took_lock)
        __atomic_store_n(&process.holder, gettid(), __ATOMIC_RELAXED);
}

void after_fork_in_parent() {
    qvrecord_process &process = shared();
    if (fork_took_lock)
        unlock(process);
    if (fork_took_target)
        pthread_rwlock_unlock(&process.in_target);
}

// The child has one thread, with a thread number of its own that a lock taken for writing under
// the old one does not know, and none of the threads that held the locks: both start afresh, but
// for what this very thread holds (the call it is in, the load it is in the middle of).
void after_fork_in_child() {
    qvrecord_process &process = shared();
    constexpr pthread_mutex_t unlocked = PTHREAD_MUTEX_INITIALIZER;
    constexpr pthread_rwlock_t unheld = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
    if (!fork_in_own_load) {
        process.holder = 0;
        std::memcpy(&process.lock, &unlocked, sizeof unlocked);
    }
    if (!inside_target)
        std::memcpy(&process.in_target, &unheld, sizeof unheld);
}

// A call into the target, which a fork waits for.
template <typename Call> auto in_target(Call call) {
    qvrecord_process &process = shared();
    pthread_rwlock_rdlock(&process.in_target);
    inside_target = true;
    struct leave {
        qvrecord_process &process;
        ~leave() {
            inside_target = false;
            pthread_rwlock_unlock(&process.in_target);
        }
    } left{process};
    return call();
}

// The recording's path, once for the process and those it starts: a relative one is made
// absolute from the folder the process was started in, and handed on in the environment so that
// a child started from another folder appends to the same file. The settings are read as
// secure_getenv gives them: nothing at all in a set-user-ID or otherwise privileged process,
// whose environment comes from someone with fewer rights.
void fix_recording(qvrecord_process &process) {
    const char *path = secure_getenv("QVRECORD_FILE");
    if (!path || !*path)
        return;
    if (path[0] == '/') {
        std::snprintf(process.recording, sizeof process.recording, "%s", path);
        return;
    }
    char folder[PATH_MAX];
    if (!getcwd(folder, sizeof folder) ||
        std::snprintf(process.recording, sizeof process.recording, "%s/%s", folder, path) >=
            static_cast<int>(sizeof process.recording)) {
        process.recording[0] = '\0';
        return;
    }
    setenv("QVRECORD_FILE", process.recording, 1);
}

// Run as each library is loaded: each names its own file as one the target must not be; the
// first also settles the recording's path and makes forks wait for the lock.
__attribute__((constructor)) void at_load() {
    qvrecord_process &process = shared();
    Dl_info self;
    struct stat info {};
    if (dladdr(&qvrecord_process_state, &self) && self.dli_fname &&
        stat(self.dli_fname, &info) == 0 && process.own_count < subsys::library_count)
        process.own[process.own_count++] = {info.st_dev, info.st_ino};
    if (&process != &qvrecord_process_state)
        return;
    fix_recording(process);
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
}

// --- The implementation under record ------------------------------------------------------------

void set_error(qvrecord_process &process, const char *what, const char *detail) {
    std::snprintf(process.error, sizeof process.error, "%s%s%s", what, detail ? ": " : "",
                  detail ? detail : "");
}

// Whether a library of the target folder is one of the recorder's own, by its file's identity: a
// folder of links to the recorder, or the recorder's folder under another name, would load
// recorder into recorder without end.
bool holds_the_recorder(const qvrecord_process &process, const char *folder) {
    for (const subsys::library_form &library : subsys::library_forms) {
        char path[PATH_MAX];
        struct stat info {};
        if (std::snprintf(path, sizeof path, "%s/%s", folder, library.soname) >=
                static_cast<int>(sizeof path) ||
            stat(path, &info) != 0)
            continue;
        for (size_t i = 0; i < process.own_count; ++i)
            if (process.own[i].device == info.st_dev && process.own[i].inode == info.st_ino)
                return true;
    }
    return false;
}

void load_target(qvrecord_process &process) {
    const char *folder = secure_getenv("QVRECORD_TARGET");
    if (!folder || !*folder)
        folder = QVRECORD_DEFAULT_TARGET;
    std::snprintf(process.folder, sizeof process.folder, "%s", folder);
    if (holds_the_recorder(process, folder)) {
        set_error(process, "QVRECORD_TARGET names the recorder's own folder", folder);
        return;
    }
    // One namespace for the three, so that they share what they share in a program of their own
    // (the simulator's libraries, their call counters).
    subsys::implementation target = subsys::load(folder, subsys::link_space::own);
    process.target = target.found;
    if (const subsys::library_load *failed = target.first_failure())
        set_error(process, "cannot load the target", failed->reason);
}

const subsys::entries &loaded() {
    qvrecord_process &process = shared();
    lock(process);
    if (!process.loaded) {
        load_target(process);
        process.loaded = true;
    }
    unlock(process);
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
    void add_word(const char *key, const char *word) {
        add(" ");
        add(key);
        add("=");
        add(word);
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

// One call's line, its fields named by the entry's row in the order written: the inputs, then
// answered(), then the outputs.
class call_line {
  public:
    explicit call_line(subsys::entry id) : row_(recording::row_of(id)) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        char text[96];
        int length =
            std::snprintf(text, sizeof text, "%s %s=%lld.%06ld", subsys::name(id), recording::AT,
                          static_cast<long long>(now.tv_sec), now.tv_nsec / 1000);
        line_.add(length > 0 && static_cast<size_t>(length) < sizeof text ? text : "");
        line_.add_number(recording::PID, static_cast<uint64_t>(getpid()));
    }
    void number(uint64_t value) { line_.add_number(next(), value); }
    template <typename Value> void number_at(const Value *value) {
        if (value)
            number(*value);
        else
            word(recording::NONE);
    }
    // Bytes in hex, or null for no bytes at all.
    void bytes(const void *bytes, size_t size) {
        if (!bytes) {
            word(recording::NONE);
            return;
        }
        line_.add_word(next(), "");
        line_.add_raw_hex(bytes, size);
    }
    void word(const char *word) { line_.add_word(next(), word); }
    // The reply buffer's bytes the call changed, from the first to the last, at their offset.
    void changed(size_t offset, const unsigned char *bytes, size_t size) {
        char text[32];
        std::snprintf(text, sizeof text, "%zu:", offset);
        line_.add_word(next(), text);
        line_.add_raw_hex(bytes, size);
    }
    void answered(uint64_t took) {
        line_.add_number(recording::TOOK, took);
        line_.add(" ->");
        outputs_ = true;
        at_ = 0;
    }
    line &text() { return line_; }

  private:
    const char *next() {
        const char *const *names = outputs_ ? row_.outputs : row_.inputs;
        return at_ < recording::MOST_FIELDS && names[at_] ? names[at_++] : "?";
    }

    const recording::row &row_;
    line line_;
    bool outputs_ = false;
    size_t at_ = 0;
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

// Opened at the first call, as a file of the process's own (host::open_own): appending, never
// through a link of another user nor in its last part, a regular file of one name only, which a
// FIFO is not (and the open does not wait for one), on a descriptor above the standard streams
// and closed on exec. A recording that cannot be opened leaves the calls forwarded and unrecorded:
// the library has no output of its own, and qvrecord checks the path before the command runs.
// Each process starts with a comment that names it and its target.
void open_recording(qvrecord_process &process) {
    process.tried = true;
    process.fd = -1;
    if (!process.recording[0])
        return;
    int fd = host::open_own(process.recording, O_WRONLY | O_APPEND, 0600);
    if (fd < 0)
        return;
    if (fd <= STDERR_FILENO) {
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        close(fd);
        fd = moved;
        if (fd < 0)
            return;
    }
    process.fd = fd;
    line head;
    head.add(recording::HEAD);
    head.add_number(recording::PID, static_cast<uint64_t>(getpid()));
    head.add_word("target", process.folder);
    if (process.error[0])
        head.add_word("error", process.error);
    head.add("\n");
    if (head.whole())
        host::write_all(fd, std::string_view(head.text(), head.length()));
}

// One line, whole, in one write: O_APPEND places it at the end and the exclusive lock keeps
// another process's line from coming between the parts of a long one.
void append(call_line &call) {
    line &record = call.text();
    record.add("\n");
    if (!record.whole())
        return;
    qvrecord_process &process = shared();
    lock(process);
    if (!process.tried)
        open_recording(process);
    if (process.fd >= 0) {
        while (flock(process.fd, LOCK_EX) != 0 && errno == EINTR) {
        }
        host::write_all(process.fd, std::string_view(record.text(), record.length()));
        flock(process.fd, LOCK_UN);
    }
    unlock(process);
}

// The reply field: the bytes a call changed in a buffer, or that it changed none.
void add_changed(call_line &call, const unsigned char *before, const unsigned char *after,
                 size_t size) {
    size_t first = 0;
    while (first < size && before[first] == after[first])
        ++first;
    if (first == size) {
        call.word(recording::REPLY_UNCHANGED);
        return;
    }
    size_t last = size;
    while (last > first && before[last - 1] == after[last - 1])
        --last;
    call.changed(first, after + first, last - first);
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

// A status query's line around the call `forward` makes.
template <typename Value, typename Call>
Value record_status(subsys::entry id, uint32_t service, Value *value, char *name, Call forward) {
    call_line call(id);
    call.number(service);
    call.number_at(value);
    call.bytes(name, QV_STATUS_NAME_SIZE);
    stopwatch watch;
    Value rc = in_target(forward);
    call.answered(watch.microseconds());
    call.number(rc);
    call.number_at(value);
    call.bytes(name, QV_STATUS_NAME_SIZE);
    append(call);
    return rc;
}

} // namespace

uint32_t qvrecord_status32(int32_t service, uint32_t *state, char *name) {
    subsys::status32_entry *target = loaded().kernel.status32;
    return record_status(subsys::entry::status32, static_cast<uint32_t>(service), state, name, [&] {
        return target ? target(service, state, name) : QV_STATUS_NOT_THERE;
    });
}

uint16_t qvrecord_status16(uint32_t service, uint16_t *status, char *name) {
    subsys::status16_entry *target = loaded().kernel.status16;
    return record_status(subsys::entry::status16, service, status, name, [&] {
        return target ? target(service, status, name) : static_cast<uint16_t>(QV_STATUS_NOT_THERE);
    });
}

uint16_t qvrecord_services(uint16_t kind, uint16_t level, uint32_t reserved, void *entries,
                           uint16_t *count) {
    subsys::services_entry *target = loaded().kernel.services;
    call_line call(subsys::entry::services);
    call.number(kind);
    call.number(level);
    call.number(reserved);
    call.number_at(count);
    uint16_t capacity = count ? *count : 0;
    stopwatch watch;
    auto rc = static_cast<uint16_t>(QV_STATUS_NOT_THERE);
    if (target)
        rc = in_target([&] { return target(kind, level, reserved, entries, count); });
    else if (count)
        *count = 0;
    call.answered(watch.microseconds());
    call.number(rc);
    call.number_at(count);
    // The entries filled, as many as the count says and the capacity allows.
    size_t filled = count ? (*count < capacity ? *count : capacity) : 0;
    call.bytes(entries, filled * entry_width(kind));
    append(call);
    return rc;
}

void qvrecord_verb(subsys::entry verb, void *vcb) {
    const subsys::verb_entries &targets = loaded().verbs;
    subsys::verb_entry *target = verb == subsys::entry::appc ? targets.appc : targets.mgtverb;
    call_line call(verb);
    call.bytes(vcb, VCB_SIZE);
    // The reply buffer's bytes before the call, to find those it changed; a buffer too large to
    // copy, or no memory for the copy, leaves what changed unknown, and the line says so.
    unsigned char *buffer = nullptr;
    uint32_t length = 0;
    unsigned char *before = nullptr;
    bool uncopied = false;
    if (vcb && display_opcode(static_cast<unsigned char *>(vcb))) {
        display_vcb block;
        std::memcpy(&block, vcb, sizeof block);
        buffer = reinterpret_cast<unsigned char *>(uintptr_t{block.buffer_address});
        length = block.buffer_length;
        if (buffer && length > 0) {
            if (length <= recording::LARGEST_REPLY)
                before = static_cast<unsigned char *>(std::malloc(length));
            if (before)
                std::memcpy(before, buffer, length);
            else
                uncopied = true;
        }
    }
    stopwatch watch;
    if (target) {
        in_target([&] { target(vcb); });
    } else if (vcb) {
        // No target: the subsystem is not active.
        display_vcb block;
        std::memcpy(&block, vcb, sizeof block);
        block.primary_rc = QV_PRIMARY_NOT_ACTIVE;
        std::memcpy(vcb, &block, sizeof block);
    }
    call.answered(watch.microseconds());
    call.bytes(vcb, VCB_SIZE);
    if (before)
        add_changed(call, before, buffer, length);
    else
        call.word(uncopied ? recording::REPLY_UNRECORDED : recording::REPLY_UNCHANGED);
    std::free(before);
    append(call);
}
