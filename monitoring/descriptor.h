// Descriptors the monitoring programs keep through the probe, known by what they are open on
// rather than by their number: a library may close any number, open another file on it or dup2
// one over it, and the number then names something else.
//
// Errors: the calls return 0 or a negative errno code; -EBADF when a kept descriptor no longer is
// what was kept.
#pragma once

#include <string_view>
#include <sys/types.h>

namespace monitoring {

// What a descriptor is open on: its file's device and inode.
struct identity {
    dev_t device = 0;
    ino_t inode = 0;
};

int identity_of(int descriptor, identity *found);
// Whether DESCRIPTOR is still open on the file kept as ID.
bool still_is(int descriptor, const identity &id);

// A standard stream kept on a descriptor of its own, close-on-exec.
struct kept_stream {
    int descriptor = -1;
    identity id;
};

// Keeps standard output and standard error for the program, and puts /dev/null on descriptors 1
// and 2 for the rest of the process: a program a library starts then never holds the caller's
// output open, nor writes into it. The kept descriptors are close-on-exec, and a child forked
// without exec closes them as it starts. Opens /dev/null on any of 0 to 2 found closed first,
// so that no file opened later takes a standard stream's place; a stream found closed is kept as
// one that cannot be written (-EBADF), as it was. Once only.
int keep_standard_streams(kept_stream &out, kept_stream &err);

// Writes all of BYTES to the kept stream; -EBADF when its descriptor is no longer the stream.
int write_kept(const kept_stream &stream, std::string_view bytes);

} // namespace monitoring
