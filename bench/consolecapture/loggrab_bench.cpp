// Times a loggrab dump of a large console against its bound: three plain Unix-socket round
// trips between two processes per console line, the three requests a line costs.
//
//   loggrab_bench [--lines N] [--runs R]
//
// Sets up a private desktop and subsystem directory in a temporary folder, starts MSGVIEW.EXE
// over N console lines (100000), then alternates R times (5) a whole loggrab run and 3N round
// trips, and prints the median of each and the median ratio.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

// The products' bin/ beside the folder this benchmark is built in.
fs::path bin_dir() {
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin";
}

pid_t spawn(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    argv.reserve(args.size() + 1);
    for (const auto &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int run(const std::vector<std::string> &args) {
    pid_t pid = spawn(args);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Round trips of a 16-byte request and its 16-byte reply over a socket pair to a child.
double round_trips_seconds(long count) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        return -1;
    char message[16] = {};
    pid_t child = fork();
    if (child == 0) {
        close(pair[0]);
        while (read(pair[1], message, sizeof message) == sizeof message)
            if (write(pair[1], message, sizeof message) != sizeof message)
                break;
        _exit(0);
    }
    close(pair[1]);
    auto start = clock_type::now();
    for (long i = 0; i < count; ++i) {
        if (write(pair[0], message, sizeof message) != sizeof message ||
            read(pair[0], message, sizeof message) != sizeof message)
            break;
    }
    std::chrono::duration<double> took = clock_type::now() - start;
    close(pair[0]);
    waitpid(child, nullptr, 0);
    return took.count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

int main(int argc, char **argv) {
    long lines = 100000;
    int runs = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--lines") == 0)
            lines = atol(argv[i + 1]);
        else if (strcmp(argv[i], "--runs") == 0)
            runs = atoi(argv[i + 1]);
    }
    if (lines < 2 || runs < 1) {
        fprintf(stderr, "usage: loggrab_bench [--lines N] [--runs R]\n");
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
    int result = 1;
    pid_t console = -1;
    if (run({bin + "/qvdesk", "start"}) == 0 &&
        (console = spawn({bin + "/MSGVIEW.EXE", "."})) > 0) {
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
        if (ready) {
            std::vector<double> dumps, bounds, ratios;
            for (int i = 0; i < runs; ++i) {
                auto start = clock_type::now();
                int status = run({loggrab});
                std::chrono::duration<double> took = clock_type::now() - start;
                double bound = round_trips_seconds(3 * lines);
                if (status != 0 || bound <= 0)
                    break;
                dumps.push_back(took.count());
                bounds.push_back(bound);
                ratios.push_back(took.count() / bound);
            }
            if (static_cast<int>(ratios.size()) == runs) {
                printf("lines %ld, runs %d\n", lines, runs);
                printf("loggrab dump       median %.3f s\n", median(dumps));
                printf("3 round trips/line median %.3f s\n", median(bounds));
                printf("median ratio       %.2f\n", median(ratios));
                result = 0;
            }
        }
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
