// The console tool's window and editor library: finding a window by title prefix or by
// identifier, and reading or clearing a multi-line editor that may live in another process.
//
// Results: 0 for success and a negative value for a failure, -1 or -2 as each entry says;
// dk_mle_query_lines gives a count and dk_mle_clear the editor's reply instead. No entry keeps
// state between calls. The library is published whole: no program of this tree calls
// dk_mle_read_line or dk_mle_clear (only their tests do), and they stay for the library's other
// users.
#pragma once

#include "desktop/desktop.h"

#include <cstdint>

// The most characters one line fetch selects: a line and its zero fill the 8192-byte block the
// console tool shares with the editor, so a longer line arrives cut to this many characters.
constexpr uint32_t DK_LINE_MAX = 8191;

// Searches the children of *HANDLE, in enumeration order, for the first window whose text
// begins with TITLE, letter case ignored. 0 found (*HANDLE is that window), -1 not found
// (*HANDLE is 0), -2 TITLE longer than 80 characters (*HANDLE unchanged, nothing searched).
int32_t dk_window_from_title(desktop::window *HANDLE, const char *TITLE);

// Searches the children of *HANDLE and their children, each child before its own children, for
// a window carrying identifier ID. 0 found (*HANDLE is that window), -1 not found (unchanged).
int32_t dk_find_id(desktop::window *HANDLE, uint32_t ID);

// The editor's line count; a failed request reads as 0 lines.
int32_t dk_mle_query_lines(desktop::window HANDLE);

// Copies the line that starts at *INSERTION_POINT, without its last character, into BUFFER and
// moves *INSERTION_POINT to the next line's start. BUFFER lies in memory the editor's process
// can write at the same address and holds DK_LINE_MAX + 1 characters. Returns 0.
int32_t dk_mle_read_line_next(desktop::window HANDLE, char *BUFFER, uint32_t *INSERTION_POINT);

// Copies line LINE (from 0), without its last character, into BUFFER, as above. 0, or -1 with
// BUFFER empty when LINE is negative or the editor has no such line.
int32_t dk_mle_read_line(desktop::window HANDLE, char *BUFFER, int32_t LINE);

// Deletes the selected text of the child of HANDLE that carries identifier BUTTON; returns the
// editor's reply to the clear request (0 also when there is no such child).
int32_t dk_mle_clear(desktop::window HANDLE, uint32_t BUTTON);
