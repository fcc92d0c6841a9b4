// Writing a whole buffer to a descriptor.
#include "host/host.h"

#include <cerrno>
#include <unistd.h>

namespace host {

// No settings_load here: nothing in it can be made to fail, and text streams call it on every
// flush.
int write_all(int descriptor, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t done = write(descriptor, bytes.data(), bytes.size());
        if (done < 0 && errno == EINTR)
            continue;
        if (done < 0)
            return -errno;
        // A write that takes nothing of a non-empty buffer would repeat for ever.
        if (done == 0)
            return -EIO;
        bytes.remove_prefix(static_cast<size_t>(done));
    }
    return 0;
}

} // namespace host
