// loggrab's side of the console: finding the console's window (starting the console program
// when it is not there) and its editor, giving the console's process the shared block, and
// reading the editor's lines through that block. Each routine returns RC_DONE (0) or the
// negative exit code of the step that failed (consolecapture/exit_codes.h).
#pragma once

#include "desktop/desktop.h"

#include <cstdint>

// The block the console's editor copies each line into; one line and its zero fill it.
constexpr uint32_t PUBLIC_BUFFER_SIZE = 8192;

// A dump reads its lines for at most this many request timeouts (QVDESKTOP_TIMEOUT, 30 s
// without it, so 150 s), counted from when it counts them: other runs wait for the console's
// lock one request timeout, and no console, however many lines it claims and however slowly it
// answers, keeps the lock for much longer than five of those.
constexpr uint32_t DUMP_TIMEOUTS = 5;

// The line walk of a dump: where it stands in the editor and when it has to stop.
struct editor_reader {
    desktop::window HANDLE_MC_MLE;
    char *PUBLIC_BUFFER;      // written by the console's process, so never trusted
    uint32_t INSERTION_POINT; // where the next line starts
    int32_t R;                // lines read so far
    int32_t R1;               // lines to read, counted once the console is minimized and hidden
    uint64_t DEADLINE_MS;     // on the monotonic clock
};

// Searches the desktop for the console's window by TITLE; when it is not there, starts the
// console program once and searches again every second, six searches in all. RC_NO_CONSOLE
// when the sixth search fails too.
int32_t find_console(const char *TITLE, desktop::window *HANDLE_MC);

// The console's editor: its client window, within two levels below HANDLE_MC.
int32_t find_editor(desktop::window HANDLE_MC, desktop::window *HANDLE_MC_MLE);

// Allocates the shared block and gives it to the process that owns HANDLE_MC, with write
// access. The block is never released: it must stay valid in the console until this run ends.
int32_t share_block(desktop::window HANDLE_MC, char **PUBLIC_BUFFER);

// Counts the editor's lines before the console is touched: RC_NO_LINES when it has none, and
// there is nothing to dump.
int32_t begin_reading(editor_reader *READER, desktop::window HANDLE_MC_MLE);

// Counts the editor's lines again, once the console is minimized and hidden (that count is the
// one dumped: lines added later are left for the next dump), and starts the walk over
// PUBLIC_BUFFER and its clock. RC_DUMP_FAILED when the editor has no lines any more (it had some
// a moment ago, so the console ended, lost its text or went silent).
int32_t start_walk(editor_reader *READER, char *PUBLIC_BUFFER);

// True while lines are left to read.
bool lines_left(const editor_reader *READER);

// Reads the next line, without its last character, into LINE (PUBLIC_BUFFER_SIZE characters):
// at most PUBLIC_BUFFER_SIZE - 1 of them, whatever the console wrote into the block, and a zero.
// RC_DUMP_FAILED, with nothing read, when the line is gone (the console ended or lost its text)
// or the walk's time is up.
int32_t read_next_line(editor_reader *READER, char *LINE);

// Whether the line read last is the editor's first: the console's header, which the log leaves
// out since it is the title line of $QVPATH/MSGCON.TXT and no message.
bool header_line(const editor_reader *READER);
