// loggrab's log file: a dump writes a new file beside $QVPATH/MSGLOG.TXT and renames it over the
// log when it is done, or removes it when the dump is abandoned, so that the log is either the
// one found or a new one, never half of one. The routines return 0 for success and -1 for a
// failure.
#pragma once

#include "consolecapture/qvpath.h"

#include <cstddef>
#include <cstdint>

constexpr size_t NEW_PATH_SIZE = PATH_SIZE + 7; // room for the new log wherever the log fits

// The paths of one dump's log.
struct log_file {
    char msglog[PATH_SIZE];
    char msgnew[NEW_PATH_SIZE]; // the new log until it replaces the old one
};

// Creates the new log under a name no file has yet, never over an existing file or through a
// symbolic link, for mpx_file_write.
int32_t open_log(log_file *LOG);

// Closes the new log and renames it over the log. When the rename fails the new log is removed
// and the log stays as it was; -1 when the close or the rename failed.
int32_t replace_log(log_file *LOG);

// Closes and removes the new log: the dump was stopped by a signal and the log stays as it was.
void remove_log(log_file *LOG);
