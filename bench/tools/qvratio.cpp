// qvratio: times two commands run alternately, many times, and prints the median wall time of each
// and the median of the per-pair ratios (first / second).
//
//   qvratio [--runs N] [--warmup N] [--peak] [--env NAME=VALUE]... -- [NAME=VALUE]... COMMAND
//           [ARGS] -- [NAME=VALUE]... COMMAND [ARGS]
//
// --env sets a variable for both commands; NAME=VALUE words before a command set it for that one
// alone, without a wrapper program that would add an exec to its time. --peak also prints the
// median peak memory of each command, the child's ru_maxrss; that is never below what this program
// itself held when it started the child, since the kernel carries the memory high-water mark of
// the process that execs over to the program it runs. Each run is posix_spawn and wait4, standard
// output to /dev/null. Alternating the two commands lets both see the same machine load, so the
// ratio holds on a busy machine where the times do not. A command that cannot be loaded (exit
// status 127), is killed by a signal or ends with another exit status than its first run spoils
// the figure: nothing is printed and the exit status is 1.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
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
    std::fprintf(stderr, "usage: qvratio [--runs N] [--warmup N] [--peak] [--env NAME=VALUE]... "
                         "-- [NAME=VALUE]... COMMAND [ARGS] -- [NAME=VALUE]... COMMAND [ARGS]\n");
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

} // namespace

int main(int argc, char **argv) {
    long runs = 500;
    long warmup = 20;
    std::map<std::string, std::string> env;
    bool peak = false;
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        std::string arg = argv[i];
        if (arg == "--peak") {
            peak = true;
        } else if ((arg == "--runs" || arg == "--warmup" || arg == "--env") && i + 1 < argc) {
            std::string value = argv[++i];
            if (arg == "--env") {
                auto eq = value.find('=');
                if (eq == std::string::npos || eq == 0)
                    return usage("--env takes NAME=VALUE");
                env[value.substr(0, eq)] = value.substr(eq + 1);
                continue;
            }
            char *end = nullptr;
            long number = std::strtol(value.c_str(), &end, 10);
            if (*end != '\0' || number < (arg == "--runs" ? 1 : 0))
                return usage("--runs and --warmup take a whole number");
            (arg == "--runs" ? runs : warmup) = number;
        } else {
            return usage(("unknown option " + arg).c_str());
        }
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
    std::vector<double> times[2], peaks[2], ratios;
    int first_status[2] = {-1, -1};
    for (long run = 0; run < warmup + runs; ++run) {
        run_result results[2] = {time_run(commands[0], &actions), time_run(commands[1], &actions)};
        for (int c = 0; c < 2; ++c) {
            if (results[c].microseconds < 0)
                return 1;
            if (first_status[c] < 0)
                first_status[c] = results[c].status;
            if (results[c].status != first_status[c]) {
                std::fprintf(stderr, "qvratio: %s: exit status %d, the first run's was %d\n",
                             commands[c].argv[0], results[c].status, first_status[c]);
                return 1;
            }
        }
        const run_result &first = results[0], &second = results[1];
        if (run < warmup)
            continue;
        times[0].push_back(first.microseconds);
        times[1].push_back(second.microseconds);
        peaks[0].push_back(static_cast<double>(first.peak_kib));
        peaks[1].push_back(static_cast<double>(second.peak_kib));
        ratios.push_back(first.microseconds / second.microseconds);
    }
    posix_spawn_file_actions_destroy(&actions);
    for (int c = 0; c < 2; ++c)
        std::printf("median %10.1f us  %s\n", median(times[c]), joined(commands[c]).c_str());
    for (int c = 0; peak && c < 2; ++c)
        std::printf("peak %10.0f KiB  %s\n", median(peaks[c]), joined(commands[c]).c_str());
    std::printf("median ratio %.3f (%ld runs each)\n", median(ratios), runs);
    return 0;
}
