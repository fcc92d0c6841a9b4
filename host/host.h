// Host services: what the tools expect of their operating system, as Linux code. Everything the
// tests must be able to fail passes through host::fault.
//
// Errors: a call that does something returns 0 on success and a negative errno code on failure
// (-ENOMEM, -EINVAL, ...). A call that hands out a handle returns it, or null (a stream) or a
// negative errno code (a descriptor) when it has none to give. Nothing here prints to standard
// output or ends the process.
//
// Test settings: every program linked with these services, the shipped ones included, reads three
// environment variables once, at its first host call.
//   QVHOST_FAULTS  comma-separated operations (fault_op, spelled as below), each alone for every
//                  call or as NAME@N for the Nth call only, made to fail; a bad entry is reported
//                  on standard error and ignored
//   QVHOST_TRACE   a file that host::trace appends its lines to
//   QVHOST_CLOCK   "virtual": pause and beep return at once instead of taking their time
// They give whoever sets them nothing beyond what that person can already do: each only makes the
// program's own calls fail, return sooner or append lines to a file the person names, and the
// programs run with the rights of the one who starts them (an operator, a script, a service
// manager's unit whose environment its administrator writes). Where the environment comes from
// someone with fewer rights than the process, as for a program installed set-user-ID or with file
// capabilities (the kernel's secure-execution mode), all three are ignored, so that nobody can
// make a privileged process fail its calls or write a file of their choosing.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace host {

// Shared memory. A block is readable and writable at once, its pages committed when first touched
// below 2 MiB and when it is made from 2 MiB on, and lies below 4 GiB so that a 32-bit field can
// carry its address. shared_allocate leaves *address null when it fails.
int shared_allocate(void **address, uint32_t size);
int shared_release(void *address);

// Giving a block to another process; the desktop carries the descriptor between processes.
// shared_descriptor: the descriptor behind a block allocated here, and its size; -EINVAL when the
// address is no such block.
int shared_descriptor(const void *address, uint32_t *size);
// shared_adopt: maps a received block at the address it has in its giver; -EEXIST when that
// address is taken here.
int shared_adopt(int descriptor, void *address, uint32_t size);
// shared_drop: unmaps an adopted block.
int shared_drop(void *address);

// Text streams: a newline written goes out as CR LF, and CR LF reads back as a newline.
// open_text translates for modes "r", "w" and "a"; any mode with "b" is a plain binary stream.
// Returns null on failure, as fopen does; the stream is closed with fclose. Every stream and
// descriptor the host services open is close-on-exec.
FILE *open_text(const char *name, const char *mode);
// Creates a new file for a text stream of mode "w". The last six characters of name, which must
// be "XXXXXX", are replaced by ones that give a name no file has yet; an existing file or a
// symbolic link is never opened. Mode 0666 less the umask. Null on failure.
FILE *create_text(char *name);
// Makes standard output a text stream. Programs call it first thing: it also opens /dev/null on
// any of descriptors 0 to 2 that is closed, so that no file opened later takes a standard
// stream's place. When standard output is a terminal every write is flushed at once.
void text_stdout();
// Writes all of bytes to descriptor, resuming after signals and short writes.
int write_all(int descriptor, std::string_view bytes);
// printf's text as a string of the length it needs: for messages and reports built in memory.
template <typename... Values> std::string printed(const char *pattern, Values... values) {
    char text[256];
    int length = std::snprintf(text, sizeof text, pattern, values...);
    if (length < 0)
        return {};
    if (static_cast<size_t>(length) < sizeof text)
        return std::string(text, static_cast<size_t>(length));
    std::string longer(static_cast<size_t>(length), '\0');
    std::snprintf(longer.data(), longer.size() + 1, pattern, values...);
    return longer;
}

// Files someone else may have planted (in a folder another user may write). open_regular opens
// PATH, relative to the folder descriptor FOLDER (AT_FDCWD for the working folder), with FLAGS
// (O_RDONLY, O_WRONLY or O_RDWR, perhaps O_APPEND), not following a link in its last part and
// without blocking on a FIFO. With `create`, a missing file is made with MODE by O_CREAT | O_EXCL,
// which makes nothing through a link, dangling or not. Returns a close-on-exec descriptor of a
// regular file; a file opened for writing has no other name (one hard link), so a name planted
// beside another file's cannot lend it out. Otherwise the open's own negative errno, -ELOOP for a
// link, -EINVAL for anything but a regular file, -EMLINK for a file to be written that has other
// names.
int open_regular(int folder, const char *path, int flags, bool create, mode_t mode);
// The same for a file of the process's own, created when missing: the folders on the way are
// followed one at a time, a symbolic link among them only when it belongs to the process's user
// or to root (-ENOLINK otherwise), and a file that belongs to another user is refused (-EPERM).
int open_own(const char *path, int flags, mode_t mode);
// Words for a failure of either, as strerror gives them for the open's own.
const char *open_reason(int failure);

// Suspends the calling thread for ms milliseconds.
void pause(uint32_t ms);
// Sounds a tone of frequency Hz for ms milliseconds and returns when it is over.
void beep(uint32_t frequency, uint32_t ms);

// Message files: fetches message id from the message file, with the inserts put in, and copies
// at most buffer_length characters of it into buffer (no terminating zero). Stores the length
// delivered; -ENOENT when the file cannot be read, -ENOMSG when it holds no such message.
int message_get(const char *file, uint32_t id, const char *const *inserts, uint32_t insert_count,
                char *buffer, uint32_t buffer_length, uint32_t *length_read);

// The operations a test can make fail; QVHOST_FAULTS spells them as they are named here. A new
// one goes last, and settings.cpp checks its table of names against the last at compile time.
enum class fault_op {
    shm_alloc,
    shm_free,
    shm_give,
    win_register,
    msgq_create,
    win_process,
    start_program,
    start_thread,
};

// The test seam: true when QVHOST_FAULTS makes this call of the operation fail.
bool fault(fault_op operation);
// Appends one line to the QVHOST_TRACE file, when that setting names one.
void trace(std::string_view line);

} // namespace host
