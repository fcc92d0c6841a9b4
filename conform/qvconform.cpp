// qvconform: checks an implementation of the subsystem's libraries against what quorvex(7)
// promises and the tools rely on, and prints TAP.
//
//   qvconform [--libdir DIR] [--check NAME]...   the libraries the loader finds, or those in DIR
//   qvconform --list | --help | --version
//
// Each check runs in a process of its own, which loads the implementation itself, so that an
// implementation that crashes, hangs or ends the process, when loaded or called, fails that check
// alone. The process and all it starts run in a process group of their own with limited memory,
// and are killed and reaped when the check ends. Exit status 0 when no check failed, 1 when one
// did, 2 for a bad command line.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <new>
#include <poll.h>
#include <set>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "conform/conform.h"
#include "host/host.h"
#include "subsys/library.h"

namespace {

constexpr std::string_view USAGE_HEAD = R"(usage: qvconform [--libdir DIR] [--check NAME]...
  --libdir DIR   check the libraries in DIR ()";
constexpr std::string_view USAGE_TAIL = R"()
                 rather than those the loader finds
  --check NAME   run this check alone (repeatable); --list names them
  --list         print the names of the checks
  --help, --version
)";

// A call that has not returned, or a process that makes no call, for this long hangs.
constexpr auto CALL_TIME = std::chrono::seconds(10);
// A check whose calls keep returning may take this long in all.
constexpr auto CHECK_TIME = std::chrono::seconds(300);
// What a check's process may send as its verdict, notes and all.
constexpr size_t VERDICT_LIMIT = size_t{1} << 20;
// The data a check's process may map: far beyond what a check needs (16 threads and a reply
// buffer of 16 MiB), far below what would press on the machine.
constexpr rlim_t MEMORY_LIMIT = rlim_t{2} << 30;

std::string usage() {
    std::string text(USAGE_HEAD);
    for (size_t i = 0; i < subsys::library_count; ++i)
        text += std::string(i ? ", " : "") + subsys::library_forms[i].soname;
    text += USAGE_TAIL;
    return text;
}

// An empty libdir leaves the search to the loader, and an empty checks list selects every check.
struct options {
    std::string libdir;
    std::vector<std::string> checks;
    bool list = false;
};

std::string library_file(void *handle) {
    link_map *map = nullptr;
    // The link map holds the path the loader settled on, so a library opened by its bare soname is
    // still shown by the file in use.
    if (!handle || dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name)
        return "not loaded";
    return map->l_name;
}

// Not a check of its own: the load alone, in a process of its own, telling the file each
// library was found in and whether every entry was.
void probe(conform_session &session, conform_verdict &verdict) {
    const subsys::implementation &loaded = session.load();
    for (size_t i = 0; i < subsys::library_count; ++i)
        verdict.note(std::string(subsys::library_forms[i].soname) + ": " +
                     library_file(loaded.libraries[i].handle));
    if (!loaded.complete())
        verdict.fail("incomplete");
}

// One line of a verdict on the wire between a check's process and the runner: a letter, a
// blank, the text without line ends.
void send(int fd, char letter, std::string_view text) {
    std::string line(1, letter);
    line += ' ';
    // A line end inside the text would split the record: "a\nN b" would arrive as two records
    // instead of one.
    for (char c : text)
        line += c == '\n' || c == '\r' ? ' ' : c;
    line += '\n';
    // A runner that has gone reads nothing more; the check's verdict has nowhere else to go.
    (void)host::write_all(fd, line);
}

// The check's process: a process group of its own, limited memory, its standard streams on
// files of its own (what a library prints must not reach the TAP stream, and the stream check
// reads it there), the check with the libraries it loads itself, the verdict.
[[noreturn]] void run_child(const conform_check &check, const char *libdir, int fd,
                            conform_progress *progress) {
    setpgid(0, 0);
#if !defined(__SANITIZE_ADDRESS__)
    // The sanitizers' shadow memory is mapped data too.
    rlimit memory{MEMORY_LIMIT, MEMORY_LIMIT};
    setrlimit(RLIMIT_DATA, &memory);
#endif
    int input = open("/dev/null", O_RDONLY);
    if (input >= 0 && input != STDIN_FILENO) {
        dup2(input, STDIN_FILENO);
        close(input);
    }
    int out = memfd_create("qvconform-stdout", 0);
    int err = memfd_create("qvconform-stderr", 0);
    if (out < 0 || err < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0)
        _exit(4);
    close(out);
    close(err);
    conform_set_verdict_descriptor(fd);
    conform_set_progress(progress);
    conform_session session(libdir);
    conform_verdict verdict;
    check.run(session, verdict);
    for (std::string &fault : conform_watch_faults())
        verdict.fail(std::move(fault));
    for (const auto &note : verdict.notes)
        send(fd, 'N', note);
    static constexpr const char *KINDS[] = {"ok", "not-ok", "skip"};
    send(fd, 'W', verdict.reason);
    send(fd, 'R', KINDS[static_cast<int>(verdict.result)]);
    _exit(0);
}

