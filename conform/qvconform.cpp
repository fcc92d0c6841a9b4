// qvconform: checks an implementation of the subsystem's libraries against what quorvex(7)
// promises and the tools rely on, and prints TAP.
//
//   qvconform [--libdir DIR] [--check NAME]...   the libraries the loader finds, or those in DIR
//   qvconform --list | --help | --version
//
// Each check runs in a process of its own, so an implementation that crashes, hangs or ends the
// process fails that check alone. Exit status 0 when no check failed, 1 when one did, 2 for a
// bad command line.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "conform/conform.h"
#include "host/host.h"
#include "subsys/library.h"

namespace {

constexpr std::string_view USAGE =
    R"(usage: qvconform [--libdir DIR] [--check NAME]...
  --libdir DIR   check the libraries in DIR (libkernqry.so.1, libappc.so.1, libmgtverb.so.1)
                 rather than those the loader finds
  --check NAME   run this check alone (repeatable); --list names them
  --list         print the names of the checks
  --help, --version
)";

constexpr auto CHECK_TIME = std::chrono::seconds(30);

struct options {
    std::string libdir;
    std::vector<std::string> checks;
    bool list = false;
};

// Loads the libraries with standard output on /dev/null: what a library's constructors print
// must not reach the TAP stream.
conform_libraries load(const std::string &libdir) {
    conform_libraries libraries;
    std::fflush(stdout);
    int saved = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved >= 0 && quiet >= 0)
        dup2(quiet, STDOUT_FILENO);
    if (quiet >= 0)
        close(quiet);
    subsys::implementation loaded = subsys::load(libdir.c_str());
    std::fflush(stdout);
    if (saved >= 0) {
        dup2(saved, STDOUT_FILENO);
        close(saved);
    }
    for (size_t i = 0; i < conform_libraries::COUNT; ++i) {
        libraries.handles[i] = loaded.libraries[i].handle;
        libraries.errors[i] = loaded.libraries[i].reason;
    }
    const subsys::entries &found = loaded.found;
    conform_entries &entries = libraries.entries;
    entries.status32 = found.kernel.status32;
    entries.status16 = found.kernel.status16;
    entries.services = found.kernel.services;
    entries.appc = found.verbs.appc;
    entries.mgtverb = found.verbs.mgtverb;
    return libraries;
}

bool complete(const conform_entries &entries) {
    return entries.status32 && entries.status16 && entries.services && entries.appc &&
           entries.mgtverb;
}

// One line of a verdict on the wire between a check's process and the runner: a letter, a
// blank, the text without line ends.
void send(int fd, char letter, std::string_view text) {
    std::string line(1, letter);
    line += ' ';
    for (char c : text)
        line += c == '\n' || c == '\r' ? ' ' : c;
    line += '\n';
    // A runner that has gone reads nothing more; the check's verdict has nowhere else to go.
    (void)host::write_all(fd, line);
}

// The check's process: its standard streams on files of its own (what a library prints must
// not reach the TAP stream, and the stream check reads it there), the check, the verdict.
[[noreturn]] void run_child(const conform_check &check, const conform_libraries &libraries,
                            int fd) {
    int input = open("/dev/null", O_RDONLY);
    if (input >= 0 && input != STDIN_FILENO) {
        dup2(input, STDIN_FILENO);
        close(input);
    }
    int out = memfd_create("qvconform-stdout", 0);
    int err = memfd_create("qvconform-stderr", 0);
    if (out < 0 || err < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0)
        _exit(4);
    close(out);
    close(err);
    conform_set_verdict_descriptor(fd);
    conform_verdict verdict;
    check.run(libraries, verdict);
    for (const auto &note : verdict.notes)
        send(fd, 'N', note);
    static constexpr const char *KINDS[] = {"ok", "not-ok", "skip"};
    send(fd, 'W', verdict.reason);
    send(fd, 'R', KINDS[static_cast<int>(verdict.result)]);
    _exit(0);
}

std::string signal_name(int sig) {
    const char *name = sigabbrev_np(sig);
    return "signal " + std::to_string(sig) + (name ? std::string(" (SIG") + name + ")" : "");
}

