// The window tree: records linked to their parent and siblings, walked in place.
#include "desktop/server/state.h"

#include <cstdio>

namespace desktop::server_side {
namespace {

// The window after w in tree order (parents before children, siblings oldest first), staying
// below top; 0 when the walk is done. *depth follows the steps down and up.
window next_in_tree(const server_state &server, window w, window top, uint32_t *depth) {
    // Depth first: a child, when there is one, comes before the siblings of w.
    const window_record *record = &server.windows.at(w);
    if (record->first_child != 0) {
        ++*depth;
        return record->first_child;
    }
    // Climbs until some level has a next sibling. The test against top comes before the sibling is
    // read, so siblings of top stay out of the walk. From a leaf at depth 3 whose parent has a
    // next sibling, one climb gives that sibling at depth 2.
    while (w != top) {
        if (record->next_sibling != 0)
            return record->next_sibling;
        w = record->parent;
        record = &server.windows.at(w);
        --*depth;
    }
    return 0;
}

// Takes w out of its sibling chain by changing only the neighbours and the parent. The record
// stays in the map with its own links unchanged, and w must have a parent in the map.
void unlink(server_state &server, window w) {
    window_record &record = server.windows.at(w);
    window_record &parent = server.windows.at(record.parent);
    // A missing neighbour means w was at that end of the chain, so the parent's end moves instead.
    // For an only child both ends become 0.
    if (record.previous_sibling != 0)
        server.windows.at(record.previous_sibling).next_sibling = record.next_sibling;
    else
        parent.first_child = record.next_sibling;
    if (record.next_sibling != 0)
        server.windows.at(record.next_sibling).previous_sibling = record.previous_sibling;
    else
        parent.last_child = record.previous_sibling;
}

// Keeps a window's text on one quoted line: a newline becomes \x0a. The cut at 200 counts input
// bytes, so the result can be up to four times as long, plus the dots.
std::string printable(const std::string &text) {
    std::string out;
    // unsigned char keeps bytes from 0x80 up positive, so they are escaped as two hex digits, one
    // byte at a time.
    for (unsigned char c : text.substr(0, 200)) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return text.size() > 200 ? out + "..." : out;
}

} // namespace

void tree_start(server_state &server) {
    // Has to run before the first tree_create, which looks its parent up in the map.
    server.windows[desktop_window] = window_record{};
}

window tree_create(server_state &server, client &owner, window parent, uint16_t id, uint32_t kind,
                   std::string_view text) {
    window made = server.next_window++;
    window_record record;
    record.parent = parent;
    record.id = id;
    record.kind = kind;
    record.text = text;
    record.owner = owner.registration;
    record.process = owner.process;
    window_record &above = server.windows.at(parent);
    // New windows join at the tail, which keeps siblings oldest first.
    record.previous_sibling = above.last_child;
    if (above.last_child != 0)
        server.windows.at(above.last_child).next_sibling = made;
    else
        above.first_child = made;
    above.last_child = made;
    server.windows.emplace(made, std::move(record));
    ++owner.window_count;
    // Only direct children of the desktop go into tops; tree_drop_owner reaches the deeper ones
    // through them.
    if (parent == desktop_window)
        owner.tops.insert(made);
    return made;
}

std::vector<window> tree_destroy(server_state &server, window top) {
    std::vector<window> gone;
    uint32_t depth = 0;
    // Handles are gathered before anything is erased, because the walk reads the links of these
    // records. Parents come before children in the result, top first.
    for (window w = top; w != 0; w = next_in_tree(server, w, top, &depth))
        gone.push_back(w);
    const window_record &record = server.windows.at(top);
    // Every window below another belongs to the owner of that one.
    if (auto owner = server.registered.find(record.owner); owner != server.registered.end()) {
        owner->second->window_count -= gone.size();
        // Does nothing when top is not a direct child of the desktop, as it was never in the set.
        owner->second->tops.erase(top);
    }
    // Only top needs unlinking, since the links below it vanish with their records. It must come
    // before the erase, which removes the record that unlink reads.
    unlink(server, top);
    for (window w : gone)
        server.windows.erase(w);
    server.window_locks_to_sweep = true;
    return gone;
}

void tree_drop_owner(server_state &server, client &owner) {
    // A copy, because tree_destroy erases from the owner's set while this loop runs.
    std::vector<window> tops(owner.tops.begin(), owner.tops.end());
    for (window top : tops)
        tree_destroy(server, top);
}

std::vector<listing_row> tree_rows(const server_state &server) {
    std::vector<listing_row> rows;
    uint32_t depth = 0;
    for (window w = desktop_window; w != 0; w = next_in_tree(server, w, desktop_window, &depth))
        rows.push_back({w, depth});
    return rows;
}

void tree_row_text(const server_state &server, const listing_row &row, std::string &out) {
    auto found = server.windows.find(row.handle);
    // Destroyed since the listing began.
    if (found == server.windows.end())
        return;
    const window_record &record = found->second;
    // Two spaces a level: a top-level window, at depth 1, is indented by 2.
    out.append(static_cast<size_t>(row.depth) * 2, ' ');
    if (row.handle == desktop_window) {
        out += "window 1 desktop\n";
        return;
    }
    // Holds only the short fixed fields; the text is appended separately because its escaped form
    // can outgrow this buffer.
    char head[160];
    std::snprintf(head, sizeof head, "window %u id %u process %d %s %s%s \"", row.handle, record.id,
                  record.process, record.visible ? "visible" : "hidden",
                  record.minimized ? "minimized" : "normal",
                  record.kind == static_cast<uint32_t>(kind::editor) ? " editor" : "");
    out += head;
    out += printable(record.text);
    out += "\"\n";
}

} // namespace desktop::server_side