// On Linux x86, for example, 11 gives "signal 11 (SIGSEGV)"; a number without an abbreviation
// gives the number alone.
std::string signal_name(int sig) {
    const char *name = sigabbrev_np(sig);
    return "signal " + std::to_string(sig) + (name ? std::string(" (SIG") + name + ")" : "");
}

// The children this process has, as the kernel lists them: check processes' descendants that
// were left behind come here (PR_SET_CHILD_SUBREAPER).
std::vector<pid_t> children() {
    std::vector<pid_t> found;
    DIR *tasks = opendir("/proc/self/task");
    if (!tasks)
        return found;
    while (dirent *task = readdir(tasks)) {
        if (task->d_name[0] == '.')
            continue;
        std::string path = std::string("/proc/self/task/") + task->d_name + "/children";
        FILE *list = std::fopen(path.c_str(), "re");
        if (!list)
            continue;
        long pid = 0;
        while (std::fscanf(list, "%ld", &pid) == 1)
            found.push_back(static_cast<pid_t>(pid));
        std::fclose(list);
    }
    closedir(tasks);
    return found;
}

// Kills the check's process group and every child left to this process, and reaps them, within
// CALL_TIME. Returns how many processes besides the check's own were ended.
size_t end_all(pid_t group, pid_t check) {
    std::set<pid_t> ended;
    auto deadline = std::chrono::steady_clock::now() + CALL_TIME;
    while (std::chrono::steady_clock::now() < deadline) {
        kill(-group, SIGKILL);
        std::vector<pid_t> left = children();
        if (left.empty())
            break;
        for (pid_t pid : left)
            kill(pid, SIGKILL);
        bool reaped = false;
        pid_t pid;
        while ((pid = waitpid(-1, nullptr, WNOHANG)) > 0) {
            reaped = true;
            if (pid != check)
                ended.insert(pid);
        }
        if (!reaped) {
            timespec pause{0, 1000000};
            nanosleep(&pause, nullptr);
        }
    }
    return ended.size();
}

