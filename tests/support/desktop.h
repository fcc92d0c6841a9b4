// A desktop of a test's own: a qvdesk server on a private socket, started with the value and
// stopped when it goes away.
#pragma once

#include "tests/support/process.h"

#include <string>
#include <vector>

namespace qvtest {

class Desktop {
  public:
    // Starts the server and waits until it answers; throws when it never does. A
    // DESCRIPTOR_LIMIT above 0 is the server's limit of open descriptors (ulimit -n); SETTINGS
    // go into the server's environment.
    explicit Desktop(int descriptor_limit = 0, const Env &settings = {});

    const Scratch &scratch() const { return scratch_; }
    const std::string &socket() const { return socket_; }
    // The server's process, for a test that stops or watches it.
    pid_t pid() const { return server_.pid(); }

    // Options for a program on this desktop: QVDESKTOP names it, no fault or trace settings come
    // from outside, and EXTRA is set last.
    Options options(const Env &extra = {}) const;
    // qvdesk ARGS against this desktop, e.g. {"list"}.
    Outcome control(const std::vector<std::string> &args) const;

  private:
    Scratch scratch_;
    std::string socket_;
    Background server_;
};

} // namespace qvtest
