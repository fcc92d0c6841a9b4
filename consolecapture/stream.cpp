// The console tool's stream and text library.
#include "consolecapture/stream.h"

#include "host/host.h"

#include <cstring>

FILE *_WRITE_STREAM = nullptr;
FILE *_READ_STREAM = nullptr;

namespace {

// A stream write as the callers see it: 0 on success, -1 on failure, whatever count the C
// library gives back, so that a sum of writes is negative exactly when one of them failed.
int32_t write_text(const char *text) {
    if (!_WRITE_STREAM)
        return -1;
    return fputs(text, _WRITE_STREAM) < 0 ? -1 : 0;
}

int32_t close_stream(FILE *&stream) {
    if (!stream)
        return -1;
    int result = fclose(stream);
    stream = nullptr;
    return result == 0 ? 0 : -1;
}

// Cuts the characters from the end of BUFFER that are in SET; an empty string stays as it is.
void trim_right(char *BUFFER, const char *SET) {
    for (size_t length = strlen(BUFFER); length > 0 && strchr(SET, BUFFER[length - 1]); --length)
        BUFFER[length - 1] = 0;
}

} // namespace

FILE *mpx_file_open_append(const char *FILE_NAME) {
    return _WRITE_STREAM = host::open_text(FILE_NAME, "a");
}

FILE *mpx_file_open_out(const char *FILE_NAME) {
    return _WRITE_STREAM = host::open_text(FILE_NAME, "w");
}

FILE *mpx_file_open_out_b(const char *FILE_NAME) {
    return _WRITE_STREAM = host::open_text(FILE_NAME, "wb");
}

FILE *mpx_file_open_out_new(char *FILE_NAME) {
    return _WRITE_STREAM = host::create_text(FILE_NAME);
}

FILE *mpx_file_open_in(const char *FILE_NAME) {
    return _READ_STREAM = host::open_text(FILE_NAME, "r");
}

int32_t mpx_file_read(char *BUFFER) {
    if (!_READ_STREAM)
        return -1;
    // fgets would leave a half-read line in BUFFER on a read error; read into a copy so that
    // BUFFER only changes when a line arrives.
    char line[260];
    if (!fgets(line, sizeof line, _READ_STREAM))
        return -1;
    size_t length = strlen(line);
    if (length > 0)
        line[length - 1] = 0;
    memcpy(BUFFER, line, length + 1);
    return 0;
}

int32_t mpx_file_write(const char *BUFFER) {
    if (BUFFER[0] != 0 && BUFFER[0] != '\r')
        return write_text(BUFFER) + write_text(" ");
    return write_text("\n");
}

int32_t mpx_file_close_out() {
    return close_stream(_WRITE_STREAM);
}

int32_t mpx_file_close_in() {
    return close_stream(_READ_STREAM);
}

uint32_t getString(const char *MSG_FILE_NAME, uint32_t id, char *buffer, uint32_t bufferLength,
                   const char *const *inserts, uint32_t numberOfInserts, uint32_t *lengthRead) {
    if (host::message_get(MSG_FILE_NAME, id, inserts, numberOfInserts, buffer, bufferLength,
                          lengthRead) != 0)
        return 0xFFFFFFFFu;
    buffer[*lengthRead] = 0;
    for (uint32_t i = 0; i < *lengthRead; ++i)
        if (buffer[i] == '\r' || buffer[i] == '\n')
            buffer[i] = 0;
    return 0;
}

int32_t dk_nolspace(char *BUFFER) {
    size_t skip = strspn(BUFFER, " ");
    if (skip > 0)
        memmove(BUFFER, BUFFER + skip, strlen(BUFFER + skip) + 1);
    return 0;
}

int32_t dk_norspace(char *BUFFER) {
    trim_right(BUFFER, " ");
    return 0;
}

int32_t dk_nocrlf(char *BUFFER) {
    trim_right(BUFFER, "\r\n");
    return 0;
}

int32_t dk_nospace(char *BUFFER) {
    dk_nolspace(BUFFER);
    return dk_norspace(BUFFER);
}
