// The direct channels from requesters to the threads that own the windows: taking and dropping
// them, and finding (or having the server make) the one to a window's owner.
#include "desktop/client/session.h"
#include "desktop/desktop.h"

#include <cstdint>
#include <poll.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace desktop::detail {

void close_outgoing(uint32_t registration) {
    auto it = session.outgoing.find(registration);
    if (it == session.outgoing.end())
        return;
    close(it->second.socket);
    session.outgoing.erase(it);
    std::erase_if(session.owner_of,
                  [registration](const auto &entry) { return entry.second == registration; });
}

void attach_peer(message &push) {
    if (push.descriptor >= 0)
        session.incoming.push_back({push.descriptor, push.head.param1});
}

void close_incoming(size_t index) {
    int socket = session.incoming[index].socket;
    drop_blocks_of(socket);
    close(socket);
    session.incoming.erase(session.incoming.begin() + static_cast<long>(index));
}

void drop_closed_channels() {
    std::vector<pollfd> watched;
    for (const incoming_channel &channel : session.incoming)
        watched.push_back({channel.socket, 0, 0});
    if (watched.empty() || poll(watched.data(), watched.size(), 0) <= 0)
        return;
    for (size_t i = watched.size(); i-- > 0;)
        if (watched[i].revents & (POLLHUP | POLLERR))
            close_incoming(i);
}

namespace {

// Offers a new channel's owner a pair of rings. An owner that refuses them is still served over
// the socket; one that has gone fails the request that wanted the channel.
int offer_rings(uint32_t registration) {
    ring_mapping rings;
    int descriptor = make_rings(&rings);
    if (descriptor < 0)
        return 0;
    message reply;
    int status = exchange(registration, make_header(wire::ring_setup), descriptor, reply);
    close(descriptor);
    if (status == 0)
        session.outgoing.at(registration).ring = std::move(rings);
    return status == error_process_gone || status == error_no_desktop ? status : 0;
}

} // namespace

int channel_to(window target, pid_t process, uint32_t *registration, bool *own) {
    *own = false;
    if (target != 0) {
        if (session.windows.count(target)) {
            *own = true;
            return 0;
        }
        if (auto it = session.owner_of.find(target); it != session.owner_of.end()) {
            *registration = it->second;
            return 0;
        }
    }
    message reply;
    int status = call(make_header(wire::connect, target, static_cast<uint32_t>(process)), reply);
    if (status != 0)
        return status;
    *registration = reply.head.param3;
    if (reply.head.param1 == 2) {
        *own = true;
        return 0;
    }
    if (reply.head.param1 == 1 && reply.descriptor >= 0) {
        close_outgoing(*registration);
        session.outgoing[*registration].socket = reply.descriptor;
        int status = offer_rings(*registration);
        if (status != 0)
            return status;
    }
    if (!session.outgoing.count(*registration))
        return error_process_gone;
    if (target != 0)
        session.owner_of[target] = *registration;
    return 0;
}

} // namespace desktop::detail