// Runs one check in a child process and reads its verdict; a child that dies, ends without a
// verdict or outlasts the time allowed fails the check.
conform_verdict run_check(const conform_check &check, const conform_libraries &libraries) {
    conform_verdict verdict;
    int channel[2];
    if (pipe2(channel, O_CLOEXEC) != 0) {
        verdict.fail(std::string("no pipe: ") + std::strerror(errno));
        return verdict;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t child = fork();
    if (child < 0) {
        verdict.fail(std::string("no process: ") + std::strerror(errno));
        close(channel[0]);
        close(channel[1]);
        return verdict;
    }
    if (child == 0) {
        close(channel[0]);
        run_child(check, libraries, channel[1]);
    }
    close(channel[1]);
    std::string received;
    auto deadline = std::chrono::steady_clock::now() + CHECK_TIME;
    bool late = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            late = true;
            break;
        }
        pollfd wait{channel[0], POLLIN, 0};
        int ready = poll(&wait, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            continue;
        char chunk[4096];
        ssize_t got = read(channel[0], chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        received.append(chunk, static_cast<size_t>(got));
    }
    close(channel[0]);
    if (late)
        kill(child, SIGKILL);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }

    std::string result;
    std::string reason;
    std::string fault;
    for (size_t at = 0; at < received.size();) {
        size_t end = received.find('\n', at);
        if (end == std::string::npos)
            end = received.size();
        std::string_view line(received.data() + at, end - at);
        at = end + 1;
        if (line.size() < 2)
            continue;
        std::string text(line.substr(2));
        switch (line[0]) {
        case 'N':
            verdict.notes.push_back(text);
            break;
        case 'W':
            reason = text;
            break;
        case 'R':
            result = text;
            break;
        case 'F':
            fault = text;
            break;
        default:
            break;
        }
    }
    if (late) {
        verdict.fail("did not finish within " + std::to_string(CHECK_TIME.count()) +
                     " s: a call hangs");
    } else if (!fault.empty()) {
        verdict.fail(fault);
    } else if (WIFSIGNALED(status)) {
        verdict.fail("the process died of " + signal_name(WTERMSIG(status)) + " during a call");
    } else if (result.empty()) {
        verdict.fail("the process ended (exit status " + std::to_string(WEXITSTATUS(status)) +
                     ") without a verdict: a call ended it");
    } else if (result == "not-ok") {
        verdict.result = conform_verdict::kind::not_ok;
        verdict.reason = reason;
    } else if (result == "skip") {
        verdict.result = conform_verdict::kind::skip;
        verdict.reason = reason;
    }
    return verdict;
}

std::string library_file(void *handle) {
    link_map *map = nullptr;
    if (!handle || dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name)
        return "not loaded";
    return map->l_name;
}

int usage_error(const std::string &message) {
    std::fprintf(stderr, "qvconform: %s\n%.*s", message.c_str(), static_cast<int>(USAGE.size()),
                 USAGE.data());
    return 2;
}

bool known_check(std::string_view name) {
    for (const auto &check : conform_checks())
        if (check.name == name)
            return true;
    return false;
}

} // namespace

int main(int argc, char **argv) {
    options given;
    std::vector<std::string> args(argv + 1, argv + argc);
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        if (arg == "--help") {
            std::fwrite(USAGE.data(), 1, USAGE.size(), stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("qvconform %s\n", QV_VERSION);
            return 0;
        }
        if (arg == "--list") {
            given.list = true;
        } else if (arg == "--libdir" || arg == "--check") {
            if (i + 1 == args.size())
                return usage_error(arg + " needs a value");
            const std::string &value = args[++i];
            if (arg == "--libdir")
                given.libdir = value;
            else if (!known_check(value))
                return usage_error("no check named " + value);
            else
                given.checks.push_back(value);
        } else {
            return usage_error("unknown argument " + arg);
        }
    }
    if (given.list) {
        for (const auto &check : conform_checks())
            std::printf("%.*s\n", static_cast<int>(check.name.size()), check.name.data());
        return 0;
    }

    std::vector<const conform_check *> chosen;
    for (const auto &check : conform_checks())
        if (given.checks.empty() || std::find(given.checks.begin(), given.checks.end(),
                                              std::string(check.name)) != given.checks.end())
            chosen.push_back(&check);

    conform_libraries libraries = load(given.libdir);
    bool loaded = complete(libraries.entries);
    std::printf("TAP version 13\n1..%zu\n", chosen.size());
    for (size_t i = 0; i < conform_libraries::COUNT; ++i)
        std::printf("# %s: %s\n", subsys::library_forms[i].soname,
                    library_file(libraries.handles[i]).c_str());
    bool failed = false;
    for (size_t n = 0; n < chosen.size(); ++n) {
        const conform_check &check = *chosen[n];
        conform_verdict verdict;
        if (loaded || check.name == "exports")
            verdict = run_check(check, libraries);
        else
            verdict.skip("the libraries or their entries cannot be loaded (see exports)");
        std::string name(check.name);
        switch (verdict.result) {
        case conform_verdict::kind::ok:
            std::printf("ok %zu - %s\n", n + 1, name.c_str());
            break;
        case conform_verdict::kind::not_ok:
            failed = true;
            std::printf("not ok %zu - %s\n", n + 1, name.c_str());
            break;
        case conform_verdict::kind::skip:
            std::printf("ok %zu - %s # SKIP %s\n", n + 1, name.c_str(), verdict.reason.c_str());
            break;
        }
        for (const auto &note : verdict.notes)
            std::printf("# %s\n", note.c_str());
    }
    // Without every entry nothing could be checked: a failure, whichever checks were chosen.
    if (!loaded)
        failed = true;
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        return 1;
    return failed ? 1 : 0;
}
