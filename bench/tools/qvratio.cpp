// qvratio: times two commands run in turn, many times, and prints the median wall time of each,
// how far the second command strays from itself, and the median of the per-round ratios (first /
// second).
//
//   qvratio [--runs N] [--warmup N] [--peak] [--cpus LIST] [--tolerance X] [--tries N]
//           [--env NAME=VALUE]... -- [NAME=VALUE]... COMMAND [ARGS] -- [NAME=VALUE]... COMMAND
//           [ARGS]
//
// --env sets a variable for both commands; NAME=VALUE words before a command set it for that one
// alone, without a wrapper program that would add an exec to its time. --peak also prints the
// median peak memory of each command, the child's ru_maxrss; that is never below what this program
// itself held when it started the child, since the kernel carries the memory high-water mark of
// the process that execs over to the program it runs. Each run is posix_spawn and wait4, standard
// output to /dev/null.
//
// Each round runs the first command, the second, and the second again as its own check, in an
// order that goes through all six orders of three in turn: each command runs before and after
// each other equally often, so whatever the one before leaves behind (a warm cache, a processor
// woken up, a scheduler's choice) falls on both sides alike. --cpus pins this program, and so
// every command it starts, to the processors in LIST (as "13" or "13,14" or "12-14"), the same
// set for both sides. The median of the check's ratios to the second command is the self ratio:
// a call whose self ratio is off 1.00 by more than the tolerance (0.02) holds a bias its figure
// would carry, and is refused and made again, at most --tries times (5) in all; when no call holds,
// nothing is printed and the exit status is 3. Each refused call is told on standard error.
//
// A command that cannot be loaded (exit status 127), is killed by a signal or ends with another
// exit status than its first run spoils the figure: nothing is printed and the exit status is 1.
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

struct command {
    std::vector<std::string> words;
    std::vector<std::string> assignments; // NAME=VALUE for this command alone
    std::vector<char *> argv;
    std::vector<std::string> environment;
    std::vector<char *> envp;
};

struct run_result {
    double microseconds; // negative when the command could not run to its end
    long peak_kib;
    int status; // the exit status
};

// The environment of this process with the shared and then the command's own settings applied.
void build_environment(command &cmd, const std::map<std::string, std::string> &shared) {
    std::map<std::string, std::string> settings = shared;
    for (const auto &assignment : cmd.assignments) {
        auto eq = assignment.find('=');
        settings[assignment.substr(0, eq)] = assignment.substr(eq + 1);
    }
    for (char **e = environ; *e; ++e) {
        std::string entry = *e;
        if (!settings.count(entry.substr(0, entry.find('='))))
            cmd.environment.push_back(entry);
    }
    for (const auto &[name, value] : settings)
        cmd.environment.push_back(std::string(name).append("=").append(value));
    for (auto &entry : cmd.environment)
        cmd.envp.push_back(entry.data());
    cmd.envp.push_back(nullptr);
}

int usage(const char *why) {
    std::fprintf(stderr, "qvratio: %s\n", why);
    std::fprintf(stderr, "usage: qvratio [--runs N] [--warmup N] [--peak] [--cpus LIST] "
                         "[--tolerance X] [--tries N] [--env NAME=VALUE]... -- [NAME=VALUE]... "
                         "COMMAND [ARGS] -- [NAME=VALUE]... COMMAND [ARGS]\n");
    return 2;
}

