// console-check: asks the message console whether it answers, for the units that keep and dump it.
//
//   console-check           one question: exit 0 when the console's editor answers its line
//                           count (printed), 1 when the console is there but does not answer
//                           within the request timeout, 2 when there is no console to ask (no
//                           desktop, no title in $QVPATH/MSGCON.TXT, no window, no editor)
//   console-check --wait    until the console's window is there and answers (0), for at most
//                           WAIT_ROUNDS rounds; 1 or 2 as above for the last round
//
// The console is found as loggrab finds it: the first top-level window whose text begins with the
// first line of $QVPATH/MSGCON.TXT, blanks and line end left out, and its client window. loggrab
// reads a line count that fails as no lines at all; this question tells the two apart.
#include "consolecapture/window.h"
#include "desktop/desktop.h"
#include "host/host.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace {

constexpr int EXIT_ANSWERS = 0;
constexpr int EXIT_NO_ANSWER = 1;
constexpr int EXIT_NO_CONSOLE = 2;
constexpr unsigned WAIT_ROUNDS = 500;
constexpr unsigned WAIT_PAUSE_MS = 100;

std::string console_title() {
    const char *qvpath = std::getenv("QVPATH");
    if (!qvpath || !*qvpath)
        return {};
    std::ifstream file(std::string(qvpath) + "/MSGCON.TXT", std::ios::binary);
    std::string line;
    if (!std::getline(file, line))
        return {};
    constexpr std::string_view blanks = " \t\r\n";
    size_t first = line.find_first_not_of(blanks);
    if (first == std::string::npos)
        return {};
    return line.substr(first, line.find_last_not_of(blanks) - first + 1);
}

// One question to the console's editor: its line count, or why there is none.
int ask(const std::string &title, unsigned *lines) {
    desktop::window console = desktop::desktop_window;
    if (dk_window_from_title(&console, title.c_str()) != 0)
        return EXIT_NO_CONSOLE;
    desktop::window editor = console;
    if (dk_find_id(&editor, desktop::client_window_id) != 0)
        return EXIT_NO_CONSOLE;
    int error = 0;
    *lines = desktop::send_request(editor, desktop::request_editor_line_count, 0, 0, &error);
    if (error == desktop::error_no_window)
        return EXIT_NO_CONSOLE;
    return error == 0 ? EXIT_ANSWERS : EXIT_NO_ANSWER;
}

} // namespace

int main(int argc, char **argv) {
    bool wait = argc > 1 && std::string_view(argv[1]) == "--wait";
    std::string title = console_title();
    if (title.empty()) {
        std::fputs("console-check: no console title in $QVPATH/MSGCON.TXT\n", stderr);
        return EXIT_NO_CONSOLE;
    }
    uint32_t registration = desktop::register_thread();
    uint32_t queue = registration ? desktop::create_queue(registration) : 0;
    if (queue == 0) {
        std::fputs("console-check: no desktop\n", stderr);
        if (registration)
            desktop::end_registration(registration);
        return EXIT_NO_CONSOLE;
    }
    unsigned lines = 0;
    int result = ask(title, &lines);
    for (unsigned round = 1; wait && result != EXIT_ANSWERS && round < WAIT_ROUNDS; ++round) {
        host::pause(WAIT_PAUSE_MS);
        result = ask(title, &lines);
    }
    desktop::destroy_queue(queue);
    desktop::end_registration(registration);
    if (result == EXIT_ANSWERS)
        std::printf("%u\n", lines);
    else
        std::fputs(result == EXIT_NO_ANSWER ? "console-check: the console does not answer\n"
                                            : "console-check: no console window\n",
                   stderr);
    return result;
}
