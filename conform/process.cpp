// The checks of the process as it was: descriptors, signals, timers, the surroundings and the
// standard streams. Each notes the process before the libraries are loaded, so that what a
// library does when loaded shows as much as what its calls do.
#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "conform/conform.h"

// Looks for lasting effects of the libraries on the process that uses them. Each check records one
// kind of process state, lets conform_exercise make the calls, records the state again and reports
// every difference it tests for as a failure. The first record has to be taken before
// session.entries() is used, or the effects of loading would already be part of it. The timer
// check also arms timers of its own and the umask is read by setting it, so both alter state of
// the whole process for a while.
extern char **environ;

namespace {

// Device and inode tell which file is open, so a number closed and reused for another file
// compares unequal. One reopened on the same file with the same flags looks unchanged.
struct descriptor {
    dev_t device;
    ino_t inode;
    int fd_flags;
    int status_flags;
    bool operator==(const descriptor &) const = default;
};

// Maps each open descriptor to what it refers to; the map is empty when the folder cannot be
// opened.
std::map<int, descriptor> descriptors() {
    std::map<int, descriptor> open;
    DIR *folder = opendir("/proc/self/fd");
    if (!folder)
        return open;
    // Reading the folder takes a descriptor, which is listed there too. It is gone after closedir,
    // so it must not enter the map.
    int own = dirfd(folder);
    while (dirent *entry = readdir(folder)) {
        // Skips "." and "..", which atoi would turn into 0, the number of standard input.
        if (entry->d_name[0] == '.')
            continue;
        int fd = std::atoi(entry->d_name);
        struct stat info {};
        if (fd == own || fstat(fd, &info) != 0)
            continue;
        open[fd] = {info.st_dev, info.st_ino, fcntl(fd, F_GETFD), fcntl(fd, F_GETFL)};
    }
    closedir(folder);
    return open;
}

// readlink writes no terminating zero, so the string is built from the length returned. A failed
// or empty read gives "?".
std::string descriptor_target(int fd) {
    char target[PATH_MAX];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    return length > 0 ? std::string(target, static_cast<size_t>(length)) : "?";
}

} // namespace

// Works with three records: before any call, after one round, and after many more. The first pair
// shows what was opened, changed or closed at the start, and the second pair shows leaks and later
// changes.
void check_descriptors(conform_session &session, conform_verdict &verdict) {
    auto before = descriptors();
    // A descriptor the implementation opens at its first call and keeps (a log, say) is its
    // own, if the programs it lives in cannot lose their streams to it or hand it on.
    conform_exercise(session.entries(), 1);
    auto kept = descriptors();
    for (const auto &[fd, what] : kept) {
        auto was = before.find(fd);
        if (was == before.end()) {
            if (!(what.fd_flags & FD_CLOEXEC))
                verdict.fail("descriptor " + std::to_string(fd) + " (" + descriptor_target(fd) +
                             ") was left open without close-on-exec");
            else
                verdict.note("descriptor " + std::to_string(fd) +
                             " kept open, close-on-exec: " + descriptor_target(fd));
        } else if (!(was->second == what)) {
            verdict.fail("descriptor " + std::to_string(fd) + " was replaced or changed");
        }
    }
    for (const auto &[fd, what] : before)
        if (!kept.count(fd))
            verdict.fail("descriptor " + std::to_string(fd) + " of the caller was closed");
    conform_exercise(session.entries(), CONFORM_EXERCISE_ROUNDS);
    auto after = descriptors();
    // Compares counts, so only net growth is a leak: 5 kept and 8 at the end reports 3 more. One
    // closed while another is opened leaves the count alone, but the loop below names the closed
    // one.
    if (after.size() > kept.size())
        verdict.fail(std::to_string(after.size() - kept.size()) + " descriptors more after " +
                     std::to_string(CONFORM_EXERCISE_ROUNDS * conform_operations().size()) +
                     " further calls");
    for (const auto &[fd, what] : kept) {
        auto now = after.find(fd);
        if (now == after.end())
            verdict.fail("descriptor " + std::to_string(fd) + " was closed by a later call");
        else if (!(now->second == what))
            verdict.fail("descriptor " + std::to_string(fd) + " was changed by a later call");
    }
}

