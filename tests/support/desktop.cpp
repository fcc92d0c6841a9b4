// The desktop of one test: qvdesk run in the background, on a socket in a private folder.
#include "tests/support/desktop.h"

#include <stdexcept>
#include <sys/stat.h>

namespace qvtest {
namespace {

// A folder of its own for the socket, private as the default one is.
std::string private_socket(const Scratch &scratch) {
    std::string folder = scratch / "desk";
    if (mkdir(folder.c_str(), 0700) != 0)
        throw std::runtime_error("cannot make " + folder);
    return folder + "/desk.sock";
}

} // namespace

Desktop::Desktop() : socket_(private_socket(scratch_)), server_("qvdesk", {"run"}, options()) {
    if (!eventually([&] { return control({"list"}).status == 0; }))
        throw std::runtime_error("qvdesk did not come up at " + socket_);
}

Options Desktop::options(const Env &extra) const {
    Options result;
    result.env = {{"QVDESKTOP", socket_}};
    result.env.insert(result.env.end(), extra.begin(), extra.end());
    result.unset = {"QVHOST_FAULTS", "QVHOST_TRACE"};
    return result;
}

Outcome Desktop::control(const std::vector<std::string> &args) const {
    return run("qvdesk", args, options());
}

} // namespace qvtest
