// The multi-line editor control's text model.
#include "desktop/client/session.h"

#include <algorithm>

namespace desktop::detail {

// Counts, measures and edits text held in one string, with the selection kept as two byte offsets
// in either order. editor_select clamps both to the text size; the functions that use the
// selection sort them first.
uint32_t editor_line_count(const editor_state &editor) {
    const std::string &text = editor.text;
    auto ends = static_cast<uint32_t>(std::count(text.begin(), text.end(), '\n'));
    // Text after the last '\n' is one more line: "a\nb" gives 2, "a\n" gives 1.
    return ends + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

uint32_t editor_line_length(const editor_state &editor, uint32_t position) {
    const std::string &text = editor.text;
    if (position >= text.size())
        return 0;
    size_t end = text.find('\n', position);
    // Counts from position, line end included: in "ab\ncd", position 1 gives 2.
    size_t stop = end == std::string::npos ? text.size() : end + 1;
    return static_cast<uint32_t>(stop - position);
}

void editor_select(editor_state &editor, uint32_t anchor, uint32_t cursor) {
    auto size = static_cast<uint32_t>(editor.text.size());
    editor.anchor = std::min(anchor, size);
    editor.cursor = std::min(cursor, size);
}

std::string_view editor_selection(const editor_state &editor) {
    // Appends and clears keep both ends inside the text, so no clamping is needed here.
    uint32_t start = std::min(editor.anchor, editor.cursor);
    uint32_t end = std::max(editor.anchor, editor.cursor);
    // The view points into editor.text, so changing the text invalidates it.
    return std::string_view(editor.text).substr(start, end - start);
}

uint32_t editor_clear(editor_state &editor) {
    uint32_t start = std::min(editor.anchor, editor.cursor);
    uint32_t end = std::max(editor.anchor, editor.cursor);
    editor.text.erase(start, end - start);
    // Both ends meet at start, which the shortened text still contains.
    editor.anchor = editor.cursor = start;
    return end - start;
}

} // namespace desktop::detail
