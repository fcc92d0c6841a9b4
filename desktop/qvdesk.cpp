// qvdesk: the desktop server of one user session, and its control command.
//
//   qvdesk start      start the server in the background; returns once it accepts clients
//   qvdesk run        run the server in the foreground (until stop, SIGTERM or SIGINT)
//   qvdesk stop       end the running server
//   qvdesk list       print the window tree
//   qvdesk --help     print this usage
//   qvdesk --version  print the version
//
// The socket is $QVDESKTOP, or $XDG_RUNTIME_DIR/qvdesk/desktop.sock, or
// /tmp/qvdesk-UID/desktop.sock. Exit status 0 on success, 1 on failure, 2 on bad usage.
#include "desktop/desktop.h"
#include "desktop/server/server.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr char usage[] = "usage: qvdesk start|run|stop|list\n"
                         "       qvdesk --help|--version\n"
                         "\n"
                         "  start      start the server in the background\n"
                         "  run        run the server in the foreground\n"
                         "  stop       end the running server\n"
                         "  list       print the window tree\n";

int fail(const std::string &problem) {
    std::fprintf(stderr, "qvdesk: %s\n", problem.c_str());
    return 1;
}

int run_foreground() {
    desktop::server_side::server server;
    if (std::string problem = server.listen(desktop::socket_path()); !problem.empty())
        return fail(problem);
    server.serve();
    return 0;
}

// Every descriptor the starter had beyond the standard streams, but keep.
void close_inherited(int keep) {
    for (auto [low, high] : {std::pair<unsigned, unsigned>{3, keep - 1u},
                             std::pair<unsigned, unsigned>{keep + 1u, ~0u}}) {
        if (low > high)
            continue;
        if (syscall(SYS_close_range, low, high, 0) == 0)
            continue;
        // Kernels before 5.9 have no close_range.
        long limit = sysconf(_SC_OPEN_MAX);
        for (long fd = low; fd <= high && fd < limit; ++fd)
            close(static_cast<int>(fd));
    }
}

// Forks the server off in a session of its own; the starter waits until it listens, or for the
// reason it cannot.
int start_background() {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
        return fail("cannot start the server");
    pid_t middle = fork();
    if (middle == 0) {
        setsid();
        if (fork() != 0)
            _exit(0);
        close(ready[0]);
        // Whatever the starter holds open (a pipe its caller waits on, say) must not stay open
        // for the server's whole life.
        close_inherited(ready[1]);
        desktop::server_side::server server;
        std::string problem = server.listen(desktop::socket_path());
        // Standard streams go first, so that whoever waits for the starter's output is not
        // kept waiting by the server.
        int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        if (null > 2)
            close(null);
        std::string word = problem.empty() ? std::string("ready") : problem;
        ssize_t ignored = write(ready[1], word.data(), word.size());
        (void)ignored;
        if (!problem.empty() || chdir("/") != 0)
            _exit(1);
        close(ready[1]);
        server.serve();
        _exit(0);
    }
    close(ready[1]);
    if (middle > 0)
        waitpid(middle, nullptr, 0);
    std::string answer;
    char chunk[512];
    ssize_t got;
    while ((got = read(ready[0], chunk, sizeof chunk)) > 0 || (got < 0 && errno == EINTR))
        if (got > 0)
            answer.append(chunk, static_cast<size_t>(got));
    close(ready[0]);
    if (answer == "ready")
        return 0;
    return fail(answer.empty() ? "the server did not start" : answer);
}

// What a control call's failure means to the person who ran the command.
std::string control_problem(int code, const std::string &path) {
    switch (code) {
    case -ENAMETOOLONG:
        return "socket path too long: " + path;
    case -EACCES:
        return "the desktop at " + path + " belongs to another user";
    case desktop::error_no_desktop:
        return "no desktop runs at " + path;
    case desktop::error_refused:
        return "the desktop at " + path + " refused this client";
    default:
        return "the desktop at " + path + " did not answer";
    }
}

int stop() {
    int failed = desktop::stop_desktop();
    if (failed == -EBUSY)
        return fail("the desktop at " + desktop::socket_path() + " did not end");
    return failed == 0 ? 0 : fail(control_problem(failed, desktop::socket_path()));
}

// Each piece of the tree is written as it arrives, so a tree of any size is printed whole or the
// failure is said.
int list() {
    bool written = true;
    bool begun = false;
    int failed = desktop::read_desktop_tree([&](std::string_view piece) {
        begun = true;
        if (written && std::fwrite(piece.data(), 1, piece.size(), stdout) != piece.size())
            written = false;
    });
    if (failed == -ECONNRESET && begun)
        return fail("the desktop ended before the whole list arrived");
    if (failed != 0)
        return fail(control_problem(failed, desktop::socket_path()));
    if (!written || std::fflush(stdout) != 0)
        return fail(std::string("cannot write the list: ") + std::strerror(errno));
    return 0;
}

int print(const char *text) {
    if (std::fputs(text, stdout) < 0 || std::fflush(stdout) != 0)
        return fail(std::string("cannot write: ") + std::strerror(errno));
    return 0;
}

int help() {
    return print(usage);
}

int version() {
    return print("qvdesk " QV_VERSION "\n");
}

struct subcommand {
    const char *name;
    int (*run)();
};

constexpr subcommand subcommands[] = {
    {"start", start_background},
    {"run", run_foreground},
    {"stop", stop},
    {"list", list},
    {"--help", help},
    {"--version", version},
};

} // namespace

int main(int argc, char **argv) {
    if (argc == 2)
        for (const subcommand &entry : subcommands)
            if (std::strcmp(argv[1], entry.name) == 0)
                return entry.run();
    std::fputs(usage, stderr);
    return 2;
}
