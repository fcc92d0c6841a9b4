// Windows of the calling thread, enumerations of a window's children and what can be asked of
// any window: its text, identifier, state and owner.
#include "desktop/client/session.h"
#include "desktop/desktop.h"
#include "host/host.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace desktop {
namespace {

using detail::call;
using detail::make_header;
using detail::message;
using detail::session;

// Unpacks a reply payload into window handles, the reverse of the server's handles_payload. The
// division drops trailing bytes that make no whole handle, so the copy never reads past the
// payload.
std::vector<window> handles_in(const std::string &payload) {
    std::vector<window> handles(payload.size() / sizeof(window));
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (!handles.empty())
        std::memcpy(handles.data(), payload.data(), handles.size() * sizeof(window));
    return handles;
}

} // namespace

window create_window(window parent, uint16_t id, std::string_view text, kind window_kind) {
    if (session.queue == 0)
        return 0;
    message reply;
    if (call(make_header(wire::create, parent, id, static_cast<uint32_t>(window_kind)), text,
             reply) != 0)
        return 0;
    // This local record lets append_editor_text check the kind and store text without asking the
    // server.
    detail::owned_window &owned = session.windows[reply.head.window];
    owned.window_kind = window_kind;
    return reply.head.window;
}

int destroy_window(window target) {
    message reply;
    int status = call(make_header(wire::destroy, target), reply);
    if (status != 0)
        return status;
    // The server answers with the handles it destroyed, those below target included, so the local
    // records of the whole subtree go together.
    for (window gone : handles_in(reply.payload))
        session.windows.erase(gone);
    return 0;
}

int append_editor_text(window editor, std::string_view text) {
    auto it = session.windows.find(editor);
    // Only windows recorded by create_window are found here, so an editor created elsewhere gives
    // error_no_window even while it exists.
    if (it == session.windows.end() || it->second.window_kind != kind::editor)
        return error_no_window;
    it->second.editor.text.append(text);
    return 0;
}

uint32_t begin_enumeration(window parent) {
    message reply;
    if (call(make_header(wire::children, parent), reply) != 0)
        return 0;
    std::vector<window> windows = handles_in(reply.payload);
    // A long list comes in pieces; the bound keeps out what was made after the first, so the
    // walk stays a snapshot (a parent destroyed meanwhile ends it with what was had).
    uint32_t bound = reply.head.param2;
    // Each pass overwrites reply, so param1 (1 while more is to come) belongs to the newest piece.
    // The last handle received tells the server where to resume.
    while (reply.head.param1 == 1 && !windows.empty() &&
           call(make_header(wire::children, parent, windows.back(), 0, bound), reply) == 0) {
        std::vector<window> more = handles_in(reply.payload);
        windows.insert(windows.end(), more.begin(), more.end());
    }
    uint32_t handle = session.next_enumeration++;
    session.enumerations.push_back({handle, std::move(windows)});
    return handle;
}

// Returns 0 both at the end of the snapshot and for an unknown enumeration. A handle may name a
// window destroyed since begin_enumeration.
window read_next_window(uint32_t enumeration) {
    for (auto &walk : session.enumerations)
        if (walk.handle == enumeration)
            return walk.next < walk.windows.size() ? walk.windows[walk.next++] : 0;
    return 0;
}

int end_enumeration(uint32_t enumeration) {
    auto gone = std::erase_if(session.enumerations, [enumeration](const auto &walk) {
        return walk.handle == enumeration;
    });
    // Nothing erased means the handle is unknown or already ended, so ending twice gives
    // error_refused.
    return gone ? 0 : error_refused;
}

uint32_t read_window_text(window target, char *buffer, uint32_t capacity) {
    if (capacity == 0)
        return 0;
    // Terminated before the request, so a failed call leaves an empty string.
    buffer[0] = 0;
    message reply;
    if (call(make_header(wire::text, target), reply) != 0)
        return 0;
    // One place is kept for the zero: with capacity 8 and 12 characters of text, 7 are copied and
    // buffer[7] becomes the zero.
    auto copied = static_cast<uint32_t>(std::min<size_t>(reply.payload.size(), capacity - 1));
    std::memcpy(buffer, reply.payload.data(), copied);
    buffer[copied] = 0;
    return copied;
}

uint16_t read_window_id(window target) {
    message reply;
    if (call(make_header(wire::identifier, target), reply) != 0)
        return 0;
    return static_cast<uint16_t>(reply.head.param1);
}

window find_child_by_id(window parent, uint16_t id) {
    message reply;
    if (call(make_header(wire::from_id, parent, id), reply) != 0)
        return 0;
    return reply.head.window;
}

int read_window_state(window target, bool *visible, bool *minimized) {
    message reply;
    int status = call(make_header(wire::state, target), reply);
    if (status != 0)
        return status;
    *visible = reply.head.param1 != 0;
    *minimized = reply.head.param2 != 0;
    return 0;
}

int find_window_owner(window target, pid_t *process, pid_t *thread) {
    // Tested before anything is sent, so an injected fault leaves both out-parameters untouched.
    if (host::fault(host::fault_op::win_process))
        return error_fault;
    message reply;
    if (int status = call(make_header(wire::owner, target), reply); status != 0)
        return status;
    *process = static_cast<pid_t>(reply.head.param1);
    *thread = static_cast<pid_t>(reply.head.param2);
    return 0;
}

} // namespace desktop
