// The library entries' process side: the state of the directory QVPATH names, read afresh at every
// call (the snapshot while it matches qvsim.json, otherwise the JSON through the fallback core),
// the per-process call counters shared by every library of the process, and the call log.
//
// Everything a call holds lives on its own stack or behind an atomic or a lock, so calls from
// several threads at once answer as they would one after the other.
#include "sim/core/core.h"
#include "sim/core/fallback.h"
#include "sim/core/files.h"
#include "subsys/process_note.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// --- The call counters -----------------------------------------------------------------------

enum sim_counter : uint32_t {
    SIM_CALLS_STATUS, // both forms together
    SIM_CALLS_3270,
    SIM_CALLS_5250,
    SIM_CALLS_DISPLAY, // APPC and MGTVERB together
    // A replay matches the calls of each entry on their own.
    SIM_CALLS_REPLAY,
    SIM_COUNTERS = SIM_CALLS_REPLAY + uint32_t{SIM_REPLAY_ENTRIES}
};

struct sim_counters {
    std::atomic<uint32_t> calls[SIM_COUNTERS];
};

// What a library keeps for the whole process, together so that a call touches one page of it:
// the counters (first: the note below points at them), the counters found for the process, and
// the call log kept open between calls. All zero at load, so none of it is a page of the file.
struct sim_process_state {
    sim_counters counters;
    std::atomic<sim_counters *> counted; // the process's counters, once found
    pthread_mutex_t log_lock;            // PTHREAD_MUTEX_INITIALIZER is all zero
    bool log_open;
    int log_fd;
    char log_directory[PATH_MAX];
};
static_assert(offsetof(sim_process_state, counters) == 0);

// Every library holding the core carries counters, but a process counts once: all use those of
// the first library loaded, found through the note each carries (subsys/process_note.h).
extern "C" {
__attribute__((visibility("hidden"), used)) sim_process_state qvsim_process_counters;
}

SUBSYS_PROCESS_NOTE("qvsim", qvsim_process_counters);

namespace {

// The next place in the process's calls of a query, counted from 0.
uint32_t next_call(sim_counter counter) {
    std::atomic<sim_counters *> &process = qvsim_process_counters.counted;
    sim_counters *counters = process.load(std::memory_order_acquire);
    if (!counters) {
        // Racing threads find the same library: the search goes in load order.
        counters = subsys::process_note_target<sim_counters>("qvsim");
        if (!counters)
            counters = &qvsim_process_counters.counters;
        process.store(counters, std::memory_order_release);
    }
    return counters->calls[counter].fetch_add(1, std::memory_order_relaxed);
}

// --- Files of the directory ------------------------------------------------------------------

// A path of the directory, built as sim_path does (one slash between, none doubled) into
// `into`; false when it does not fit.
bool sim_file_path(char (&into)[PATH_MAX], const char *directory, const char *name) {
    size_t length = std::strlen(directory);
    size_t named = std::strlen(name);
    bool slash = length > 0 && directory[length - 1] != '/';
    if (length + slash + named + 1 > sizeof into)
        return false;
    std::memcpy(into, directory, length);
    if (slash)
        into[length++] = '/';
    std::memcpy(into + length, name, named + 1);
    return true;
}

// Opens without blocking (a FIFO would wait for a writer) or following a link, and takes only a
// regular file within the cap: anything else reads as no state, at once.
int open_state_file(const char *path, struct stat &info) {
    int fd = sim_open_regular(path, O_RDONLY, false, 0);
    if (fd < 0)
        return -1;
    if (fstat(fd, &info) != 0 || info.st_size < 0 ||
        static_cast<uint64_t>(info.st_size) > SIM_STATE_CAP) {
        close(fd);
        return -1;
    }
    return fd;
}

// The size fstat gave: a file that grew since holds no image of that size, as its header says.
bool read_exactly(int fd, unsigned char *into, size_t size) {
    size_t got = 0;
    while (got < size) {
        ssize_t part = read(fd, into + got, size - got);
        if (part < 0 && errno == EINTR)
            continue;
        if (part <= 0)
            return false;
        got += static_cast<size_t>(part);
    }
    return true;
}

bool same_file(const sim_snapshot_identity &recorded, const struct stat &info) {
    return recorded.device == info.st_dev && recorded.inode == info.st_ino &&
           recorded.size == static_cast<uint64_t>(info.st_size) &&
           recorded.mtime_seconds == info.st_mtim.tv_sec &&
           recorded.mtime_nanoseconds == info.st_mtim.tv_nsec;
}

uint32_t next_replay_call(sim_replay_entry entry) {
    return next_call(static_cast<sim_counter>(uint32_t{SIM_CALLS_REPLAY} + uint32_t{entry}));
}

// The state for one call: a replay when the directory holds one, else the state. Small snapshots
// are read into the buffer that held the files' paths, so that a call touches few pages of the
// stack; larger ones into memory that the call releases.
class sim_request {
  public:
    enum class source { none, snapshot, json, replay };

