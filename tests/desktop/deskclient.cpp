// deskclient: a desktop client for the tests, in one of two roles.
//
//   deskclient serve READYFILE [--occupy FILE] [--hang] WINDOW...
//       Registers, creates one window per WINDOW (PARENT:ID:KIND:TEXT, PARENT 0 for the desktop or
//       n for the n-th window made here, KIND plain or editor, TEXT with \n and \\ escapes; an
//       editor gets TEXT appended, a plain window gets it as its window text), writes the
//       handles to READYFILE on one line, then serves until the desktop goes or SIGTERM.
//       --hang: never serves. --occupy FILE: when FILE holds "ADDRESS SIZE", maps a private
//       range there and writes FILE.done.
//   deskclient ask [--as-uid UID] COMMAND...
//       (worker TEXT starts a second thread owning an editor holding TEXT, counted as a window
//       made here; unworker ends that thread without ending its registration.)
//       Registers (the effective uid UID when given, files reached as now) and runs the
//       commands in order, printing one line for each. Request codes may be given by name
//       (lines, length, select, copy, clear, minimize, restore, hide, show). many and chain
//       make windows by the thousand; flood WINDOW N sends it N line-count requests; lock WINDOW
//       takes the window's lock and holds it until unlock or the end.
#include "desktop/desktop.h"
#include "host/host.h"
#include "tests/support/low_window.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/fsuid.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

volatile sig_atomic_t stop_requested = 0;

void on_term(int) {
    stop_requested = 1;
}

std::string unescape(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            ++i;
            out += text[i] == 'n' ? '\n' : text[i] == 'r' ? '\r' : text[i];
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\\')
            out += "\\\\";
        else
            out += c;
    }
    return out;
}

std::vector<desktop::window> made_here;

struct request_name {
    const char *name;
    uint32_t code;
};

constexpr request_name request_names[] = {
    {"minimize", desktop::request_minimize},
    {"restore", desktop::request_restore},
    {"hide", desktop::request_hide},
    {"show", desktop::request_show},
    {"lines", desktop::request_editor_line_count},
    {"length", desktop::request_editor_line_length},
    {"select", desktop::request_editor_set_selection},
    {"copy", desktop::request_editor_copy_selection},
    {"clear", desktop::request_editor_clear_selection},
};

// A number, a request's name, or $n for the n-th window made by this requester.
uint32_t number(const std::string &text) {
    if (!text.empty() && text[0] == '$')
        return made_here.at(std::stoul(text.substr(1)) - 1);
    for (const request_name &known : request_names)
        if (text == known.name)
            return known.code;
    return static_cast<uint32_t>(std::stoul(text, nullptr, 0));
}

bool file_exists(const std::string &path) {
    return access(path.c_str(), F_OK) == 0;
}

void write_atomically(const std::string &path, const std::string &content) {
    std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary);
        out << content;
    }
    std::rename(temporary.c_str(), path.c_str());
}

