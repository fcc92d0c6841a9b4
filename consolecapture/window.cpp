// The console tool's window and editor library.
#include "consolecapture/window.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <strings.h>

namespace {

constexpr size_t TITLE_MAX = 80;

// Selects LENGTH - 1 characters from P, so that the character ending the line stays out, and
// has the editor copy them into BUFFER. With LENGTH 0 there is no line at P: a selection would
// run backwards over the line before, so nothing is requested and BUFFER stays as it is.
void dk_mle_fetch(desktop::window HANDLE, char *BUFFER, uint32_t P, uint32_t LENGTH) {
    if (LENGTH == 0)
        return;
    desktop::send_request(HANDLE, desktop::request_editor_set_selection, P,
                          P + std::min(LENGTH - 1, DK_LINE_MAX));
    // The editor takes a 32-bit address; the shared block lies below 4 GiB.
    desktop::send_request(HANDLE, desktop::request_editor_copy_selection,
                          static_cast<uint32_t>(reinterpret_cast<uintptr_t>(BUFFER)));
}

// The first child of PARENT, in enumeration order, that carries ID; 0 when none does.
desktop::window dk_child_with_id(desktop::window PARENT, uint32_t ID) {
    uint32_t enumeration = desktop::begin_enumeration(PARENT);
    desktop::window child = desktop::read_next_window(enumeration);
    while (child != 0 && desktop::read_window_id(child) != ID)
        child = desktop::read_next_window(enumeration);
    desktop::end_enumeration(enumeration);
    return child;
}

uint32_t dk_mle_line_length(desktop::window HANDLE, uint32_t P) {
    return desktop::send_request(HANDLE, desktop::request_editor_line_length, P);
}

} // namespace

int32_t dk_window_from_title(desktop::window *HANDLE, const char *TITLE) {
    size_t LENGTH = strlen(TITLE);
    if (LENGTH > TITLE_MAX)
        return -2;
    char BUFFER[TITLE_MAX + 1];
    int32_t result = -1;
    uint32_t enumeration = desktop::begin_enumeration(*HANDLE);
    while ((*HANDLE = desktop::read_next_window(enumeration)) != 0) {
        BUFFER[0] = 0; // a window that is gone by now copies nothing
        desktop::read_window_text(*HANDLE, BUFFER, static_cast<uint32_t>(LENGTH + 1));
        if (strncasecmp(BUFFER, TITLE, LENGTH) == 0) {
            result = 0;
            break;
        }
    }
    desktop::end_enumeration(enumeration);
    return result;
}

int32_t dk_find_id(desktop::window *HANDLE, uint32_t ID) {
    desktop::window found = 0;
    uint32_t children = desktop::begin_enumeration(*HANDLE);
    desktop::window child;
    while (found == 0 && (child = desktop::read_next_window(children)) != 0)
        found = desktop::read_window_id(child) == ID ? child : dk_child_with_id(child, ID);
    desktop::end_enumeration(children);
    if (found == 0)
        return -1;
    *HANDLE = found;
    return 0;
}

int32_t dk_mle_query_lines(desktop::window HANDLE) {
    return static_cast<int32_t>(desktop::send_request(HANDLE, desktop::request_editor_line_count));
}

int32_t dk_mle_read_line_next(desktop::window HANDLE, char *BUFFER, uint32_t *INSERTION_POINT) {
    BUFFER[0] = 0;
    uint32_t P = *INSERTION_POINT;
    uint32_t L = dk_mle_line_length(HANDLE, P);
    dk_mle_fetch(HANDLE, BUFFER, P, L);
    *INSERTION_POINT = P + L;
    return 0;
}

int32_t dk_mle_read_line(desktop::window HANDLE, char *BUFFER, int32_t LINE) {
    BUFFER[0] = 0;
    // Lines count from 0, so LINE equal to the line count is past the last line.
    if (LINE < 0 || dk_mle_query_lines(HANDLE) <= LINE)
        return -1;
    uint32_t P = 0;
    for (int32_t i = 0; i < LINE; ++i)
        P += dk_mle_line_length(HANDLE, P);
    dk_mle_fetch(HANDLE, BUFFER, P, dk_mle_line_length(HANDLE, P));
    return 0;
}

int32_t dk_mle_clear(desktop::window HANDLE, uint32_t BUTTON) {
    desktop::window editor =
        BUTTON > 0xFFFF ? 0 : desktop::find_child_by_id(HANDLE, static_cast<uint16_t>(BUTTON));
    return static_cast<int32_t>(
        desktop::send_request(editor, desktop::request_editor_clear_selection));
}