    sim_request() {
        directory_ = std::getenv("QVPATH");
        if (!directory_ || !*directory_) {
            directory_ = nullptr;
            return;
        }
        if (replay_there())
            return;
        // The JSON is the source: without a readable one the subsystem is not there, whatever
        // snapshot lies beside it. A link in its place is not one (lstat): the fallback would
        // not follow it either.
        struct stat json;
        if (!sim_file_path(buffer_.path, directory_, "qvsim.json") ||
            lstat(buffer_.path, &json) != 0 || !S_ISREG(json.st_mode) ||
            static_cast<uint64_t>(json.st_size) > SIM_STATE_CAP)
            return;
        source_ = source::json;
        struct stat info;
        if (!sim_file_path(buffer_.path, directory_, SIM_SNAPSHOT_FILE))
            return;
        int fd = open_state_file(buffer_.path, info);
        if (fd < 0)
            return;
        auto size = static_cast<size_t>(info.st_size);
        unsigned char *bytes = buffer_.bytes;
        if (size > sizeof buffer_.bytes) {
            heap_ = static_cast<unsigned char *>(std::malloc(size));
            bytes = heap_;
        }
        bool read = bytes && read_exactly(fd, bytes, size);
        close(fd);
        if (read && sim_image_check(bytes, size, image_) && same_file(image_.header.json, json))
            source_ = source::snapshot;
    }

    ~sim_request() { std::free(heap_); }
    sim_request(const sim_request &) = delete;
    sim_request &operator=(const sim_request &) = delete;

    const char *directory() const { return directory_; }
    source from() const { return source_; }
    const sim_image *image() const { return source_ == source::snapshot ? &image_ : nullptr; }
    const sim_replay_image &replay() const { return replay_; }
    // The buffer again, for a path, once the call has been answered: the image read into it is
    // not looked at after that.
    char (&scratch())[PATH_MAX] { return buffer_.path; }

  private:
    // Reads the directory's replay; false when there is none. One that cannot be used (a link,
    // damaged, too large) is there all the same, and the call answers as the subsystem not there.
    bool replay_there() {
        if (!sim_file_path(buffer_.path, directory_, SIM_REPLAY_FILE))
            return false;
        int fd = sim_open_regular(buffer_.path, O_RDONLY, false, 0);
        if (fd < 0)
            return errno != ENOENT;
        struct stat info;
        if (fstat(fd, &info) == 0 && info.st_size > 0 &&
            static_cast<uint64_t>(info.st_size) <= SIM_REPLAY_CAP) {
            auto size = static_cast<size_t>(info.st_size);
            heap_ = static_cast<unsigned char *>(std::malloc(size));
            if (heap_ && read_exactly(fd, heap_, size) && sim_replay_check(heap_, size, replay_))
                source_ = source::replay;
        }
        close(fd);
        return true;
    }

