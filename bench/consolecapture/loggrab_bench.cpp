// Times a loggrab dump of a large console against its bounds: three round trips between two
// processes per console line (the three requests a line costs), with messages of the size of the
// desktop's requests and replies, on the kind of socket its channels are and on a bare
// shared-memory ring, the floor of its channels now that requests go through rings; and, when tmux
// is on PATH, against tmux capturing the same lines from a pane's history.
//
//   loggrab_bench [--lines N] [--runs R]
//
// Sets up a private desktop and subsystem directory in a temporary folder, starts MSGVIEW.EXE
// over N console lines (100000) and a private tmux server whose pane holds the same lines, then
// alternates R times (5) a whole loggrab run, 3N round trips on each and a `tmux capture-pane -p -J
// -S -`, and prints the median of each and the median ratios.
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
#include <string_view>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bench/desktop/ring_channel.h"
#include "desktop/wire/protocol.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

// The products' bin/ beside the folder this benchmark is built in.
fs::path bin_dir() {
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin";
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

// Round trips of a request and its reply, each a bare message header as the desktop's requests
// and replies are, over a SOCK_SEQPACKET socket pair to a child.
double round_trips_seconds(long count) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0)
        return -1;
    char message[sizeof(desktop::wire::header)] = {};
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

// The same round trips on a bare shared-memory ring (bench/desktop/ring_channel.h), each side
// spinning briefly before it sleeps: the floor of the desktop's channel now that its requests go
// through rings.
double ring_round_trips_seconds(long count) {
    constexpr int spin = 200;
    int descriptor = -1, ready[2];
    ring::region *channel = ring::create(&descriptor);
    if (!channel || !ring::start_side(channel->requester) || pipe(ready) != 0)
        return -1;
    pid_t child = fork();
    if (child == 0) {
        char started = 1;
        if (!ring::start_side(channel->owner) || write(ready[1], &started, 1) != 1)
            _exit(1);
        ring::message request;
        while (ring::receive(channel->to_owner, channel->owner, &channel->requester.alive, &request,
                             spin) == ring::ok)
            ring::send(channel->to_requester, channel->requester, request);
        _exit(0);
    }
    char started = 0;
    bool ok = read(ready[0], &started, 1) == 1;
    close(ready[0]);
    close(ready[1]);
    auto start = clock_type::now();
    ring::message request{}, reply{};
    for (long i = 0; ok && i < count; ++i)
        ok = ring::call(*channel, request, &reply, spin) == ring::ok;
    std::chrono::duration<double> took = clock_type::now() - start;
    // The owner sees its requester end and stops.
    ring::end_side(channel->requester);
    waitpid(child, nullptr, 0);
    munmap(channel, sizeof(ring::region));
    close(descriptor);
    return ok ? took.count() : -1;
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
        tmux_pane pane;
        if (ready && has_program("tmux")) {
            pane = start_tmux(work, qvpath / "console.txt", lines);
            if (!pane.ready)
                fprintf(stderr, "loggrab_bench: the tmux pane did not fill; measured without\n");
        }
        if (ready) {
            std::vector<double> dumps, bounds, ring_bounds, captures, ratios, ring_ratios,
                capture_ratios;
            for (int i = 0; i < runs; ++i) {
                auto start = clock_type::now();
                int status = run({loggrab});
                std::chrono::duration<double> took = clock_type::now() - start;
                double bound = round_trips_seconds(3 * lines);
                double ring_bound = ring_round_trips_seconds(3 * lines);
                if (status != 0 || bound <= 0 || ring_bound <= 0)
                    break;
                dumps.push_back(took.count());
                bounds.push_back(bound);
                ratios.push_back(took.count() / bound);
                ring_bounds.push_back(ring_bound);
                ring_ratios.push_back(took.count() / ring_bound);
                if (pane.ready) {
                    start = clock_type::now();
                    status = run(pane.command({"capture-pane", "-p", "-J", "-S", "-"}));
                    std::chrono::duration<double> captured = clock_type::now() - start;
                    if (status != 0)
                        break;
                    captures.push_back(captured.count());
                    capture_ratios.push_back(took.count() / captured.count());
                }
            }
            if (static_cast<int>(ratios.size()) == runs &&
                (!pane.ready || static_cast<int>(captures.size()) == runs)) {
                printf("lines %ld, runs %d\n", lines, runs);
                printf("loggrab dump       median %.3f s\n", median(dumps));
                printf("3 round trips/line median %.3f s\n", median(bounds));
                printf("median ratio       %.2f\n", median(ratios));
                printf("3 ring round trips/line median %.3f s\n", median(ring_bounds));
                printf("median ratio to the ring %.2f\n", median(ring_ratios));
                if (pane.ready) {
                    printf("tmux capture-pane  median %.3f s\n", median(captures));
                    printf("median ratio to tmux %.2f\n", median(capture_ratios));
                }
                result = 0;
            }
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
