// The recording's lines (qvrecord(1)), declared once for the recorder that writes them and for
// qvsim replay, which reads them: the head each process writes first, and for each entry its
// fields before " -> " and after it, in the order they are written. Header only, using nothing of
// the C++ runtime, as the recorder's libraries need libc alone.
#pragma once

#include <cstddef>
#include <cstdint>

#include "subsys/library.h"

namespace recording {

// The first words of the comment line each process begins with: "# qvrecord 1 pid=PID
// target=FOLDER", and " error=TEXT" when the target could not be loaded.
inline constexpr char HEAD[] = "# qvrecord 1";

// Every call line: "ENTRY at=SECONDS.MICROSECONDS pid=PID INPUTS took=MICROSECONDS -> OUTPUTS".
inline constexpr char AT[] = "at";
inline constexpr char PID[] = "pid";
inline constexpr char TOOK[] = "took";
inline constexpr char ARROW[] = " -> ";

inline constexpr size_t MOST_FIELDS = 4;

// An entry's fields, each list ended by a null or by its size.
struct row {
    subsys::entry entry;
    const char *inputs[MOST_FIELDS];
    const char *outputs[MOST_FIELDS];
};

// In the order of subsys::entry: rows[size_t(id)] is the entry id's row.
inline constexpr row rows[subsys::entry_count] = {
    {subsys::entry::status32, {"service", "state", "name"}, {"rc", "state", "name"}},
    {subsys::entry::status16, {"service", "status", "name"}, {"rc", "status", "name"}},
    // count in: the capacity; entries out: as many as the count says and the capacity allows.
    {subsys::entry::services, {"kind", "level", "reserved", "count"}, {"rc", "count", "entries"}},
    {subsys::entry::appc, {"vcb"}, {"vcb", "reply"}},
    {subsys::entry::mgtverb, {"vcb"}, {"vcb", "reply"}},
};

constexpr const row &row_of(subsys::entry id) {
    return rows[static_cast<size_t>(id)];
}

// A null pointer, in place of a number or of bytes.
inline constexpr char NONE[] = "null";

// The verbs' reply field: "OFFSET:HEX", the reply buffer's bytes from the first the call changed
// to the last; REPLY_UNCHANGED when it changed none; REPLY_UNRECORDED when the recorder could not
// copy the buffer to compare (larger than LARGEST_REPLY, or no memory for the copy), so that what
// the call changed is not known and the line cannot be replayed.
inline constexpr char REPLY_UNCHANGED[] = "-";
inline constexpr char REPLY_UNRECORDED[] = "unrecorded";
inline constexpr uint32_t LARGEST_REPLY = 64u << 20;

} // namespace recording