namespace {

// `actions` is indexed by the signal number itself, so entry 0 stays unused.
struct signal_state {
    struct sigaction actions[NSIG] {};
    sigset_t mask{};
    sigset_t pending{};
};

// Only reads: a null new action or null set changes nothing. Where sigaction refuses a signal
// number, the entry keeps its zeros, which then compare equal in both records.
void take_signals(signal_state &state) {
    for (int sig = 1; sig < NSIG; ++sig)
        sigaction(sig, nullptr, &state.actions[sig]);
    pthread_sigmask(SIG_BLOCK, nullptr, &state.mask);
    sigpending(&state.pending);
}

// The C library adds SA_RESTORER, with a restorer of its own, to every disposition it sets: a
// library that puts back the exact disposition it found leaves that flag where there was none.
constexpr int SET_BY_THE_C_LIBRARY = 0x04000000; // SA_RESTORER

// Flags are compared without the restorer bit, so 0x04000000 and 0 count as the same. The masks
// are compared signal by signal, as sigset_t has no comparison of its own and may hold bits that
// stand for no signal.
bool same_action(const struct sigaction &a, const struct sigaction &b) {
    if ((a.sa_flags & ~SET_BY_THE_C_LIBRARY) != (b.sa_flags & ~SET_BY_THE_C_LIBRARY) ||
        reinterpret_cast<void *>(a.sa_handler) != reinterpret_cast<void *>(b.sa_handler))
        return false;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sigismember(&a.sa_mask, sig) != sigismember(&b.sa_mask, sig))
            return false;
    return true;
}

} // namespace

void check_signals(conform_session &session, conform_verdict &verdict) {
    static signal_state before;
    static signal_state after;
    take_signals(before);
    conform_exercise(session.entries(), CONFORM_EXERCISE_ROUNDS);
    take_signals(after);
    for (int sig = 1; sig < NSIG; ++sig) {
        // Gives null for a number without an abbreviation, such as a real-time signal, which is
        // then named by its number.
        const char *name = sigabbrev_np(sig);
        std::string which = name ? std::string("SIG") + name : "signal " + std::to_string(sig);
        if (!same_action(before.actions[sig], after.actions[sig]))
            verdict.fail("the disposition of " + which + " was changed");
        if (sigismember(&before.mask, sig) != sigismember(&after.mask, sig))
            verdict.fail(which +
                         (sigismember(&after.mask, sig) ? " was blocked" : " was unblocked"));
        // Tested one way only: a signal that was already pending before the calls is not held
        // against them.
        if (!sigismember(&before.pending, sig) && sigismember(&after.pending, sig))
            verdict.fail(which + " was left pending");
    }
}