void occupy(const std::string &file) {
    std::ifstream in(file);
    unsigned long address = 0, size = 0;
    if (!(in >> address >> size))
        return;
    void *got = mmap(reinterpret_cast<void *>(address), size, PROT_NONE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    write_atomically(file + ".done", got == MAP_FAILED ? "failed\n" : "mapped\n");
    std::remove(file.c_str());
}

int serve(int argc, char **argv) {
    if (argc < 3)
        return 2;
    std::string ready_file = argv[2];
    std::string occupy_file;
    bool hang = false;
    std::vector<desktop::window> made;
    uint32_t registration = desktop::register_thread();
    if (registration == 0 || desktop::create_queue(registration) == 0)
        return 1;
    for (int i = 3; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--hang") {
            hang = true;
            continue;
        }
        if (arg == "--occupy" && i + 1 < argc) {
            occupy_file = argv[++i];
            continue;
        }
        size_t a = arg.find(':'), b = arg.find(':', a + 1), c = arg.find(':', b + 1);
        if (c == std::string::npos)
            return 2;
        uint32_t parent_index = number(arg.substr(0, a));
        uint16_t id = static_cast<uint16_t>(number(arg.substr(a + 1, b - a - 1)));
        bool editor = arg.substr(b + 1, c - b - 1) == "editor";
        std::string text = unescape(arg.substr(c + 1));
        desktop::window parent =
            parent_index == 0 ? desktop::desktop_window : made.at(parent_index - 1);
        desktop::window w = desktop::create_window(
            parent, id, editor ? "" : text, editor ? desktop::kind::editor : desktop::kind::plain);
        if (w == 0)
            return 1;
        if (editor)
            desktop::append_editor_text(w, text);
        made.push_back(w);
    }
    std::string handles;
    for (desktop::window w : made)
        handles += (handles.empty() ? "" : " ") + std::to_string(w);
    write_atomically(ready_file, handles + "\n");
    struct sigaction action {};
    action.sa_handler = on_term;
    sigaction(SIGTERM, &action, nullptr);
    while (!stop_requested) {
        if (hang) {
            pause();
            continue;
        }
        if (!occupy_file.empty() && file_exists(occupy_file))
            occupy(occupy_file);
        int served = desktop::dispatch_pending(50);
        if (served < 0 && served != desktop::error_interrupted)
            break;
    }
    desktop::end_registration(registration);
    return 0;
}

// A second thread of the requester that owns a window with an editor and serves it.
std::thread worker;
std::atomic<bool> worker_stop{false};
std::atomic<desktop::window> worker_editor{0};

void work(const std::string &text) {
    uint32_t registration = desktop::register_thread();
    desktop::window top =
        registration && desktop::create_queue(registration)
            ? desktop::create_window(desktop::desktop_window, 0, "Worker", desktop::kind::plain)
            : 0;
    desktop::window editor =
        top ? desktop::create_window(top, desktop::client_window_id, "", desktop::kind::editor) : 0;
    desktop::append_editor_text(editor, text);
    worker_editor = editor ? editor : ~0u;
    while (!worker_stop)
        desktop::dispatch_pending(20);
    // Ends without ending its registration, as a careless thread would.
}

struct asker {
    char *block = nullptr;
    uint32_t block_size = 0;
    std::vector<uint32_t> enumerations;
};

