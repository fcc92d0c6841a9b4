// loggrab's exit codes, shared by its three files: 0 when the run did its work, a negative code
// for the step that failed.
#pragma once

#include <cstdint>

constexpr int32_t RC_DONE = 0;
constexpr int32_t RC_NO_REGISTRATION = -1;
constexpr int32_t RC_NO_QUEUE = -2;
constexpr int32_t RC_NO_CONSOLE = -3;
constexpr int32_t RC_NO_EDITOR = -4;
constexpr int32_t RC_NO_LINES = -5;
constexpr int32_t RC_NO_BLOCK = -6;
constexpr int32_t RC_NO_OWNER = -7;
constexpr int32_t RC_NOT_GIVEN = -8;
// The dump is not whole: the log could not be written, the console ended or lost its text, or
// the dump ran out of time.
constexpr int32_t RC_DUMP_FAILED = -9;
constexpr int32_t RC_NO_TITLE = -10;
constexpr int32_t RC_CONSOLE_BUSY = -11;