    const char *directory_ = nullptr;
    source source_ = source::none;
    sim_image image_;
    sim_replay_image replay_;
    unsigned char *heap_ = nullptr;
    union {
        char path[PATH_MAX];
        alignas(8) unsigned char bytes[4096];
    } buffer_;
};

// --- The call log ----------------------------------------------------------------------------

// The call log stays open between the calls of one process (in qvsim_process_counters), so a call
// costs one write for it. It is opened again when QVPATH names another directory.

// Never one of the standard descriptors: with one of them closed at start, open would hand it
// out, and the program's own output would land in the log.
int above_standard_streams(int fd) {
    if (fd < 0 || fd > STDERR_FILENO)
        return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(fd);
    return moved;
}

// A fork waits for a log line being written, so that no child starts with the log's lock held by
// a thread it does not have.
void lock_log() {
    pthread_mutex_lock(&qvsim_process_counters.log_lock);
}

void unlock_log() {
    pthread_mutex_unlock(&qvsim_process_counters.log_lock);
}

__attribute__((constructor)) void keep_log_lock_out_of_forks() {
    pthread_atfork(lock_log, unlock_log, unlock_log);
}

// `path` holds the log's path while it is opened.
void log_append(const char *directory, const sim_line &line, char (&path)[PATH_MAX]) {
    if (!directory)
        return;
    sim_process_state &process = qvsim_process_counters;
    pthread_mutex_lock(&process.log_lock);
    if (process.log_open && std::strcmp(process.log_directory, directory) != 0) {
        close(process.log_fd);
        process.log_open = false;
    }
    if (!process.log_open && std::strlen(directory) < sizeof process.log_directory &&
        sim_file_path(path, directory, "qvsim.log")) {
        // Fails unless the directory exists: the log is only kept in an existing directory. The
        // mode is the caller's umask's to decide. A link, or any other file than a regular one of
        // one name, in its place is left alone and the call goes unlogged: the directory may be
        // another user's, and the caller root.
        process.log_fd =
            above_standard_streams(sim_open_regular(path, O_WRONLY | O_APPEND, true, 0666));
        process.log_open = process.log_fd >= 0;
        if (process.log_open)
            std::strcpy(process.log_directory, directory);
    }
    if (process.log_open) {
        // One write: O_APPEND places it whole at the end even with other processes appending. The
        // shared lock keeps it out of the window in which `qvsim log --clear` has read the log and
        // empties it.
        while (flock(process.log_fd, LOCK_SH) != 0 && errno == EINTR) {
        }
        ssize_t put = write(process.log_fd, line.text, line.length);
        (void)put;
        flock(process.log_fd, LOCK_UN);
    }
    pthread_mutex_unlock(&process.log_lock);
}

// --- The fallback core -----------------------------------------------------------------------

struct fallback_entries {
    decltype(&qvsim_status32) status32 = nullptr;
    decltype(&qvsim_status16) status16 = nullptr;
    decltype(&qvsim_services) services = nullptr;
    decltype(&qvsim_verb) verb = nullptr;
    bool loaded = false;
};

fallback_entries fallback;
pthread_once_t fallback_loaded = PTHREAD_ONCE_INIT;

// The fallback core lies beside the file of the library that holds this code. Installed, the
// loader reaches the library through the alternatives link in the library folder, so the link
// is resolved first: the core lies in the implementation's own folder.
void load_fallback() {
    Dl_info self;
    if (!dladdr(reinterpret_cast<void *>(&load_fallback), &self) || !self.dli_fname)
        return;
    char file[PATH_MAX];
    if (!realpath(self.dli_fname, file))
        return;
    const char *slash = std::strrchr(file, '/');
    size_t folder = slash ? static_cast<size_t>(slash - file + 1) : 0;
    char path[PATH_MAX];
    constexpr char core[] = QVSIM_CORE_FILE;
    if (folder + sizeof core > sizeof path)
        return;
    std::memcpy(path, file, folder);
    std::memcpy(path + folder, core, sizeof core);
    void *library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!library)
        return;
    fallback_entries found{
        reinterpret_cast<decltype(&qvsim_status32)>(dlsym(library, "qvsim_status32")),
        reinterpret_cast<decltype(&qvsim_status16)>(dlsym(library, "qvsim_status16")),
        reinterpret_cast<decltype(&qvsim_services)>(dlsym(library, "qvsim_services")),
        reinterpret_cast<decltype(&qvsim_verb)>(dlsym(library, "qvsim_verb")),
    };
    found.loaded = found.status32 && found.status16 && found.services && found.verb;
    if (found.loaded)
        fallback = found;
}