// Runs one command; returns the number of arguments it used, 0 for an unknown command.
int run_command(asker &state, char **args, int left) {
    std::string name = args[0];
    auto arg = [&](int i) { return std::string(i < left ? args[i] : "0"); };
    if (name == "children") {
        uint32_t walk = desktop::begin_enumeration(number(arg(1)));
        std::string line = walk ? "" : "failed";
        for (desktop::window w; walk && (w = desktop::read_next_window(walk)) != 0;)
            line += (line.empty() ? "" : " ") + std::to_string(w);
        if (walk)
            desktop::end_enumeration(walk);
        std::printf("%s\n", line.c_str());
        return 2;
    }
    if (name == "worker") {
        worker = std::thread(work, unescape(arg(1)));
        while (worker_editor == 0)
            usleep(1000);
        made_here.push_back(worker_editor);
        std::printf("%u\n", worker_editor.load());
        return 2;
    }
    if (name == "unworker") {
        worker_stop = true;
        worker.join();
        std::printf("stopped\n");
        return 1;
    }
    if (name == "begin") {
        state.enumerations.push_back(desktop::begin_enumeration(number(arg(1))));
        std::printf("%s\n", state.enumerations.back() ? "begun" : "failed");
        return 2;
    }
    if (name == "next" || name == "end") {
        uint32_t walk = state.enumerations.empty() ? 0 : state.enumerations.back();
        if (name == "next")
            std::printf("%u\n", desktop::read_next_window(walk));
        else
            std::printf("%d\n", desktop::end_enumeration(walk));
        return 1;
    }
    if (name == "text") {
        uint32_t capacity = number(arg(2));
        std::vector<char> buffer(capacity + 1, '#');
        uint32_t copied = desktop::read_window_text(number(arg(1)), buffer.data(), capacity);
        bool terminated = capacity == 0 ? buffer[0] == '#' : buffer[copied] == 0;
        std::printf("%u \"%s\" %s\n", copied,
                    escape(std::string_view(buffer.data(), copied)).c_str(),
                    terminated ? "ok" : "bad-end");
        return 3;
    }
    if (name == "id") {
        std::printf("%u\n", desktop::read_window_id(number(arg(1))));
        return 2;
    }
    if (name == "fromid") {
        std::printf("%u\n", desktop::find_child_by_id(number(arg(1)),
                                                      static_cast<uint16_t>(number(arg(2)))));
        return 3;
    }
    if (name == "send") {
        int error = 0;
        uint32_t reply = desktop::send_request(number(arg(1)), number(arg(2)), number(arg(3)),
                                               number(arg(4)), &error);
        std::printf("%u %d\n", reply, error);
        return 5;
    }
    if (name == "copyto") {
        // Asks the editor to copy its selection to the block's start plus an offset.
        uint32_t address =
            static_cast<uint32_t>(reinterpret_cast<uintptr_t>(state.block)) + number(arg(2));
        int error = 0;
        uint32_t reply = desktop::send_request(
            number(arg(1)), desktop::request_editor_copy_selection, address, 0, &error);
        std::printf("%u %d\n", reply, error);
        return 3;
    }
    if (name == "state") {
        bool visible = false, minimized = false;
        int status = desktop::read_window_state(number(arg(1)), &visible, &minimized);
        std::printf("%d %s %s\n", status, visible ? "visible" : "hidden",
                    minimized ? "minimized" : "normal");
        return 2;
    }
    if (name == "owner") {
        pid_t process = 0, thread = 0;
        bool ok = desktop::find_window_owner(number(arg(1)), &process, &thread) == 0;
        std::printf(ok ? "%d %d\n" : "failed\n", process, thread);
        return 2;
    }
    if (name == "alloc") {
        void *block = nullptr;
        state.block_size = number(arg(1));
        int status = host::shared_allocate(&block, state.block_size);
        state.block = static_cast<char *>(block);
        if (state.block)
            std::memset(state.block, '.', state.block_size);
        std::printf("%d\n", status);
        return 2;
    }
    if (name == "free") {
        std::printf("%d\n", host::shared_release(state.block));
        state.block = nullptr;
        state.block_size = 0;
        return 1;
    }
    if (name == "crowd-low") {
        // The host's own search hands a released address out again.
        qvtest::reserve_low_window();
        std::printf("crowded\n");
        return 1;
    }
    if (name == "give") {
        std::printf("%d\n", desktop::give_shared(state.block, static_cast<pid_t>(number(arg(1)))));
        return 2;
    }
    if (name == "peek") {
        // The block's bytes from an offset, escaped, zeros shown as \0.
        uint32_t offset = number(arg(1)), length = number(arg(2));
        std::string shown;
        for (uint32_t i = offset; i < offset + length && i < state.block_size; ++i)
            shown += state.block[i] == 0 ? std::string("\\0")
                                         : escape(std::string_view(state.block + i, 1));
        std::printf("%s\n", shown.c_str());
        return 3;
    }
    if (name == "tell") {
        write_atomically(arg(1), std::to_string(reinterpret_cast<uintptr_t>(state.block)) + " " +
                                     std::to_string(state.block_size) + "\n");
        std::printf("told\n");
        return 2;
    }
    if (name == "lock" || name == "unlock") {
        // The lock is held until unlock or the end of the process.
        static int held = -1;
        if (name == "unlock") {
            std::printf("%d\n", held >= 0 ? close(held) : -1);
            held = -1;
            return 1;
        }
        int lock = desktop::lock_window(number(arg(1)));
        if (lock >= 0 && held >= 0)
            close(held);
        if (lock >= 0)
            held = lock;
        std::printf("%s\n", lock >= 0 ? "locked" : std::to_string(lock).c_str());
        return 2;
    }
    if (name == "mark") {
        write_atomically(arg(1), "");
        std::printf("marked\n");
        return 2;
    }
    if (name == "await") {
        // Three minutes at most: far more than a loaded machine takes to get there, and less
        // than the four minutes after which the test that waits so long kills its program.
        for (int i = 0; i < 18000 && !file_exists(arg(1)); ++i)
            usleep(10000);
        std::printf("%s\n", file_exists(arg(1)) ? "arrived" : "missing");
        return 2;
    }
    if (name == "make") {
        desktop::window w = desktop::create_window(
            number(arg(1)), static_cast<uint16_t>(number(arg(2))), unescape(arg(4)),
            arg(3) == "editor" ? desktop::kind::editor : desktop::kind::plain);
        made_here.push_back(w);
        std::printf("%u\n", w);
        return 5;
    }
    if (name == "many" || name == "chain") {
        // many N PARENT TEXT: N windows below PARENT; chain N TEXT: N windows, each below the
        // one before, from the desktop down. Prints how many were made before the first failure.
        bool chain = name == "chain";
        uint32_t count = number(arg(1));
        desktop::window parent = chain ? desktop::desktop_window : number(arg(2));
        std::string text = arg(chain ? 2 : 3);
        uint32_t made = 0;
        for (; made < count; ++made) {
            desktop::window w = desktop::create_window(parent, 0, text, desktop::kind::plain);
            if (w == 0)
                break;
            if (chain)
                parent = w;
        }
        std::printf("%u\n", made);
        return chain ? 3 : 4;
    }
    if (name == "flood") {
        // Prints how many requests were answered before the first failure.
        uint32_t count = number(arg(2)), answered = 0;
        int error = 0;
        for (; answered < count; ++answered) {
            desktop::send_request(number(arg(1)), desktop::request_editor_line_count, 0, 0, &error);
            if (error != 0)
                break;
        }
        std::printf("%u\n", answered);
        return 3;
    }
    if (name == "destroy") {
        std::printf("%d\n", desktop::destroy_window(number(arg(1))));
        return 2;
    }
    if (name == "append") {
        std::printf("%d\n", desktop::append_editor_text(number(arg(1)), unescape(arg(2))));
        return 3;
    }
    if (name == "start") {
        desktop::start_request request;
        std::string program = arg(1), directory = arg(2);
        request.program = program.c_str();
        request.start_directory = directory == "-" ? nullptr : directory.c_str();
        std::string parameters = 3 < left ? args[3] : "";
        std::printf("%d\n", desktop::start_program(request, parameters.c_str()));
        return 4;
    }
    if (name == "serve") {
        // Serves this process's windows for a while, counting the requests served.
        int served = 0;
        for (uint32_t i = 0; i < number(arg(1)) / 20; ++i) {
            int n = desktop::dispatch_pending(20);
            if (n > 0)
                served += n;
        }
        std::printf("served %d\n", served);
        return 2;
    }
    if (name == "exit") {
        // Leaves without ending the registration, as a crashing client would.
        std::fflush(stdout);
        _exit(0);
    }
    return 0;
}

int ask(int argc, char **argv) {
    int first = 2;
    if (argc > 3 && std::string(argv[2]) == "--as-uid") {
        // The kernel names the effective uid as the peer; files are still reached as before.
        if (seteuid(static_cast<uid_t>(number(argv[3]))) != 0)
            return 3;
        setfsuid(0);
        first = 4;
    }
    uint32_t registration = desktop::register_thread();
    if (registration == 0) {
        std::printf("register failed\n");
        return 1;
    }
    if (desktop::create_queue(registration) == 0) {
        std::printf("queue failed\n");
        desktop::end_registration(registration);
        return 1;
    }
    asker state;
    for (int i = first; i < argc;) {
        int used = run_command(state, argv + i, argc - i);
        if (used == 0) {
            std::printf("unknown command %s\n", argv[i]);
            return 2;
        }
        std::fflush(stdout);
        i += used;
    }
    desktop::end_registration(registration);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string role = argc > 1 ? argv[1] : "";
    if (role == "serve")
        return serve(argc, argv);
    if (role == "ask")
        return ask(argc, argv);
    std::fprintf(stderr, "usage: deskclient serve READYFILE WINDOW... | ask COMMAND...\n");
    return 2;
}
