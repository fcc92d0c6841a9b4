// Test program for the window and editor library, driven across a process boundary.
//
//   capture_probe serve READY [--quit-after N] [--hold-after N HELD] [--pace MS] [--scribble]
//                       ITEM...
//       creates windows, touches READY, serves until a signal (or, with --quit-after, ends once
//       it has served N requests; with --hold-after, stops serving once it has served N
//       requests, touches HELD and serves on after SIGUSR1, so that a test can look at a
//       requester caught in the middle of its work; with --pace, pauses MS milliseconds after
//       each call that served something, as a slow console would). ITEM is DEPTH:ID:KIND:TEXT;
//       DEPTH 0 is a top-level window, DEPTH n a child of the last window of depth n-1; KIND p is a
//       plain window with TEXT as its text, e an editor holding TEXT, r an editor holding COUNT
//       copies of LINE, TEXT being COUNT:LINE. With --scribble a second thread keeps filling every
//       block given to this process with 'x', so that what the editor copies there soon has no
//       terminating zero.
//   capture_probe title TITLE           dk_window_from_title from the desktop window
//   capture_probe findid TITLE ID       dk_find_id below the window TITLE finds
//   capture_probe lines TITLE           dk_mle_query_lines on TITLE's client window
//   capture_probe readnext TITLE COUNT  COUNT calls of dk_mle_read_line_next from position 0
//   capture_probe readline TITLE LINE   dk_mle_read_line
//   capture_probe clear TITLE ID A C    selects A..C in the child ID, then dk_mle_clear
//   capture_probe text TITLE            the whole text of TITLE's client window, as it is
//   capture_probe command TITLE CMD     sends minimize, restore, hide or show to TITLE's window
//   capture_probe state TITLE           visibility and minimized state of TITLE's window
// Results go to standard output; exit code 0, 1 when the windows named are not there.
#include "consolecapture/window.h"
#include "desktop/desktop.h"
#include "host/host.h"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

volatile sig_atomic_t stop_requested = 0;
volatile sig_atomic_t resume_requested = 0;

void request_stop(int) {
    stop_requested = 1;
}

void request_resume(int) {
    resume_requested = 1;
}

// Touches PATH; false when it cannot be made.
bool touch(const char *path) {
    FILE *flag = fopen(path, "w");
    if (!flag)
        return false;
    fclose(flag);
    return true;
}

// Not serving until SIGUSR1 or SIGTERM comes; the signal is blocked but while suspended, so that
// none comes between the look at the flags and the wait.
void hold(const char *held) {
    sigset_t blocked, before;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigaddset(&blocked, SIGTERM);
    sigprocmask(SIG_BLOCK, &blocked, &before);
    if (touch(held))
        while (!resume_requested && !stop_requested)
            sigsuspend(&before);
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

const char *handle_name(desktop::window handle, desktop::window before) {
    if (handle == 0)
        return "none";
    return handle == before ? "unchanged" : "window";
}

std::string text_of(desktop::window handle) {
    char text[256] = "";
    desktop::read_window_text(handle, text, sizeof text);
    return text;
}

// The blocks given to this process (host memory named qvshared) as /proc/self/maps lists them,
// start address and size each.
std::vector<std::pair<uintptr_t, size_t>> given_blocks() {
    std::vector<std::pair<uintptr_t, size_t>> blocks;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find("/memfd:qvshared") == std::string::npos)
            continue;
        size_t dash = line.find('-');
        uintptr_t start = std::stoul(line.substr(0, dash), nullptr, 16);
        uintptr_t end = std::stoul(line.substr(dash + 1), nullptr, 16);
        blocks.emplace_back(start, end - start);
    }
    return blocks;
}

// Fills every given block with 'x' over and over, through a second mapping of its own that
// stays valid when the desktop library drops the block.
void scribble(const std::atomic<bool> &done) {
    std::set<uintptr_t> seen;
    std::vector<std::pair<char *, size_t>> views;
    while (!done) {
        for (auto [start, size] : given_blocks()) {
            if (!seen.insert(start).second)
                continue;
            // A size of 0 maps the same pages once more; a block already gone gives MAP_FAILED.
            void *view = mremap(reinterpret_cast<void *>(start), 0, size, MREMAP_MAYMOVE);
            if (view != MAP_FAILED)
                views.emplace_back(static_cast<char *>(view), size);
        }
        for (int round = 0; round < 1000; ++round)
            for (auto [view, size] : views)
                memset(view, 'x', size);
    }
}