namespace {

// The kernel's list as plain text, compared whole. Where the file cannot be opened the text is
// empty both times, and the comparison finds nothing.
std::string posix_timers() {
    std::string text;
    int fd = open("/proc/self/timers", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char chunk[4096];
    ssize_t got;
    while ((got = read(fd, chunk, sizeof chunk)) > 0)
        text.append(chunk, static_cast<size_t>(got));
    close(fd);
    return text;
}

} // namespace

void check_timers(conform_session &session, conform_verdict &verdict) {
    // Each interval timer armed far out, so that none fires during the check: a call that
    // disarms, rearms or shortens one shows.
    struct {
        int which;
        const char *name;
    } const timers[] = {{ITIMER_REAL, "the real-time interval timer (alarm)"},
                        {ITIMER_VIRTUAL, "the virtual interval timer"},
                        {ITIMER_PROF, "the profiling interval timer"}};
    constexpr time_t far = 100000;
    for (const auto &timer : timers) {
        // The first pair is the interval and the second the time left. Both are set, as each is
        // checked separately below.
        itimerval armed{{far, 0}, {far, 0}};
        setitimer(timer.which, &armed, nullptr);
    }
    std::string posix_before = posix_timers();
    auto start = std::chrono::steady_clock::now();
    conform_exercise(session.entries(), CONFORM_EXERCISE_ROUNDS);
    auto spent = std::chrono::steady_clock::now() - start;
    // The count drops fractions of a second, and the 2 added makes up for that and for rounding of
    // the timer. After 3.7 s it gives 5, so 99995 to 100000 s left is accepted.
    auto spent_seconds = std::chrono::duration_cast<std::chrono::seconds>(spent).count() + 2;
    for (const auto &timer : timers) {
        itimerval now{};
        getitimer(timer.which, &now);
        // A timer with no time left is a disarmed one. It is tested first, since zero would also
        // fall below the range of the next test.
        if (now.it_value.tv_sec == 0 && now.it_value.tv_usec == 0)
            verdict.fail(std::string(timer.name) + " was disarmed");
        else if (now.it_value.tv_sec > far || now.it_value.tv_sec < far - spent_seconds)
            verdict.fail(std::string(timer.name) + " was rearmed: " +
                         std::to_string(now.it_value.tv_sec) + " s left of " + std::to_string(far));
        if (now.it_interval.tv_sec != far || now.it_interval.tv_usec != 0)
            verdict.fail(std::string(timer.name) + "'s interval was changed");
        // A zero value disarms the timer, so that none set here outlives the check; it must follow
        // the reading above.
        itimerval off{};
        setitimer(timer.which, &off, nullptr);
    }
    if (posix_timers() != posix_before)
        verdict.fail("POSIX timers were created or removed (/proc/self/timers)");
}

namespace {

// Copies the strings, so that a later change to them in place still shows. `environ` itself may be
// null, as after clearenv.
std::vector<std::string> environment() {
    std::vector<std::string> copy;
    for (char **at = environ; at && *at; ++at)
        copy.emplace_back(*at);
    return copy;
}

std::string working_folder() {
    char path[PATH_MAX];
    return getcwd(path, sizeof path) ? std::string(path) : std::string("(unreachable)");
}

} // namespace

void check_surroundings(conform_session &session, conform_verdict &verdict) {
    // The umask can be read only by setting another. It is 0 between these two calls, so nothing
    // that creates files belongs between them.
    mode_t mask = umask(0);
    umask(mask);
    std::string folder = working_folder();
    auto variables = environment();
    conform_exercise(session.entries(), CONFORM_EXERCISE_ROUNDS);
    // Reads the mask the calls left and puts the first one back in a single step.
    mode_t mask_after = umask(mask);
    if (mask_after != mask) {
        char text[64];
        std::snprintf(text, sizeof text, "the umask was changed from %03o to %03o",
                      static_cast<unsigned>(mask), static_cast<unsigned>(mask_after));
        verdict.fail(text);
    }
    if (working_folder() != folder)
        verdict.fail("the working folder was changed from " + folder + " to " + working_folder());
    auto now = environment();
    // Looks for the whole NAME=value string, so a changed value counts as lost: PATH=/a turned
    // into PATH=/b is reported here. Messages carry the name alone, without the value.
    for (const auto &variable : variables)
        if (std::find(now.begin(), now.end(), variable) == now.end())
            verdict.fail("the environment lost or changed " +
                         variable.substr(0, variable.find('=')));
    // Reports only names that were not there before, so that the changed PATH of the loop above is
    // not reported a second time as gained.
    for (const auto &variable : now)
        if (std::find(variables.begin(), variables.end(), variable) == variables.end() &&
            std::none_of(variables.begin(), variables.end(), [&](const std::string &was) {
                return was.substr(0, was.find('=')) == variable.substr(0, variable.find('='));
            }))
            verdict.fail("the environment gained " + variable.substr(0, variable.find('=')));
}

namespace {

struct stream_state {
    descriptor identity{};
    off_t offset = 0;
    off_t size = 0;
};

// The offset is -1 where the descriptor cannot seek, such as on a pipe.
stream_state stream(int fd) {
    struct stat info {};
    fstat(fd, &info);
    return {{info.st_dev, info.st_ino, fcntl(fd, F_GETFD), fcntl(fd, F_GETFL)},
            lseek(fd, 0, SEEK_CUR),
            info.st_size};
}

} // namespace

void check_standard_streams(conform_session &session, conform_verdict &verdict) {
    // The check's process has its standard output and error on files of its own (the runner
    // sets them so): anything written shows as bytes there, and stdio's buffers are flushed to
    // show what a library printed without flushing.
    struct {
        int fd;
        FILE *file;
        const char *name;
    } const streams[] = {{STDOUT_FILENO, stdout, "standard output"},
                         {STDERR_FILENO, stderr, "standard error"}};
    // Same order as `streams`, since the loop pairs the two arrays by index.
    stream_state before[2] = {stream(STDOUT_FILENO), stream(STDERR_FILENO)};
    conform_exercise(session.entries(), CONFORM_EXERCISE_ROUNDS);
    for (size_t i = 0; i < std::size(streams); ++i) {
        std::fflush(streams[i].file);
        stream_state now = stream(streams[i].fd);
        // Identity comes first: sizes and offsets say something about writing only while both
        // records are of the same file.
        if (!(now.identity == before[i].identity))
            verdict.fail(std::string(streams[i].name) + " was replaced, or its flags changed");
        else if (now.size != before[i].size || now.offset != before[i].offset)
            verdict.fail(std::to_string(now.size - before[i].size) + " bytes were written to " +
                         streams[i].name);
    }
}
