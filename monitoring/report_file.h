// The file a report replaces, as a metrics collector reads it: the new report is written into a
// file without a name in the same folder, named .qvstat- and 16 hex digits (the same length
// whatever the file's own name, so every legal name can be replaced) and renamed over the file, so
// a reader sees the old report or the new one, whole, and never the temporary under a name it
// collects. SIGTERM, SIGINT and SIGHUP on the way remove the temporary. Only a SIGKILL between
// naming and renaming leaves one, and the next run that succeeds removes it.
//
// The folder and the temporary are opened, and the temporary locked, before the probe, and known
// afterwards by what they are open on: when a library has closed either descriptor or put
// another file on its number, the folder is opened again by its name and used only if it is the
// same folder, and a fresh temporary is made in it. The report never goes into another folder.
//
// Errors: the calls return 0 or a negative errno code; -ESTALE when the folder's name now names
// another folder.
#pragma once

#include <climits>
#include <string_view>
#include <sys/types.h>

#include "monitoring/descriptor.h"

namespace monitoring {

inline constexpr std::string_view report_temporary_prefix = ".qvstat-";
inline constexpr size_t report_temporary_digits = 16;

// Everything the replacement needs, made ready beforehand: the folder and the temporary held
// open, the file's name in the folder, the mode, room for the temporary's name. So the watchdog's
// thread can replace the file with system calls alone, while the probe may hold any lock of the
// process.
struct report_file {
    char folder_path[PATH_MAX] = {};
    const char *name = nullptr;
    mode_t mode = 0666;
    int folder = -1;
    identity folder_id;
    int temporary_descriptor = -1;
    identity temporary_id;
    bool named = false; // the temporary has its name in the folder
    char temporary[report_temporary_prefix.size() + report_temporary_digits + 1] = {};
    char proc_path[40] = {};
};

// Opens PATH's folder and a locked temporary in it, and works out the names; PATH must outlive
// the value.
int report_file_open(const char *path, report_file &file);

// Replaces the file with the report. System calls on the prepared data alone.
int report_file_replace(report_file &file, std::string_view report);

// Removes the temporaries of runs that were killed before they could: regular files of the
// temporaries' names that no running writer holds locked. Nothing is followed, and no other kind
// of file is opened.
void report_file_remove_stale(const report_file &file);

} // namespace monitoring