int serve(const char *ready, std::vector<std::string> items) {
    struct sigaction action {};
    action.sa_handler = request_stop;
    sigaction(SIGTERM, &action, nullptr);
    action.sa_handler = request_resume;
    sigaction(SIGUSR1, &action, nullptr);
    long quit_after = -1, hold_after = -1, pace_ms = 0;
    std::string held;
    bool scribbling = false;
    while (!items.empty() && items[0].starts_with("--")) {
        if (items[0] == "--scribble") {
            scribbling = true;
            items.erase(items.begin());
        } else if (items[0] == "--quit-after" && items.size() >= 2) {
            quit_after = std::stol(items[1]);
            items.erase(items.begin(), items.begin() + 2);
        } else if (items[0] == "--pace" && items.size() >= 2) {
            pace_ms = std::stol(items[1]);
            items.erase(items.begin(), items.begin() + 2);
        } else if (items[0] == "--hold-after" && items.size() >= 3) {
            hold_after = std::stol(items[1]);
            held = items[2];
            items.erase(items.begin(), items.begin() + 3);
        } else {
            return 2;
        }
    }
    std::vector<desktop::window> last{desktop::desktop_window};
    for (const std::string &item : items) {
        size_t a = item.find(':'), b = item.find(':', a + 1), c = item.find(':', b + 1);
        if (c == std::string::npos)
            return 2;
        size_t depth = std::stoul(item.substr(0, a));
        auto id = static_cast<uint16_t>(std::stoul(item.substr(a + 1, b - a - 1), nullptr, 0));
        bool editor = item[b + 1] == 'e' || item[b + 1] == 'r';
        std::string text = item.substr(c + 1);
        if (item[b + 1] == 'r') {
            size_t colon = text.find(':');
            if (colon == std::string::npos)
                return 2;
            long count = std::stol(text.substr(0, colon));
            std::string line = text.substr(colon + 1);
            text.clear();
            for (; count > 0; --count)
                text += line;
        }
        if (depth + 1 > last.size())
            return 2;
        desktop::window made =
            desktop::create_window(last[depth], id, editor ? "" : text,
                                   editor ? desktop::kind::editor : desktop::kind::plain);
        if (made == 0 || (editor && desktop::append_editor_text(made, text) != 0))
            return 3;
        last.resize(depth + 1);
        last.push_back(made);
    }
    if (!touch(ready))
        return 3;
    std::atomic<bool> done = false;
    std::thread scribbler;
    if (scribbling)
        scribbler = std::thread(scribble, std::cref(done));
    long served_in_all = 0;
    while (!stop_requested) {
        int served = desktop::dispatch_pending(100);
        if (served < 0 && served != desktop::error_interrupted)
            break;
        if (served > 0) {
            served_in_all += served;
            if (pace_ms > 0)
                usleep(static_cast<useconds_t>(pace_ms) * 1000);
        }
        // Ends without taking its windows down, as a console that crashes would.
        if (served > 0 && quit_after >= 0 && served_in_all >= quit_after)
            break;
        if (hold_after >= 0 && served_in_all >= hold_after) {
            hold(held.c_str());
            hold_after = -1;
        }
    }
    done = true;
    if (scribbler.joinable())
        scribbler.join();
    return 0;
}

// The editor of the top-level window TITLE, and a block of SIZE bytes given to its owner.
bool editor_with_block(const char *TITLE, desktop::window *editor, char **block, uint32_t size) {
    desktop::window top = desktop::desktop_window;
    if (dk_window_from_title(&top, TITLE) != 0)
        return false;
    *editor = top;
    if (dk_find_id(editor, desktop::client_window_id) != 0)
        return false;
    void *address = nullptr;
    pid_t process, thread;
    if (host::shared_allocate(&address, size) != 0 ||
        desktop::find_window_owner(*editor, &process, &thread) != 0 ||
        desktop::give_shared(address, process) != 0)
        return false;
    *block = static_cast<char *>(address);
    return true;
}

