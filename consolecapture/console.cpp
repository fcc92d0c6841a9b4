// loggrab's side of the console: its window, its editor, the shared block and the line walk.
#include "consolecapture/console.h"

#include "consolecapture/exit_codes.h"
#include "consolecapture/window.h"
#include "host/host.h"

#include <cstring>
#include <ctime>
#include <sys/types.h>

constexpr const char *MSGVIEW_EXE = "MSGVIEW.EXE";
constexpr int32_t LAST_SEARCH = 5; // FLAG beyond this once the sixth search has failed
constexpr uint32_t SEARCH_WAIT_MS = 1000;

static uint64_t monotonic_ms() {
    timespec NOW{};
    clock_gettime(CLOCK_MONOTONIC, &NOW);
    return static_cast<uint64_t>(NOW.tv_sec) * 1000 + static_cast<uint64_t>(NOW.tv_nsec) / 1000000;
}

static void start_console() {
    desktop::start_request PROG1_DETAILS;
    PROG1_DETAILS.program = MSGVIEW_EXE;
    PROG1_DETAILS.start_directory = ".";
    // A console that does not start shows as a window that never appears.
    desktop::start_program(PROG1_DETAILS, ".");
}

// The first top-level window whose text begins with TITLE; 0 when there is none. The library's
// handle names the parent going in and the window found coming out, so it stays in here.
static desktop::window console_window(const char *TITLE) {
    desktop::window HANDLE = desktop::desktop_window;
    return dk_window_from_title(&HANDLE, TITLE) == 0 ? HANDLE : 0;
}

int32_t find_console(const char *TITLE, desktop::window *HANDLE_MC) {
    int32_t FLAG = 0;
    while ((*HANDLE_MC = console_window(TITLE)) == 0) {
        if (FLAG == 0)
            start_console();
        ++FLAG;
        host::pause(SEARCH_WAIT_MS);
        if (FLAG > LAST_SEARCH)
            return RC_NO_CONSOLE;
    }
    return RC_DONE;
}

int32_t find_editor(desktop::window HANDLE_MC, desktop::window *HANDLE_MC_MLE) {
    desktop::window HANDLE = HANDLE_MC;
    if (dk_find_id(&HANDLE, desktop::client_window_id) != 0)
        return RC_NO_EDITOR;
    *HANDLE_MC_MLE = HANDLE;
    return RC_DONE;
}

int32_t share_block(desktop::window HANDLE_MC, char **PUBLIC_BUFFER) {
    void *BLOCK = nullptr;
    if (host::shared_allocate(&BLOCK, PUBLIC_BUFFER_SIZE) != 0)
        return RC_NO_BLOCK;
    pid_t pid, tid;
    if (desktop::find_window_owner(HANDLE_MC, &pid, &tid) != 0)
        return RC_NO_OWNER;
    if (desktop::give_shared(BLOCK, pid) != 0)
        return RC_NOT_GIVEN;
    *PUBLIC_BUFFER = static_cast<char *>(BLOCK);
    return RC_DONE;
}

int32_t begin_reading(editor_reader *READER, desktop::window HANDLE_MC_MLE) {
    READER->HANDLE_MC_MLE = HANDLE_MC_MLE;
    READER->PUBLIC_BUFFER = nullptr;
    READER->INSERTION_POINT = 0;
    READER->R = 0;
    READER->R1 = dk_mle_query_lines(HANDLE_MC_MLE);
    return READER->R1 == 0 ? RC_NO_LINES : RC_DONE;
}

int32_t start_walk(editor_reader *READER, char *PUBLIC_BUFFER) {
    READER->PUBLIC_BUFFER = PUBLIC_BUFFER;
    // A count past 2^31 - 1 comes back negative; no editor holds that many lines, and there is
    // nothing to read either way.
    READER->R1 = dk_mle_query_lines(READER->HANDLE_MC_MLE);
    if (READER->R1 < 0)
        READER->R1 = 0;
    READER->DEADLINE_MS =
        monotonic_ms() + static_cast<uint64_t>(desktop::request_timeout_ms()) * DUMP_TIMEOUTS;
    return READER->R1 == 0 ? RC_DUMP_FAILED : RC_DONE;
}

bool header_line(const editor_reader *READER) {
    return READER->R == 1;
}

bool lines_left(const editor_reader *READER) {
    return READER->R < READER->R1;
}

int32_t read_next_line(editor_reader *READER, char *LINE) {
    LINE[0] = 0;
    if (monotonic_ms() >= READER->DEADLINE_MS)
        return RC_DUMP_FAILED;
    uint32_t LINE_START = READER->INSERTION_POINT;
    dk_mle_read_line_next(READER->HANDLE_MC_MLE, READER->PUBLIC_BUFFER, &READER->INSERTION_POINT);
    // A counted line spans at least one position. None means that the console ended or lost its
    // text, and every line from here on would be made up.
    if (READER->INSERTION_POINT == LINE_START)
        return RC_DUMP_FAILED;
    ++READER->R;
    // The console's process can write the block at any time, a terminating zero or not: the line
    // is taken from it once, and ended here, so that nothing reads past the block.
    size_t LENGTH = strnlen(READER->PUBLIC_BUFFER, PUBLIC_BUFFER_SIZE - 1);
    memcpy(LINE, READER->PUBLIC_BUFFER, LENGTH);
    LINE[LENGTH] = 0;
    return RC_DONE;
}
