// Requests from one process to an editor in another, on the desktop's own channel (its rings in
// shared memory, the socket beside them for wake-ups), against the round trips it is measured by:
// one message there and one back over a SOCK_SEQPACKET socket pair between two processes, each the
// size of the desktop's request and reply, as the channel was before the rings; and the same round
// trip on a bare shared-memory ring (ring_channel.h), futex wakes only and with a short spin before
// sleeping, and on the socket with as many tries without blocking before it blocks. Run:
// desktop_bench [--benchmark_repetitions=N]; compare the times per iteration. After the benchmarks
// it checks that a request to a ring owner that ends, or has ended, fails at once, and exits
// non-zero when it does not.
#include "bench/desktop/ring_channel.h"
#include "desktop/desktop.h"
#include "desktop/wire/protocol.h"

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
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

// The code that makes a ring owner stop answering, so that it can be ended mid-request.
constexpr uint32_t code_hang = 99;

// A ring owner in a child process: answers each request with its param2 plus one, until the
// requester ends.
pid_t start_ring_owner(ring::region &channel, int spin) {
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        if (!ring::start_side(channel.owner))
            _exit(1);
        char started = 1;
        if (write(ready[1], &started, 1) != 1)
            _exit(1);
        ring::message request;
        while (ring::receive(channel.to_owner, channel.owner, &channel.requester.alive, &request,
                             spin) == ring::ok) {
            if (request.head.code == code_hang) {
                sleep(60);
                _exit(0);
            }
            ring::message reply = request;
            reply.head.code |= desktop::wire::reply_flag;
            reply.head.param1 = request.head.param2 + 1;
            ring::send(channel.to_requester, channel.requester, reply);
        }
        _exit(0);
    }
    close(ready[1]);
    char started = 0;
    bool ok = read(ready[0], &started, 1) == 1;
    close(ready[0]);
    return ok ? child : -1;
}

void stop(pid_t child) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

struct ring_channel {
    ring::region *channel = nullptr;
    int descriptor = -1;

    ring_channel() {
        channel = ring::create(&descriptor);
        if (channel && !ring::start_side(channel->requester)) {
            munmap(channel, sizeof(ring::region));
            channel = nullptr;
        }
    }
    ~ring_channel() {
        if (channel) {
            ring::end_side(channel->requester);
            munmap(channel, sizeof(ring::region));
        }
        if (descriptor >= 0)
            close(descriptor);
    }
    ring_channel(const ring_channel &) = delete;
    ring_channel &operator=(const ring_channel &) = delete;
};

// state.range(0): spin rounds before a side sleeps in the kernel.
void ring_round_trip(benchmark::State &state) {
    int spin = static_cast<int>(state.range(0));
    ring_channel made;
    pid_t owner = made.channel ? start_ring_owner(*made.channel, spin) : -1;
    if (owner < 0) {
        state.SkipWithError("no ring owner");
        return;
    }
    ring::message request{
        {desktop::wire::request, 1, desktop::request_editor_line_length, 0, 0, 0, 0}, 0};
    for (auto _ : state) {
        ++request.head.param2;
        ring::message reply;
        if (ring::call(*made.channel, request, &reply, spin) != ring::ok ||
            reply.head.param1 != request.head.param2 + 1) {
            state.SkipWithError("ring request failed");
            break;
        }
        benchmark::DoNotOptimize(reply);
    }
    state.SetItemsProcessed(state.iterations());
    stop(owner);
}
BENCHMARK(ring_round_trip)->Arg(0)->Arg(200)->UseRealTime();

// A request to an owner that ends while it holds the request, and then one to the ended owner:
// both must fail, the first as soon as the owner is gone.
bool ring_owner_end_fails_requests() {
    ring_channel made;
    pid_t owner = made.channel ? start_ring_owner(*made.channel, 0) : -1;
    if (owner < 0)
        return false;
    pid_t killer = fork();
    if (killer == 0) {
        usleep(50000);
        kill(owner, SIGKILL);
        _exit(0);
    }
    ring::message request{}, reply;
    request.head.code = code_hang;
    ring::result during = ring::call(*made.channel, request, &reply, 0);
    waitpid(killer, nullptr, 0);
    waitpid(owner, nullptr, 0);
    ring::result after = ring::call(*made.channel, request, &reply, 0);
    std::printf("ring owner ended during a request: %s; afterwards: %s\n",
                during == ring::peer_gone ? "failed" : "not failed",
                after == ring::peer_gone ? "failed" : "not failed");
    return during == ring::peer_gone && after == ring::peer_gone;
}

// An owner waiting for requests learns that its requester has gone and stops serving.
bool ring_requester_end_ends_owner() {
    pid_t owner = -1;
    {
        ring_channel made;
        owner = made.channel ? start_ring_owner(*made.channel, 0) : -1;
        if (owner < 0)
            return false;
    }
    int status = 0;
    bool ended =
        waitpid(owner, &status, 0) == owner && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::printf("ring requester ended: the owner %s\n", ended ? "stopped" : "did not stop");
    return ended;
}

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
    // A wedged request would hang here rather than fail the check.
    alarm(20);
    bool ends_fail = ring_owner_end_fails_requests() && ring_requester_end_ends_owner();
    alarm(0);
    close(echo_socket);
    for (pid_t child : {server_process, owner_process, echo_process})
        if (child > 0) {
            kill(child, SIGTERM);
            waitpid(child, nullptr, 0);
        }
    std::string socket = std::string(folder) + "/desk.sock";
    unlink((socket + ".lock").c_str());
    rmdir(folder);
    return registration == 0 || !ends_fail ? 1 : 0;
}
