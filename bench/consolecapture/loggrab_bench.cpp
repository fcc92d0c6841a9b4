// Times a loggrab dump of a large console against its bounds: tmux capturing the same lines from a
// pane's history, with every process free to run on the processors this benchmark may use; and,
// with the console and loggrab pinned to one processor, three bare futex round trips between two
// processes per console line (the three requests a line costs), the floor of a channel whose
// sides sleep while they wait (futex_round_trips). With --pairs it times the dump with the console
// on one processor and loggrab on another, for every ordered pair of the processors it may use.
//
//   loggrab_bench [--lines N] [--runs R] [--pin CPU | --pairs] [--tolerance X] [--tries N]
//
// Sets up a private desktop and subsystem directory in a temporary folder and starts MSGVIEW.EXE
// over N console lines (100000). Free, it starts a private tmux server whose pane holds the same
// lines (when tmux is on PATH); each of R rounds (7) times a whole loggrab run, a
// `tmux capture-pane -p -J -S -` and the capture again, in an order that turns from round to
// round, so that each sees what the one before leaves behind alike. With --pin, the console,
// loggrab and the futex round trips run on processor CPU alone, and 3N round trips take tmux's
// place. With --pairs a round times one dump on each pair and the first pair's again. The
// reference timed twice is the call's check of itself: a call whose self ratio (the median of the
// second timing over the first) is off 1.00 by more than the tolerance (0.02) is refused and made
// again, at most --tries times (5) in all, and exits 3 when none holds. It prints the median and
// the slowest dump, the slowest over the median, the self ratio and the median ratios; with
// --pairs, each pair's median dump and the slowest pair's median over the fastest's.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

// The folder this benchmark is built in, with the futex round trips beside it.
fs::path own_dir() {
    return fs::read_symlink("/proc/self/exe").parent_path();
}

// The products' bin/ beside it.
fs::path bin_dir() {
    return own_dir().parent_path() / "bin";
}

