// MSGVIEW.EXE: the subsystem's message console. A top-level window titled with the first line
// of $QVPATH/MSGCON.TXT, whose client window is a multi-line editor showing the console
// messages of $QVPATH/console.txt byte for byte; what is added to the file while it runs is
// appended. Runs until SIGTERM (or SIGINT, SIGHUP) or until the desktop goes away.
#include "desktop/desktop.h"
#include "sim/sim.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char usage[] = "usage: MSGVIEW.EXE [.]\n"
                         "Shows the console messages of $QVPATH/console.txt in a window on the "
                         "desktop,\n"
                         "titled with the first line of $QVPATH/MSGCON.TXT, until SIGTERM or the "
                         "desktop ends.\n";

constexpr uint32_t serve_timeout_ms = 50;
constexpr auto follow_interval = std::chrono::milliseconds(50);

volatile sig_atomic_t stop_requested = 0;

void request_stop(int) {
    stop_requested = 1;
}

// Without SA_RESTART, so that a wait for requests ends at once.
void catch_stop_signals() {
    struct sigaction action {};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP})
        sigaction(signal_number, &action, nullptr);
}

int fail(const std::string &what) {
    fprintf(stderr, "MSGVIEW.EXE: %s\n", what.c_str());
    return 1;
}

// The title is the file's first line without its line end (LF or CR LF).
bool read_title(const std::string &path, std::string &title) {
    FILE *file = fopen(path.c_str(), "rb");
    if (!file)
        return false;
    title.clear();
    int c;
    while ((c = getc(file)) != EOF && c != '\n')
        title.push_back(static_cast<char>(c));
    bool failed = ferror(file);
    fclose(file);
    if (!title.empty() && title.back() == '\r')
        title.pop_back();
    return !failed;
}

// Follows the messages file by its size: bytes past what was shown are appended to the editor.
// Clearing the editor leaves the count alone, so cleared messages never come back; a file that
// shrank was emptied or replaced and is shown again from its start.
struct message_follower {
    std::string path;
    off_t shown = 0;

    void follow(desktop::window editor) {
        struct stat info;
        if (stat(path.c_str(), &info) != 0)
            return;
        if (info.st_size < shown)
            shown = 0;
        if (info.st_size == shown)
            return;
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        char chunk[65536];
        ssize_t got;
        while ((got = pread(fd, chunk, sizeof chunk, shown)) > 0) {
            std::string_view added(chunk, static_cast<size_t>(got));
            if (desktop::append_editor_text(editor, added) != 0)
                break;
            shown += got;
        }
        close(fd);
    }
};

} // namespace

int main(int argc, char **argv) {
    // The console tool starts the console with the argument ".", which is not looked at.
    if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::fputs("MSGVIEW.EXE " QV_VERSION "\n", stdout);
        return 0;
    }
    catch_stop_signals();
    std::string directory = sim_directory();
    if (directory.empty())
        return fail("QVPATH is not set");
    std::string title;
    if (!read_title(sim_title_path(directory), title))
        return fail("cannot read " + sim_title_path(directory));

    uint32_t registration = desktop::register_thread();
    if (registration == 0)
        return fail("no desktop to show the console on");
    uint32_t queue = desktop::create_queue(registration);
    desktop::window frame =
        queue ? desktop::create_window(desktop::desktop_window, 0, title, desktop::kind::plain) : 0;
    desktop::window editor =
        frame ? desktop::create_window(frame, desktop::client_window_id, "", desktop::kind::editor)
              : 0;
    if (editor == 0) {
        desktop::end_registration(registration);
        return fail("cannot create the console window");
    }

    message_follower messages{sim_console_path(directory)};
    messages.follow(editor);
    auto next_follow = std::chrono::steady_clock::now() + follow_interval;
    while (!stop_requested) {
        int served = desktop::dispatch_pending(serve_timeout_ms);
        if (served < 0 && served != desktop::error_interrupted)
            break;
        if (std::chrono::steady_clock::now() >= next_follow) {
            messages.follow(editor);
            next_follow = std::chrono::steady_clock::now() + follow_interval;
        }
    }

    desktop::destroy_window(frame);
    desktop::destroy_queue(queue);
    desktop::end_registration(registration);
    return 0;
}
