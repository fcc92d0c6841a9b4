// Runs programs for the tests: fork and exec with pipes for the three standard streams.
#include "tests/support/process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

// Starts child processes, feeds and collects their streams, and ends them. Foreground runs and
// background programs both start through spawn, which prepares arguments and environment before
// forking and puts the child in a process group of its own. A foreground run then polls its pipes
// until both outputs have closed and the input is sent, and reaps the child; a background program
// keeps only its pid until it is waited for or destroyed. Timeouts and destroyed background
// programs share stop, which relies on that process group.
extern char **environ;

namespace qvtest {
namespace {

// Built in layers, each overriding the one before: inherited variables, the prefixed PATH,
// removals, then the caller's settings. A name in both unset and env therefore ends up set, and a
// PATH in env replaces the prefixed one.
std::vector<std::string> child_environment(const Options &options) {
    std::map<std::string, std::string> vars;
    for (char **e = environ; *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string_view::npos)
            vars[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
    }
    std::string path = QV_BIN_DIR ":" QV_TEST_BIN_DIR;
    if (auto it = vars.find("PATH"); it != vars.end())
        path += ":" + it->second;
    vars["PATH"] = path;
    for (const auto &name : options.unset)
        vars.erase(name);
    for (const auto &[name, value] : options.env)
        vars[name] = value;
    std::vector<std::string> out;
    out.reserve(vars.size());
    for (const auto &[name, value] : vars)
        out.push_back(std::string(name).append("=").append(value));
    return out;
}

// Exit code 3 gives 3; death by SIGKILL (9) gives 137.
int decode_status(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

// Forks and execs; the child's standard streams are the three given descriptors (-1: /dev/null).
pid_t spawn(std::string_view name, const std::vector<std::string> &args, const Options &options,
            int in, int out, int err) {
    std::string path = name.find('/') == std::string_view::npos ? program(name) : std::string(name);
    std::vector<std::string> argv_store{path};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<std::string> env_store = child_environment(options);
    // These point into the strings of the two stores, so the stores must not change from here
    // until execve.
    std::vector<char *> argv, envp;
    for (auto &a : argv_store)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto &e : env_store)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        // The copies dup2 makes lack O_CLOEXEC, so they survive execve while the original pipe
        // ends do not.
        dup2(in >= 0 ? in : null_fd, 0);
        dup2(out >= 0 ? out : null_fd, 1);
        dup2(err >= 0 ? err : null_fd, 2);
        for (int fd = 3; fd < 1024; ++fd)
            close(fd);
        // The group id equals the child's pid, which lets stop reach the child's own descendants
        // through -pid.
        setpgid(0, 0);
        // Failures after the fork show up only as exit status: 126 for the folder, 127 for execve.
        // _exit keeps the child from flushing stdio buffers copied from the parent.
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
            _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

// Signals the pid as well as the group, since the child may not have reached setpgid yet. Allows
// 200 waits of 10 ms, about 2 seconds, before SIGKILL; the child is reaped on either path.
void stop(pid_t pid) {
    kill(-pid, SIGTERM);
    kill(pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        usleep(10000);
    }
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

} // namespace

Scratch::Scratch() {
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qvtest.XXXXXX";
    // mkdtemp replaces the X's in place, so pattern holds the real path afterwards.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

Scratch::~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// The products lie in bin/, the test and benchmark programs in a folder of their own.
std::string program(std::string_view name) {
    std::string product = std::string(QV_BIN_DIR) + "/" + std::string(name);
    if (access(product.c_str(), F_OK) == 0)
        return product;
    return std::string(QV_TEST_BIN_DIR) + "/" + std::string(name);
}

Outcome run(std::string_view name, const std::vector<std::string> &args, const Options &options) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    pid_t pid = spawn(name, args, options, in[0], out[1], err[1]);
    // While the parent held these write ends, reading the outputs would never reach end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);

    Outcome outcome;
    std::string_view pending = options.input;
    if (pending.empty()) {
        close(in[1]);
        in[1] = -1;
    }
    auto deadline = std::chrono::steady_clock::now() + options.timeout;
    int open_streams = 2;
    // Runs until the streams close, not until the child exits: a descendant still holding an
    // output keeps it going up to the deadline.
    while (open_streams > 0 || in[1] >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            outcome.timed_out = true;
            break;
        }
        // poll skips negative descriptors, so an output already closed stays in its slot with no
        // events.
        pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
        int n = poll(fds, in[1] >= 0 ? 3 : 2, static_cast<int>(std::min<long>(left.count(), 1000)));
        if (n < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char chunk[65536];
            ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
            if (got > 0) {
                (i == 0 ? outcome.out : outcome.err).append(chunk, static_cast<size_t>(got));
            } else {
                close(fds[i].fd);
                (i == 0 ? out[0] : err[0]) = -1;
                --open_streams;
            }
        }
        if (in[1] >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t put = write(in[1], pending.data(), pending.size());
            if (put > 0)
                pending.remove_prefix(static_cast<size_t>(put));
            if (put <= 0 || pending.empty()) {
                // Closing the write end is what gives the child its end of input.
                close(in[1]);
                in[1] = -1;
            }
        }
    }
    for (int fd : {out[0], err[0], in[1]})
        if (fd >= 0)
            close(fd);
    if (outcome.timed_out) {
        // stop has already reaped the child, so there is no status to decode; output read so far
        // is kept.
        stop(pid);
        outcome.status = -1;
        return outcome;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    outcome.status = decode_status(status);
    return outcome;
}

Background::Background(std::string_view name, const std::vector<std::string> &args,
                       const Options &options) {
    pid_ = spawn(name, args, options, -1, -1, -1);
}

Background::~Background() {
    // After wait the pid is -1 and must not reach stop, where kill(-1) would signal every process
    // it may.
    if (pid_ > 0)
        stop(pid_);
}

int Background::wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return decode_status(status);
}

bool ended(pid_t process) {
    std::ifstream in("/proc/" + std::to_string(process) + "/stat");
    std::string stat(std::istreambuf_iterator<char>(in), {});
    // The command name sits in parentheses and may itself contain ')', so the last one is sought;
    // the state letter follows after a space. A vanished process yields an empty text and counts
    // as ended.
    size_t close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
}

std::string read_file(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::filesystem::path &path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open leaves the stream failed through the write, so this catches it too.
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

} // namespace qvtest
