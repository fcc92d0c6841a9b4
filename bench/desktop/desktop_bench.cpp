// Requests from one process to an editor in another, on the desktop's own channel (its rings in
// shared memory, each side spinning while the other runs elsewhere and sleeping on a futex
// otherwise), against the round trips it is measured by: one message there and one back over a
// SOCK_SEQPACKET socket pair between two processes, each the size of the desktop's request and
// reply, as the channel was before the rings; the socket with tries without blocking before it
// blocks; and a bare futex round trip between two processes, each side sleeping until the other
// wakes it. Run: desktop_bench [--benchmark_repetitions=N]; compare the times per iteration.
#include "desktop/desktop.h"
#include "desktop/wire/protocol.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <linux/futex.h>
#include <new>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A request and its reply are each a bare header on the wire.
constexpr size_t message_size = sizeof(desktop::wire::header);

int echo_socket = -1;
desktop::window editor = 0;
pid_t echo_process = -1, owner_process = -1, server_process = -1;

void start_echo() {
    int ends[2];
    socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends);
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

// Receives one message, first trying tries times without blocking: the socket's own counterpart
// of the ring's spin before sleeping.
bool receive_polling(int socket, char *buffer, size_t size, int tries) {
    for (int attempt = 0; attempt < tries; ++attempt)
        if (recv(socket, buffer, size, MSG_DONTWAIT) == static_cast<ssize_t>(size))
            return true;
    return recv(socket, buffer, size, 0) == static_cast<ssize_t>(size);
}

// state.range(0): tries without blocking before a side blocks, on both sides.
void polling_round_trip(benchmark::State &state) {
    int tries = static_cast<int>(state.range(0));
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends) != 0) {
        state.SkipWithError("no socket pair");
        return;
    }
    pid_t echo = fork();
    if (echo == 0) {
        close(ends[0]);
        char buffer[message_size];
        while (receive_polling(ends[1], buffer, sizeof buffer, tries))
            if (send(ends[1], buffer, sizeof buffer, 0) != static_cast<ssize_t>(sizeof buffer))
                break;
        _exit(0);
    }
    close(ends[1]);
    char buffer[message_size] = {};
    for (auto _ : state) {
        if (send(ends[0], buffer, sizeof buffer, 0) != static_cast<ssize_t>(sizeof buffer) ||
            !receive_polling(ends[0], buffer, sizeof buffer, tries)) {
            state.SkipWithError("echo failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    close(ends[0]);
    waitpid(echo, nullptr, 0);
}
BENCHMARK(polling_round_trip)->Arg(200)->UseRealTime();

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
// The reference again under another name: the ratio of the two is the run's check of itself.
BENCHMARK(editor_request)->Name("editor_request_again")->UseRealTime();

// A round trip on one word shared with a child: this side makes it odd and wakes the child, the
// child makes it even and wakes this side; each sleeps on the word until the other has written.
void futex_round_trip(benchmark::State &state) {
    void *mapped = mmap(nullptr, sizeof(std::atomic<uint32_t>), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        state.SkipWithError("no shared word");
        return;
    }
    auto &word = *new (mapped) std::atomic<uint32_t>(0);
    auto futex = [&word](int operation, uint32_t value) {
        syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), operation, value, nullptr, nullptr,
                0);
    };
    // The turn that ends the child.
    constexpr uint32_t last_turn = 0xffffffff;
    pid_t child = fork();
    if (child == 0) {
        for (uint32_t seen = 0;;) {
            uint32_t now;
            while ((now = word.load()) == seen)
                futex(FUTEX_WAIT, seen);
            if (now == last_turn)
                _exit(0);
            word.store(seen = now + 1);
            futex(FUTEX_WAKE, 1);
        }
    }
    uint32_t turn = 1;
    for (auto _ : state) {
        word.store(turn);
        futex(FUTEX_WAKE, 1);
        while (word.load() == turn)
            futex(FUTEX_WAIT, turn);
        turn += 2;
    }
    state.SetItemsProcessed(state.iterations());
    word.store(last_turn);
    futex(FUTEX_WAKE, 1);
    waitpid(child, nullptr, 0);
    munmap(mapped, sizeof(std::atomic<uint32_t>));
}
BENCHMARK(futex_round_trip)->UseRealTime();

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