int probe(const std::string &command, char **args, int count) {
    desktop::window top = desktop::desktop_window;
    if (command == "title" && count == 1) {
        int32_t rc = dk_window_from_title(&top, args[0]);
        printf("%d %s '%s'\n", rc, handle_name(top, desktop::desktop_window),
               top && top != desktop::desktop_window ? text_of(top).c_str() : "");
        return 0;
    }
    if (command == "findid" && count == 2) {
        if (dk_window_from_title(&top, args[0]) != 0)
            return 1;
        desktop::window found = top;
        int32_t rc = dk_find_id(&found, static_cast<uint32_t>(strtoul(args[1], nullptr, 0)));
        printf("%d %s '%s'\n", rc, handle_name(found, top), text_of(found).c_str());
        return 0;
    }
    if (command == "command" && count == 2) {
        dk_window_from_title(&top, args[0]);
        const std::pair<const char *, uint32_t> requests[] = {
            {"minimize", desktop::request_minimize},
            {"restore", desktop::request_restore},
            {"hide", desktop::request_hide},
            {"show", desktop::request_show}};
        for (const auto &[name, request] : requests)
            if (strcmp(args[1], name) == 0)
                printf("%u\n", desktop::send_request(top, request));
        return 0;
    }
    if (command == "state" && count == 1) {
        dk_window_from_title(&top, args[0]);
        bool visible = false, minimized = false;
        if (desktop::read_window_state(top, &visible, &minimized) != 0)
            return 1;
        printf("visible=%d minimized=%d\n", visible, minimized);
        return 0;
    }
    desktop::window editor;
    char *block;
    if (count < 1 || !editor_with_block(args[0], &editor, &block, 1 << 20))
        return 1;
    if (command == "lines") {
        printf("%d\n", dk_mle_query_lines(editor));
    } else if (command == "readnext" && count == 2) {
        uint32_t INSERTION_POINT = 0;
        for (int i = atoi(args[1]); i > 0; --i) {
            int32_t rc = dk_mle_read_line_next(editor, block, &INSERTION_POINT);
            printf("%d '%s'\n", rc, block);
        }
        printf("INSERTION_POINT=%u\n", INSERTION_POINT);
    } else if (command == "readline" && count == 2) {
        strcpy(block, "stale");
        int32_t rc = dk_mle_read_line(editor, block, atoi(args[1]));
        printf("%d '%s'\n", rc, block);
    } else if (command == "clear" && count == 4) {
        dk_window_from_title(&top, args[0]);
        desktop::window child =
            desktop::find_child_by_id(top, static_cast<uint16_t>(strtoul(args[1], nullptr, 0)));
        desktop::send_request(child, desktop::request_editor_set_selection,
                              static_cast<uint32_t>(atoi(args[2])),
                              static_cast<uint32_t>(atoi(args[3])));
        printf("%d\n", dk_mle_clear(top, static_cast<uint32_t>(strtoul(args[1], nullptr, 0))));
    } else if (command == "text") {
        uint32_t total = 0,
                 lines = desktop::send_request(editor, desktop::request_editor_line_count);
        for (uint32_t i = 0; i < lines; ++i)
            total += desktop::send_request(editor, desktop::request_editor_line_length, total);
        desktop::send_request(editor, desktop::request_editor_set_selection, 0, total);
        block[0] = 0;
        desktop::send_request(editor, desktop::request_editor_copy_selection,
                              static_cast<uint32_t>(reinterpret_cast<uintptr_t>(block)));
        fwrite(block, 1, total, stdout);
    } else {
        return 2;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2)
        return 2;
    std::string command = argv[1];
    uint32_t registration = desktop::register_thread();
    if (registration == 0 || desktop::create_queue(registration) == 0)
        return 4;
    int rc = command == "serve" && argc >= 3
                 ? serve(argv[2], std::vector<std::string>(argv + 3, argv + argc))
                 : probe(command, argv + 2, argc - 2);
    fflush(stdout);
    return rc;
}
