// The console tool's stream and text library: one input and one output text stream held here,
// the message-file fetch, and four trimmers that work in place on zero-terminated strings.
//
// Results: reads, writes and closes return 0 for success and -1 for a failure; the opens return
// the stream, or null when it cannot be opened; getString returns 0, or all bits set on failure;
// the trimmers always return 0. The streams are the module's, so one thread at a time uses it.
// The library is published whole: no program of this tree calls mpx_file_open_append,
// mpx_file_open_out, mpx_file_open_out_b or getString (only their tests do), and they stay for
// the library's other users.
#pragma once

#include <cstdint>
#include <cstdio>

// The module's streams; none (null) until an open stores one, none again after a close.
extern FILE *_WRITE_STREAM;
extern FILE *_READ_STREAM;

// Output opens: modes "a" and "w" translate newlines to CR LF, "wb" writes bytes as they are.
// Each stores its stream (or none) in _WRITE_STREAM and returns it.
FILE *mpx_file_open_append(const char *FILE_NAME);
FILE *mpx_file_open_out(const char *FILE_NAME);
FILE *mpx_file_open_out_b(const char *FILE_NAME);
// Output open of a new file, mode "w": FILE_NAME ends in "XXXXXX", which is replaced by a name
// no file has yet; an existing file or a symbolic link is never opened. Stores the stream (or
// none) in _WRITE_STREAM and returns it.
FILE *mpx_file_open_out_new(char *FILE_NAME);
// Input open, mode "r" (CR LF reads as a newline); stores its stream in _READ_STREAM.
FILE *mpx_file_open_in(const char *FILE_NAME);

// Reads one line of at most 259 characters into BUFFER (260 characters at least) and cuts its
// last character; 0 when a line was read, -1 at the end of the file or on an error.
int32_t mpx_file_read(char *BUFFER);
// Writes BUFFER and a blank, or a single newline when BUFFER is empty or begins with a carriage
// return; the sum of the write results, each 0 on success and -1 on failure.
int32_t mpx_file_write(const char *BUFFER);
// Close the stored stream: 0 on success, -1 on failure or when none is stored.
int32_t mpx_file_close_out();
int32_t mpx_file_close_in();

// Fetches message id from a message file with its inserts; buffer holds bufferLength characters
// and one more for the zero. The text is cut at its first line end. 0, or all bits set on failure.
uint32_t getString(const char *MSG_FILE_NAME, uint32_t id, char *buffer, uint32_t bufferLength,
                   const char *const *inserts, uint32_t numberOfInserts, uint32_t *lengthRead);

// Trimmers; only the blank (32) counts as a blank. Each returns 0.
int32_t dk_nolspace(char *BUFFER); // leading blanks
int32_t dk_norspace(char *BUFFER); // trailing blanks
int32_t dk_nocrlf(char *BUFFER);   // trailing carriage returns and line feeds
int32_t dk_nospace(char *BUFFER);  // leading, then trailing blanks
