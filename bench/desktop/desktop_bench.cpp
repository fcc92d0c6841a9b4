// Requests per second from one process to an editor in another, against the plain round trip
// the request cannot beat: one message there and one back over a Unix socket between two
// processes. Run: desktop_bench [--benchmark_repetitions=N]; compare the two times per iteration.
#include "desktop/desktop.h"

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The request's own size on the wire, so that both sides move the same bytes.
constexpr size_t message_size = 28;

int echo_socket = -1;
desktop::window editor = 0;
pid_t echo_process = -1, owner_process = -1, server_process = -1;

void start_echo() {
    int ends[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, ends);
    echo_process = fork();
    if (echo_process == 0) {
        close(ends[0]);
        char buffer[message_size];
        while (read(ends[1], buffer, sizeof buffer) == static_cast<ssize_t>(sizeof buffer))
            if (write(ends[1], buffer, sizeof buffer) != static_cast<ssize_t>(sizeof buffer))
                break;
        _exit(0);
    }
    close(ends[1]);
    echo_socket = ends[0];
}

bool start_desktop(const std::string &folder) {
    setenv("QVDESKTOP", (folder + "/desk.sock").c_str(), 1);
    server_process = fork();
    if (server_process == 0) {
        execl(QV_BIN_DIR "/qvdesk", "qvdesk", "run", static_cast<char *>(nullptr));
        _exit(127);
    }
    for (int i = 0; i < 500; ++i) {
        uint32_t registration = desktop::register_thread();
        if (registration != 0)
            return desktop::end_registration(registration) == 0;
        usleep(10000);
    }
    return false;
}

// The owner: an editor with a few lines, served until the desktop goes.
bool start_owner() {
    int ready[2];
    if (pipe(ready) != 0)
        return false;
    owner_process = fork();
    if (owner_process == 0) {
        uint32_t registration = desktop::register_thread();
        desktop::create_queue(registration);
        desktop::window top =
            desktop::create_window(desktop::desktop_window, 0, "Console", desktop::kind::plain);
        desktop::window made =
            desktop::create_window(top, desktop::client_window_id, "", desktop::kind::editor);
        desktop::append_editor_text(made, "first line\nsecond line\nthird line\n");
        ssize_t ignored = write(ready[1], &made, sizeof made);
        (void)ignored;
        desktop::dispatch();
        _exit(0);
    }
    close(ready[1]);
    bool ok = read(ready[0], &editor, sizeof editor) == static_cast<ssize_t>(sizeof editor);
    close(ready[0]);
    return ok && editor != 0;
}

void plain_round_trip(benchmark::State &state) {
    char buffer[message_size] = {};
    for (auto _ : state) {
        if (write(echo_socket, buffer, sizeof buffer) != static_cast<ssize_t>(sizeof buffer) ||
            read(echo_socket, buffer, sizeof buffer) != static_cast<ssize_t>(sizeof buffer)) {
            state.SkipWithError("echo failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(plain_round_trip)->UseRealTime();

void editor_request(benchmark::State &state) {
    for (auto _ : state) {
        int error = 0;
        uint32_t length =
            desktop::send_request(editor, desktop::request_editor_line_length, 11, 0, &error);
        if (error != 0 || length != 12) {
            state.SkipWithError("request failed");
            break;
        }
        benchmark::DoNotOptimize(length);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(editor_request)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    char folder[] = "/tmp/qvbench.XXXXXX";
    if (!mkdtemp(folder)) {
        std::fprintf(stderr, "desktop_bench: no scratch folder\n");
        return 1;
    }
    start_echo();
    bool ready = start_desktop(folder) && start_owner();
    uint32_t registration = ready ? desktop::register_thread() : 0;
    if (registration == 0) {
        std::fprintf(stderr, "desktop_bench: the desktop did not come up\n");
    } else {
        benchmark::RunSpecifiedBenchmarks();
        desktop::end_registration(registration);
    }
    close(echo_socket);
    for (pid_t child : {server_process, owner_process, echo_process})
        if (child > 0) {
            kill(child, SIGTERM);
            waitpid(child, nullptr, 0);
        }
    std::string socket = std::string(folder) + "/desk.sock";
    unlink((socket + ".lock").c_str());
    rmdir(folder);
    return registration == 0 ? 1 : 0;
}