run_result time_run(command &cmd, const posix_spawn_file_actions_t *actions) {
    auto start = std::chrono::steady_clock::now();
    pid_t pid;
    int failed =
        posix_spawnp(&pid, cmd.argv[0], actions, nullptr, cmd.argv.data(), cmd.envp.data());
    if (failed != 0) {
        std::fprintf(stderr, "qvratio: %s: %s\n", cmd.argv[0], std::strerror(failed));
        return {-1, 0, 0};
    }
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    auto end = std::chrono::steady_clock::now();
    if (WIFSIGNALED(status)) {
        std::fprintf(stderr, "qvratio: %s: killed by signal %d\n", cmd.argv[0], WTERMSIG(status));
        return {-1, 0, 0};
    }
    // 127: the program was started but could not be loaded (a library not found, for one).
    if (WEXITSTATUS(status) == 127) {
        std::fprintf(stderr, "qvratio: %s: could not be loaded (exit status 127)\n", cmd.argv[0]);
        return {-1, 0, 0};
    }
    return {std::chrono::duration<double, std::micro>(end - start).count(), usage.ru_maxrss,
            WEXITSTATUS(status)};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string joined(const command &cmd) {
    std::string text;
    for (const auto &word : cmd.words)
        text += (text.empty() ? "" : " ") + word;
    return text;
}

// Processors as "13", "13,14" or "12-14"; false for anything else or a processor beyond the set.
bool parse_cpus(const std::string &list, cpu_set_t &set) {
    CPU_ZERO(&set);
    size_t at = 0;
    while (at <= list.size()) {
        size_t comma = list.find(',', at);
        std::string item = list.substr(at, comma == std::string::npos ? comma : comma - at);
        char *end = nullptr;
        long first = std::strtol(item.c_str(), &end, 10);
        long last = first;
        if (end == item.c_str())
            return false;
        if (*end == '-') {
            const char *rest = end + 1;
            last = std::strtol(rest, &end, 10);
            if (end == rest)
                return false;
        }
        if (*end != '\0' || first < 0 || last < first || last >= CPU_SETSIZE)
            return false;
        for (long cpu = first; cpu <= last; ++cpu)
            CPU_SET(static_cast<int>(cpu), &set);
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }
    return true;
}

// The six orders of the first command (0), the second (1) and the second's check (2).
constexpr int orders[6][3] = {{0, 1, 2}, {1, 2, 0}, {2, 0, 1}, {0, 2, 1}, {2, 1, 0}, {1, 0, 2}};

struct figure {
    std::array<std::vector<double>, 2> times, peaks;
    std::vector<double> ratios, self_ratios;
};

// One call: warmup and then runs rounds. Returns false when a run spoilt it.
bool time_call(command (&commands)[2], long warmup, long runs,
               const posix_spawn_file_actions_t *actions, int (&first_status)[2], figure &out) {
    out = {};
    for (long round = 0; round < warmup + runs; ++round) {
        run_result results[3];
        for (int slot : orders[round % 6]) {
            int c = slot == 2 ? 1 : slot;
            results[slot] = time_run(commands[c], actions);
            if (results[slot].microseconds < 0)
                return false;
            if (first_status[c] < 0)
                first_status[c] = results[slot].status;
            if (results[slot].status != first_status[c]) {
                std::fprintf(stderr, "qvratio: %s: exit status %d, the first run's was %d\n",
                             commands[c].argv[0], results[slot].status, first_status[c]);
                return false;
            }
        }
        if (round < warmup)
            continue;
        for (int c = 0; c < 2; ++c) {
            out.times[c].push_back(results[c].microseconds);
            out.peaks[c].push_back(static_cast<double>(results[c].peak_kib));
        }
        out.ratios.push_back(results[0].microseconds / results[1].microseconds);
        out.self_ratios.push_back(results[2].microseconds / results[1].microseconds);
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    long runs = 500;
    long warmup = 20;
    long tries = 5;
    double tolerance = 0.02;
    std::map<std::string, std::string> env;
    bool peak = false;
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        std::string arg = argv[i];
        if (arg == "--peak") {
            peak = true;
            continue;
        }
        if (i + 1 >= argc)
            return usage(("unknown option " + arg).c_str());
        std::string value = argv[i + 1];
        char *end = nullptr;
        if (arg == "--env") {
            auto eq = value.find('=');
            if (eq == std::string::npos || eq == 0)
                return usage("--env takes NAME=VALUE");
            env[value.substr(0, eq)] = value.substr(eq + 1);
        } else if (arg == "--cpus") {
            cpu_set_t set;
            if (!parse_cpus(value, set))
                return usage("--cpus takes processors as 13, 13,14 or 12-14");
            if (sched_setaffinity(0, sizeof set, &set) != 0) {
                std::fprintf(stderr, "qvratio: cannot run on processors %s: %s\n", value.c_str(),
                             std::strerror(errno));
                return 2;
            }
        } else if (arg == "--tolerance") {
            tolerance = std::strtod(value.c_str(), &end);
            if (end == value.c_str() || *end != '\0' || !(tolerance >= 0))
                return usage("--tolerance takes a number from 0 up");
        } else if (arg == "--runs" || arg == "--warmup" || arg == "--tries") {
            long number = std::strtol(value.c_str(), &end, 10);
            if (end == value.c_str() || *end != '\0' || number < (arg == "--warmup" ? 0 : 1))
                return usage("--runs, --warmup and --tries take a whole number");
            (arg == "--runs" ? runs : arg == "--warmup" ? warmup : tries) = number;
        } else {
            return usage(("unknown option " + arg).c_str());
        }
        ++i;
    }
    command commands[2];
    for (auto &cmd : commands) {
        if (i >= argc || std::strcmp(argv[i], "--") != 0)
            return usage("two commands, each after --");
        for (++i; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
            std::string word = argv[i];
            size_t eq = word.find('=');
            if (cmd.words.empty() && eq != std::string::npos && eq > 0)
                cmd.assignments.push_back(word);
            else
                cmd.words.push_back(word);
        }
        if (cmd.words.empty())
            return usage("an empty command");
        for (auto &word : cmd.words)
            cmd.argv.push_back(word.data());
        cmd.argv.push_back(nullptr);
    }
    if (i < argc)
        return usage("more than two commands");

    for (auto &cmd : commands)
        build_environment(cmd, env);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);

    // A run that ended otherwise than the first one did is a different run, and a figure made of
    // both would be of neither: a failing run is usually much faster than a working one.
    int first_status[2] = {-1, -1};
    figure timed;
    double self_ratio = 0;
    long refused = 0;
    for (;;) {
        if (!time_call(commands, warmup, runs, &actions, first_status, timed))
            return 1;
        self_ratio = median(timed.self_ratios);
        if (std::fabs(self_ratio - 1) <= tolerance)
            break;
        ++refused;
        std::fprintf(stderr,
                     "qvratio: refused call %ld of %ld: the second command against itself gave "
                     "%.3f, off 1.00 by more than %.3f\n",
                     refused, tries, self_ratio, tolerance);
        if (refused == tries)
            return 3;
    }
    posix_spawn_file_actions_destroy(&actions);
    for (int c = 0; c < 2; ++c)
        std::printf("median %10.1f us  %s\n", median(timed.times[c]), joined(commands[c]).c_str());
    for (int c = 0; peak && c < 2; ++c)
        std::printf("peak %10.0f KiB  %s\n", median(timed.peaks[c]), joined(commands[c]).c_str());
    std::printf("self ratio %.3f (%ld refused)\n", self_ratio, refused);
    std::printf("median ratio %.3f (%ld runs each)\n", median(timed.ratios), runs);
    return 0;
}