pid_t spawn(const std::vector<std::string> &args, const char *output = "/dev/null") {
    std::vector<char *> argv;
    argv.reserve(args.size() + 1);
    for (const auto &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int run(const std::vector<std::string> &args, const char *output = "/dev/null") {
    pid_t pid = spawn(args, output);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Seconds a whole run of a command takes; negative when it fails.
double timed_run(const std::vector<std::string> &args) {
    auto start = clock_type::now();
    int status = run(args);
    std::chrono::duration<double> took = clock_type::now() - start;
    return status == 0 ? took.count() : -1;
}

// A tmux server of its own whose one pane has printed the console's lines into its history.
struct tmux_pane {
    std::string socket;
    bool ready = false;

    std::vector<std::string> command(std::initializer_list<std::string> words) const {
        std::vector<std::string> all{"tmux", "-S", socket};
        all.insert(all.end(), words);
        return all;
    }
};

bool has_program(const char *name) {
    const char *path = getenv("PATH");
    for (std::string_view rest = path ? path : ""; !rest.empty();) {
        size_t colon = rest.find(':');
        std::string folder(rest.substr(0, colon));
        rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
        if (!folder.empty() && access((folder + "/" + name).c_str(), X_OK) == 0)
            return true;
    }
    return false;
}

std::string file_text(const fs::path &file) {
    std::ifstream stream(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(stream)), {});
}

// The pane prints the lines and then waits, ten minutes at most, so that a server left behind ends
// by itself; its history holds every line it scrolled out.
tmux_pane start_tmux(const fs::path &work, const fs::path &lines_file, long lines) {
    tmux_pane pane{(work / "tmux.sock").string()};
    fs::path config = work / "tmux.conf";
    std::ofstream(config) << "set -g history-limit " << lines + 1000 << "\n";
    if (run(pane.command({"-f", config.string(), "new-session", "-d", "-x", "200", "-y", "50",
                          "cat '" + lines_file.string() + "'; exec sleep 600"})) != 0)
        return pane;
    fs::path captured = work / "captured.txt";
    std::string last = " message " + std::to_string(lines - 1) + " of the console\n";
    for (int tries = 0; tries < 600 && !pane.ready; ++tries) {
        if (run(pane.command({"capture-pane", "-p", "-J", "-S", "-"}), captured.c_str()) == 0) {
            std::string text = file_text(captured);
            pane.ready = text.find(last) != std::string::npos;
        }
        if (!pane.ready)
            usleep(100000);
    }
    return pane;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

bool pin_to(pid_t pid, int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return sched_setaffinity(pid, sizeof one, &one) == 0;
}

// Every thread of a running process onto one processor.
bool pin_process(pid_t pid, int cpu) {
    std::error_code error;
    bool pinned = false;
    for (const auto &task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error))
        pinned =
            pin_to(static_cast<pid_t>(std::stol(task.path().filename().string())), cpu) || pinned;
    return pinned;
}

// One timed thing of a round: a command, and for a pair the processors its console and loggrab
// run on.
struct slot {
    std::vector<std::string> command;
    int console_cpu = -1;
    int own_cpu = -1;
};

struct call_times {
    std::vector<std::vector<double>> seconds; // one list per slot
    std::vector<double> self_ratios;          // the reference again over the reference, per round
};

// Times runs rounds of every slot and, once more, slot check; false when a run failed.
bool time_rounds(const std::vector<slot> &slots, size_t check, int runs, pid_t console,
                 const cpu_set_t &allowed, call_times &out) {
    out = {std::vector<std::vector<double>>(slots.size()), {}};
    size_t count = slots.size() + 1;
    for (int round = 0; round < runs; ++round) {
        std::vector<double> took(count, -1);
        for (size_t step = 0; step < count; ++step) {
            // Turned by one place each round and reversed every other cycle of turns.
            size_t place = (step + static_cast<size_t>(round)) % count;
            if ((static_cast<size_t>(round) / count) % 2 == 1)
                place = count - 1 - place;
            const slot &timed = slots[place == slots.size() ? check : place];
            if (timed.console_cpu >= 0 &&
                !(pin_process(console, timed.console_cpu) && pin_to(0, timed.own_cpu)))
                return false;
            took[place] = timed_run(timed.command);
            if (timed.console_cpu >= 0)
                sched_setaffinity(0, sizeof allowed, &allowed);
            if (took[place] <= 0)
                return false;
        }
        for (size_t i = 0; i < slots.size(); ++i)
            out.seconds[i].push_back(took[i]);
        out.self_ratios.push_back(took[slots.size()] / took[check]);
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    long lines = 100000;
    int runs = 7;
    int pin = -1;
    int tries = 5;
    double tolerance = 0.02;
    bool pairs = false;
    bool bad = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view option = argv[i];
        if (option == "--pairs") {
            pairs = true;
            continue;
        }
        const char *value = i + 1 < argc ? argv[++i] : nullptr;
        if (value && option == "--lines")
            lines = atol(value);
        else if (value && option == "--runs")
            runs = atoi(value);
        else if (value && option == "--pin")
            pin = atoi(value);
        else if (value && option == "--tries")
            tries = atoi(value);
        else if (value && option == "--tolerance")
            tolerance = atof(value);
        else
            bad = true;
    }
    cpu_set_t allowed;
    sched_getaffinity(0, sizeof allowed, &allowed);
    std::vector<int> processors;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed))
            processors.push_back(cpu);
    if (bad || lines < 2 || runs < 1 || tries < 1 || !(tolerance >= 0) || pin < -1 ||
        pin >= CPU_SETSIZE || (pairs && (pin >= 0 || processors.size() < 2))) {
        fprintf(stderr, "usage: loggrab_bench [--lines N] [--runs R] [--pin CPU | --pairs] "
                        "[--tolerance X] [--tries N]; --pairs needs two processors or more\n");
        return 2;
    }

    char pattern[] = "/tmp/qvbench.XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    fs::path work = pattern, qvpath = work / "quorvex";
    fs::create_directories(qvpath);
    setenv("QVPATH", qvpath.c_str(), 1);
    setenv("QVDESKTOP", (work / "desk.sock").c_str(), 1);
    std::ofstream(qvpath / "MSGCON.TXT", std::ios::binary) << "Message Console\r\n";
    {
        std::ofstream console(qvpath / "console.txt", std::ios::binary);
        for (long i = 0; i < lines; ++i)
            console << "QV" << 1000 + i % 9000 << "I message " << i << " of the console\n";
    }
    std::string bin = bin_dir();
    std::string loggrab = bin + "/loggrab";
    std::string round_trips = own_dir() / "futex_round_trips";
    int result = 1;
    pid_t console = -1;
    bool started = run({bin + "/qvdesk", "start"}) == 0;
    // The desktop's server stays free; what is started from here on runs where this does.
    if (started && pin >= 0 && !pin_to(0, pin)) {
        fprintf(stderr, "loggrab_bench: cannot pin to processor %d\n", pin);
        started = false;
    }
    if (started && (console = spawn({bin + "/MSGVIEW.EXE", "."})) > 0) {
        // The console shows every line once a dump writes the last one's text.
        std::string last = " message " + std::to_string(lines - 1) + " of the console ";
        bool ready = false;
        for (int tries_left = 600; tries_left > 0 && !ready; --tries_left) {
            if (run({loggrab}) == 0) {
                std::ifstream log(qvpath / "MSGLOG.TXT", std::ios::binary);
                std::string text((std::istreambuf_iterator<char>(log)), {});
                ready = text.size() >= last.size() &&
                        text.compare(text.size() - last.size(), last.size(), last) == 0;
            }
            if (!ready)
                usleep(100000);
        }
        tmux_pane pane;
        if (ready && pin < 0 && !pairs && has_program("tmux")) {
            pane = start_tmux(work, qvpath / "console.txt", lines);
            if (!pane.ready)
                fprintf(stderr, "loggrab_bench: the tmux pane did not fill; measured without\n");
        }
        std::string trips = std::to_string(3 * lines);
        // The slots of a round: the dump first, then its bound (checked against itself), or
        // one dump for each pair (the first pair checked against itself).
        std::vector<slot> slots;
        if (pairs) {
            for (int console_cpu : processors)
                for (int own_cpu : processors)
                    if (console_cpu != own_cpu)
                        slots.push_back({{loggrab}, console_cpu, own_cpu});
        } else {
            slots.push_back({{loggrab}});
            if (pin >= 0)
                slots.push_back({{round_trips, trips}});
            else if (pane.ready)
                slots.push_back({pane.command({"capture-pane", "-p", "-J", "-S", "-"})});
        }
        size_t check = slots.size() > 1 && !pairs ? 1 : 0;
        call_times times;
        double self_ratio = 1;
        int refused = 0;
        bool measured = false;
        while (ready && refused < tries) {
            if (!time_rounds(slots, check, runs, console, allowed, times))
                break;
            self_ratio = median(times.self_ratios);
            if (std::fabs(self_ratio - 1) <= tolerance) {
                measured = true;
                break;
            }
            ++refused;
            fprintf(stderr,
                    "loggrab_bench: refused call %d of %d: the reference against itself gave "
                    "%.3f, off 1.00 by more than %.3f\n",
                    refused, tries, self_ratio, tolerance);
        }
        if (measured && pairs) {
            printf("lines %ld, runs %d, the console and loggrab on each pair of processors\n",
                   lines, runs);
            std::vector<double> medians;
            for (size_t i = 0; i < slots.size(); ++i) {
                medians.push_back(median(times.seconds[i]));
                printf("console on %d, loggrab on %d: dump median %.3f s\n", slots[i].console_cpu,
                       slots[i].own_cpu, medians.back());
            }
            printf("self ratio %.3f (%d refused)\n", self_ratio, refused);
            printf("slowest pair / fastest pair %.2f\n",
                   *std::max_element(medians.begin(), medians.end()) /
                       *std::min_element(medians.begin(), medians.end()));
            result = 0;
        } else if (measured) {
            const std::vector<double> &dumps = times.seconds[0];
            double slowest = *std::max_element(dumps.begin(), dumps.end());
            if (pin >= 0)
                printf("lines %ld, runs %d, pinned to processor %d\n", lines, runs, pin);
            else
                printf("lines %ld, runs %d, free to run on the processors given\n", lines, runs);
            printf("loggrab dump median %.3f s, slowest %.3f s\n", median(dumps), slowest);
            printf("slowest dump / median %.2f\n", slowest / median(dumps));
            if (slots.size() > 1) {
                std::vector<double> ratios;
                ratios.reserve(dumps.size());
                for (int i = 0; i < runs; ++i)
                    ratios.push_back(dumps[i] / times.seconds[1][i]);
                printf("self ratio %.3f (%d refused)\n", self_ratio, refused);
                if (pin >= 0) {
                    printf("%s futex round trips median %.3f s\n", trips.c_str(),
                           median(times.seconds[1]));
                    printf("median ratio to the futex round trips %.2f\n", median(ratios));
                } else {
                    printf("tmux capture-pane median %.3f s\n", median(times.seconds[1]));
                    printf("median ratio to tmux %.2f\n", median(ratios));
                }
            }
            result = 0;
        }
        if (ready && refused == tries)
            result = 3;
        if (!pane.socket.empty())
            run(pane.command({"kill-server"}));
    }
    if (result == 1)
        fprintf(stderr, "loggrab_bench: the dump could not be measured\n");
    if (console > 0) {
        kill(console, SIGTERM);
        waitpid(console, nullptr, 0);
    }
    run({bin + "/qvdesk", "stop"});
    fs::remove_all(work);
    return result;
}
