// qvratio: times two commands run alternately, many times, and prints the median wall time of each
// and the median of the per-pair ratios (first / second).
//
//   qvratio [--runs N] [--warmup N] [--env NAME=VALUE]... -- COMMAND [ARGS] -- COMMAND [ARGS]
//
// Each run is posix_spawn and waitpid, standard output to /dev/null. Alternating the two commands
// lets both see the same machine load, so the ratio holds on a busy machine where the times do not.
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
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

struct command {
    std::vector<std::string> words;
    std::vector<char *> argv;
};

int usage(const char *why) {
    std::fprintf(stderr, "qvratio: %s\n", why);
    std::fprintf(stderr, "usage: qvratio [--runs N] [--warmup N] [--env NAME=VALUE]... -- COMMAND "
                         "[ARGS] -- COMMAND [ARGS]\n");
    return 2;
}

// Wall time of one run in microseconds; negative when the command could not run to its end.
double time_run(command &cmd, char **envp, const posix_spawn_file_actions_t *actions) {
    auto start = std::chrono::steady_clock::now();
    pid_t pid;
    int failed = posix_spawnp(&pid, cmd.argv[0], actions, nullptr, cmd.argv.data(), envp);
    if (failed != 0) {
        std::fprintf(stderr, "qvratio: %s: %s\n", cmd.argv[0], std::strerror(failed));
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    auto end = std::chrono::steady_clock::now();
    if (WIFSIGNALED(status)) {
        std::fprintf(stderr, "qvratio: %s: killed by signal %d\n", cmd.argv[0], WTERMSIG(status));
        return -1;
    }
    return std::chrono::duration<double, std::micro>(end - start).count();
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
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        std::string arg = argv[i];
        if ((arg == "--runs" || arg == "--warmup" || arg == "--env") && i + 1 < argc) {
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
        for (++i; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
            cmd.words.push_back(argv[i]);
        if (cmd.words.empty())
            return usage("an empty command");
        for (auto &word : cmd.words)
            cmd.argv.push_back(word.data());
        cmd.argv.push_back(nullptr);
    }
    if (i < argc)
        return usage("more than two commands");

    std::vector<std::string> environment;
    for (char **e = environ; *e; ++e) {
        std::string entry = *e;
        if (!env.count(entry.substr(0, entry.find('='))))
            environment.push_back(entry);
    }
    for (const auto &[name, value] : env)
        environment.push_back(std::string(name).append("=").append(value));
    std::vector<char *> envp;
    envp.reserve(environment.size() + 1);
    for (auto &entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);

    std::vector<double> times[2], ratios;
    for (long run = 0; run < warmup + runs; ++run) {
        double first = time_run(commands[0], envp.data(), &actions);
        double second = time_run(commands[1], envp.data(), &actions);
        if (first < 0 || second < 0)
            return 1;
        if (run < warmup)
            continue;
        times[0].push_back(first);
        times[1].push_back(second);
        ratios.push_back(first / second);
    }
    posix_spawn_file_actions_destroy(&actions);
    for (int c = 0; c < 2; ++c)
        std::printf("median %10.1f us  %s\n", median(times[c]), joined(commands[c]).c_str());
    std::printf("median ratio %.3f (%ld runs each)\n", median(ratios), runs);
    return 0;
}
