// Times a loggrab dump of a large console against its bounds: tmux capturing the same lines from a
// pane's history, with every process free to run on any processor; and, with the console and
// loggrab pinned to one processor, three bare futex round trips between two processes per console
// line (the three requests a line costs), the floor of a channel whose sides sleep while they
// wait (futex_round_trips).
//
//   loggrab_bench [--lines N] [--runs R] [--pin CPU]
//
// Sets up a private desktop and subsystem directory in a temporary folder and starts MSGVIEW.EXE
// over N console lines (100000). Free to run anywhere, it starts a private tmux server whose pane
// holds the same lines (when tmux is on PATH) and alternates R times (7) a whole loggrab run and a
// `tmux capture-pane -p -J -S -`. With --pin, the console, loggrab and the futex round trips run
// on processor CPU alone, and R times a whole loggrab run alternates with 3N round trips. It
// prints the median and the slowest dump, the slowest over the median, and the median ratios.
#include <algorithm>
#include <chrono>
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

} // namespace

int main(int argc, char **argv) {
    long lines = 100000;
    int runs = 7;
    int pin = -1;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--lines") == 0)
            lines = atol(argv[i + 1]);
        else if (strcmp(argv[i], "--runs") == 0)
            runs = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--pin") == 0)
            pin = atoi(argv[i + 1]);
    }
    if (lines < 2 || runs < 1 || pin < -1 || pin >= CPU_SETSIZE) {
        fprintf(stderr, "usage: loggrab_bench [--lines N] [--runs R] [--pin CPU]\n");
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
    if (started && pin >= 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(pin, &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0) {
            fprintf(stderr, "loggrab_bench: cannot pin to processor %d\n", pin);
            started = false;
        }
    }
    if (started && (console = spawn({bin + "/MSGVIEW.EXE", "."})) > 0) {
        // The console shows every line once a dump writes the last one's text.
        std::string last = " message " + std::to_string(lines - 1) + " of the console ";
        bool ready = false;
        for (int tries = 0; tries < 600 && !ready; ++tries) {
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
        if (ready && pin < 0 && has_program("tmux")) {
            pane = start_tmux(work, qvpath / "console.txt", lines);
            if (!pane.ready)
                fprintf(stderr, "loggrab_bench: the tmux pane did not fill; measured without\n");
        }
        std::string trips = std::to_string(3 * lines);
        std::vector<double> dumps, bounds, ratios;
        for (int i = 0; ready && i < runs; ++i) {
            double dump = timed_run({loggrab});
            double bound = -1;
            if (pin >= 0)
                bound = timed_run({round_trips, trips});
            else if (pane.ready)
                bound = timed_run(pane.command({"capture-pane", "-p", "-J", "-S", "-"}));
            if (dump <= 0 || (bound <= 0 && (pin >= 0 || pane.ready)))
                break;
            dumps.push_back(dump);
            if (bound > 0) {
                bounds.push_back(bound);
                ratios.push_back(dump / bound);
            }
        }
        if (ready && static_cast<int>(dumps.size()) == runs) {
            double slowest = *std::max_element(dumps.begin(), dumps.end());
            if (pin >= 0)
                printf("lines %ld, runs %d, pinned to processor %d\n", lines, runs, pin);
            else
                printf("lines %ld, runs %d, free to run anywhere\n", lines, runs);
            printf("loggrab dump median %.3f s, slowest %.3f s\n", median(dumps), slowest);
            printf("slowest dump / median %.2f\n", slowest / median(dumps));
            if (pin >= 0) {
                printf("%s futex round trips median %.3f s\n", trips.c_str(), median(bounds));
                printf("median ratio to the futex round trips %.2f\n", median(ratios));
            } else if (pane.ready) {
                printf("tmux capture-pane median %.3f s\n", median(bounds));
                printf("median ratio to tmux %.2f\n", median(ratios));
            }
            result = 0;
        }
        if (!pane.socket.empty())
            run(pane.command({"kill-server"}));
    }
    if (result != 0)
        fprintf(stderr, "loggrab_bench: the dump could not be measured\n");
    if (console > 0) {
        kill(console, SIGTERM);
        waitpid(console, nullptr, 0);
    }
    run({bin + "/qvdesk", "stop"});
    fs::remove_all(work);
    return result;
}