// The page the check's process reports its calls in.
class progress_page {
  public:
    progress_page() {
        void *at = mmap(nullptr, sizeof(conform_progress), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (at != MAP_FAILED)
            page_ = new (at) conform_progress{};
    }
    ~progress_page() {
        if (page_)
            munmap(page_, sizeof(conform_progress));
    }
    progress_page(const progress_page &) = delete;
    progress_page &operator=(const progress_page &) = delete;
    conform_progress *get() const { return page_; }
    uint64_t seen() const {
        return page_ ? page_->begun.load() * 2 + page_->returned.load() * 3 : 0;
    }
    bool in_call() const { return page_ && page_->begun.load() > page_->returned.load(); }

  private:
    conform_progress *page_ = nullptr;
};

enum class ending { verdict, stalled, too_long, flooded, lingered };

struct child_ending {
    ending how = ending::verdict;
    bool in_call = false;
    uint64_t calls = 0;
    int status = 0;
    bool reaped = false;
};

// Reads the check's verdict until its process ends, within the limits, into `received`.
child_ending watch_child(pid_t child, int channel, const progress_page &progress,
                         std::string &received) {
    using clock = std::chrono::steady_clock;
    child_ending end;
    // The C library declares pidfd_open without C linkage for C++: the call itself.
    int process = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    fcntl(channel, F_SETFL, fcntl(channel, F_GETFL) | O_NONBLOCK);
    auto start = clock::now();
    auto last_change = start;
    auto closed_at = clock::time_point::max();
    uint64_t last_seen = progress.seen();
    bool open = true;
    bool exited = false;
    for (;;) {
        auto now = clock::now();
        uint64_t seen = progress.seen();
        if (seen != last_seen) {
            last_seen = seen;
            last_change = now;
        }
        if (exited)
            break;
        if (received.size() > VERDICT_LIMIT) {
            end.how = ending::flooded;
            break;
        }
        if (!open && now - closed_at > CALL_TIME) {
            end.how = ending::lingered;
            break;
        }
        if (open && now - last_change > CALL_TIME) {
            end.how = ending::stalled;
            end.in_call = progress.in_call();
            break;
        }
        if (now - start > CHECK_TIME) {
            end.how = ending::too_long;
            break;
        }
        pollfd waits[2] = {{open ? channel : -1, POLLIN, 0}, {process, POLLIN, 0}};
        // Woken at least every second, to see the calls go on.
        int ready = poll(waits, 2, 1000);
        if (ready < 0 && errno != EINTR)
            break;
        if (process >= 0)
            exited = waits[1].revents != 0;
        else if (waitpid(child, &end.status, WNOHANG) == child)
            exited = end.reaped = true;
        if (open && (waits[0].revents || exited)) {
            // What is there now; a process gone leaves what it wrote, and a descendant that
            // holds the channel open is not waited for.
            char chunk[4096];
            ssize_t got = -1;
            while (received.size() <= VERDICT_LIMIT &&
                   (got = read(channel, chunk, sizeof chunk)) > 0)
                received.append(chunk, static_cast<size_t>(got));
            if (got == 0) {
                open = false;
                closed_at = clock::now();
            }
        }
    }
    if (process >= 0)
        close(process);
    if (end.how != ending::verdict)
        kill(-child, SIGKILL);
    kill(child, SIGKILL);
    // Killed, the process ends at once; the wait is bounded all the same.
    auto deadline = clock::now() + CALL_TIME;
    while (!end.reaped && clock::now() < deadline) {
        pid_t got = waitpid(child, &end.status, WNOHANG);
        if (got == child) {
            end.reaped = true;
        } else {
            timespec pause{0, 1000000};
            nanosleep(&pause, nullptr);
        }
    }
    if (progress.get())
        end.calls = progress.get()->returned.load();
    return end;
}

// Runs one check in a child process and reads its verdict; a child that dies, ends without a
// verdict, hangs in a call or outlasts the time allowed fails the check.
conform_verdict run_check(const conform_check &check, const char *libdir) {
    conform_verdict verdict;
    progress_page progress;
    int channel[2];
    if (pipe2(channel, O_CLOEXEC) != 0) {
        verdict.fail(std::string("no pipe: ") + std::strerror(errno));
        return verdict;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t child = fork();
    if (child < 0) {
        verdict.fail(std::string("no process: ") + std::strerror(errno));
        close(channel[0]);
        close(channel[1]);
        return verdict;
    }
    if (child == 0) {
        close(channel[0]);
        run_child(check, libdir, channel[1], progress.get());
    }
    // Set on both sides, so that the group exists whichever runs first.
    setpgid(child, child);
    close(channel[1]);
    std::string received;
    child_ending end = watch_child(child, channel[0], progress, received);
    close(channel[0]);
    size_t left = end_all(child, child);

    std::string result;
    std::string reason;
    std::string fault;
    // A flooded channel says nothing worth printing.
    if (end.how == ending::flooded)
        received.clear();
    for (size_t at = 0; at < received.size();) {
        size_t stop = received.find('\n', at);
        if (stop == std::string::npos)
            stop = received.size();
        std::string_view line(received.data() + at, stop - at);
        at = stop + 1;
        if (line.size() < 2)
            continue;
        std::string text(line.substr(2));
        switch (line[0]) {
        case 'N':
            verdict.notes.push_back(text);
            break;
        case 'W':
            reason = text;
            break;
        case 'R':
            result = text;
            break;
        case 'F':
            fault = text;
            break;
        default:
            break;
        }
    }
    int status = end.status;
    std::string seconds = std::to_string(CALL_TIME.count());
    if (end.how == ending::stalled && end.in_call) {
        verdict.fail("a call did not return within " + seconds + " s: a call hangs");
    } else if (end.how == ending::stalled) {
        verdict.fail("no call was made or returned for " + seconds +
                     " s: loading the libraries or a thread of theirs hangs the process");
    } else if (end.how == ending::too_long) {
        verdict.fail("did not finish within " + std::to_string(CHECK_TIME.count()) + " s (" +
                     std::to_string(end.calls) + " calls returned): the calls are too slow");
    } else if (end.how == ending::flooded) {
        verdict.fail("more than 1 MiB came over the verdict channel: something in the process "
                     "writes to it");
    } else if (end.how == ending::lingered && result.empty()) {
        verdict.fail("the process closed its verdict channel without a verdict and did not end");
    } else if (!fault.empty()) {
        verdict.fail(fault);
    } else if (end.reaped && WIFSIGNALED(status) && result.empty()) {
        verdict.fail("the process died of " + signal_name(WTERMSIG(status)) + " during a call");
    } else if (result.empty()) {
        verdict.fail("the process ended (exit status " + std::to_string(WEXITSTATUS(status)) +
                     ") without a verdict: loading the libraries or a call ended it");
    } else if (end.reaped && WIFSIGNALED(status) && end.how != ending::lingered) {
        verdict.fail("the process died of " + signal_name(WTERMSIG(status)) + " after its verdict");
    } else if (result == "not-ok") {
        verdict.result = conform_verdict::kind::not_ok;
        verdict.reason = reason;
    } else if (result == "skip") {
        verdict.result = conform_verdict::kind::skip;
        verdict.reason = reason;
    }
    if (end.how == ending::lingered && !result.empty())
        verdict.note("the process did not end within " + seconds + " s of its verdict: killed");
    if (left > 0)
        verdict.note(std::to_string(left) +
                     " processes the check's process started were still there: killed");
    return verdict;
}

int usage_error(const std::string &message) {
    std::fprintf(stderr, "qvconform: %s\n%s", message.c_str(), usage().c_str());
    return 2;
}

bool known_check(std::string_view name) {
    for (const auto &check : conform_checks())
        if (check.name == name)
            return true;
    return false;
}

} // namespace

int main(int argc, char **argv) {
    options given;
    std::vector<std::string> args(argv + 1, argv + argc);
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        if (arg == "--help") {
            std::string text = usage();
            std::fwrite(text.data(), 1, text.size(), stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("qvconform %s\n", QV_VERSION);
            return 0;
        }
        if (arg == "--list") {
            given.list = true;
        } else if (arg == "--libdir" || arg == "--check") {
            if (i + 1 == args.size())
                return usage_error(arg + " needs a value");
            const std::string &value = args[++i];
            if (arg == "--libdir")
                given.libdir = value;
            else if (!known_check(value))
                return usage_error("no check named " + value);
            else
                given.checks.push_back(value);
        } else {
            return usage_error("unknown argument " + arg);
        }
    }
    if (given.list) {
        for (const auto &check : conform_checks())
            std::printf("%.*s\n", static_cast<int>(check.name.size()), check.name.data());
        return 0;
    }

    std::vector<const conform_check *> chosen;
    for (const auto &check : conform_checks())
        if (given.checks.empty() || std::find(given.checks.begin(), given.checks.end(),
                                              std::string(check.name)) != given.checks.end())
            chosen.push_back(&check);

    // What a check's process leaves behind when it ends (a daemon it started) comes to this
    // process, to be ended with the check.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // The load alone first, in a process of its own as every check's: what it found heads the
    // stream, and without every entry only the exports are checked.
    const char *libdir = given.libdir.c_str();
    static constexpr conform_check LOAD = {"load", probe};
    conform_verdict load = run_check(LOAD, libdir);
    bool loaded = load.result == conform_verdict::kind::ok;
    std::printf("TAP version 13\n1..%zu\n", chosen.size());
    if (load.notes.size() >= subsys::library_count) {
        for (size_t i = 0; i < subsys::library_count; ++i)
            std::printf("# %s\n", load.notes[i].c_str());
    } else {
        for (const subsys::library_form &library : subsys::library_forms)
            std::printf("# %s: not loaded\n", library.soname);
        std::printf("# loading the libraries: %s\n", load.reason.c_str());
    }
    bool failed = false;
    for (size_t n = 0; n < chosen.size(); ++n) {
        const conform_check &check = *chosen[n];
        conform_verdict verdict;
        if (loaded || check.name == "exports")
            verdict = run_check(check, libdir);
        else
            verdict.skip("the libraries or their entries cannot be loaded (see exports)");
        std::string name(check.name);
        switch (verdict.result) {
        case conform_verdict::kind::ok:
            std::printf("ok %zu - %s\n", n + 1, name.c_str());
            break;
        case conform_verdict::kind::not_ok:
            failed = true;
            std::printf("not ok %zu - %s\n", n + 1, name.c_str());
            break;
        case conform_verdict::kind::skip:
            std::printf("ok %zu - %s # SKIP %s\n", n + 1, name.c_str(), verdict.reason.c_str());
            break;
        }
        for (const auto &note : verdict.notes)
            std::printf("# %s\n", note.c_str());
    }
    // Without every entry nothing could be checked: a failure, whichever checks were chosen.
    if (!loaded)
        failed = true;
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        return 1;
    return failed ? 1 : 0;
}