// The fallback's entries, loaded at the first call that needs them; not loaded when the fallback
// core cannot be, and the state then reads as missing.
const fallback_entries &fallback_core() {
    pthread_once(&fallback_loaded, load_fallback);
    return fallback;
}

} // namespace

namespace {

// One call: answered from the replay, the snapshot, or the JSON through the fallback core, and
// logged.
template <typename FromJson, typename FromImage, typename FromReplay>
auto answer_call(uint32_t call, FromJson from_json, FromImage from_image, FromReplay from_replay) {
    sim_request request;
    sim_line line;
    sim_json_call json{request.directory(), call, &line};
    bool through_fallback = request.from() == sim_request::source::json && fallback_core().loaded;
    auto rc = request.from() == sim_request::source::replay ? from_replay(request.replay(), line)
              : through_fallback                            ? from_json(&json)
                                                            : from_image(request.image(), line);
    log_append(request.directory(), line, request.scratch());
    return rc;
}

} // namespace

uint32_t sim_status32(int32_t service, uint32_t *state, char *name) {
    uint32_t call = next_call(SIM_CALLS_STATUS);
    uint32_t replayed = next_replay_call(SIM_REPLAY_STATUS32);
    return answer_call(
        call,
        [&](const sim_json_call *json) { return fallback.status32(json, service, state, name); },
        [&](const sim_image *image, sim_line &line) {
            return sim_answer_status32(image, call, service, state, name, line);
        },
        [&](const sim_replay_image &replay, sim_line &line) {
            return sim_replay_status32(replay, replayed, state, name, line);
        });
}

uint16_t sim_status16(uint32_t service, uint16_t *status, char *name) {
    uint32_t call = next_call(SIM_CALLS_STATUS);
    uint32_t replayed = next_replay_call(SIM_REPLAY_STATUS16);
    return answer_call(
        call,
        [&](const sim_json_call *json) { return fallback.status16(json, service, status, name); },
        [&](const sim_image *image, sim_line &line) {
            return sim_answer_status16(image, call, service, status, name, line);
        },
        [&](const sim_replay_image &replay, sim_line &line) {
            return sim_replay_status16(replay, replayed, status, name, line);
        });
}

uint16_t sim_services(uint16_t kind, uint16_t level, uint32_t reserved, void *entries,
                      uint16_t *count) {
    uint32_t call = 0;
    if (kind == QV_SERVICES_3270)
        call = next_call(SIM_CALLS_3270);
    else if (kind == QV_SERVICES_5250)
        call = next_call(SIM_CALLS_5250);
    uint32_t replayed = next_replay_call(SIM_REPLAY_SERVICES);
    return answer_call(
        call,
        [&](const sim_json_call *json) {
            return fallback.services(json, kind, level, reserved, entries, count);
        },
        [&](const sim_image *image, sim_line &line) {
            return sim_answer_services(image, call, kind, level, reserved, entries, count, line);
        },
        [&](const sim_replay_image &replay, sim_line &line) {
            return sim_replay_services(replay, replayed, kind, entries, count, line);
        });
}

void sim_verb(subsys::entry id, void *block) {
    const char *entry = subsys::name(id);
    uint16_t opcode = 0;
    if (block)
        std::memcpy(&opcode, block, sizeof opcode);
    bool display = block && (opcode == QV_OPCODE_DISPLAY || opcode == QV_OPCODE_DISPLAY_EXTENDED);
    uint32_t call = display ? next_call(SIM_CALLS_DISPLAY) : 0;
    auto replay_entry = id == subsys::entry::appc ? SIM_REPLAY_APPC : SIM_REPLAY_MGTVERB;
    uint32_t replayed = next_replay_call(replay_entry);
    answer_call(
        call,
        [&](const sim_json_call *json) {
            fallback.verb(json, entry, block);
            return 0;
        },
        [&](const sim_image *image, sim_line &line) {
            sim_answer_verb(image, call, entry, block, line);
            return 0;
        },
        [&](const sim_replay_image &replay, sim_line &line) {
            sim_replay_verb(replay, replayed, replay_entry, entry, block, line);
            return 0;
        });
}
