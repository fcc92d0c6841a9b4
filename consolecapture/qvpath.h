// Paths of loggrab's files in the subsystem's directory: QVPATH with a file name appended, for
// the title file and the log alike.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t PATH_SIZE = 1025;

// QVPATH with FILE_NAME appended into PATH (SIZE characters); -1 when QVPATH is not set or the
// path does not fit, 0 otherwise.
int32_t build_path(char *PATH, const char *FILE_NAME, size_t SIZE = PATH_SIZE);
