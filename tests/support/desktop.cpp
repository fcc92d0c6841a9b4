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

// The server itself, or a shell that lowers the limit and becomes the server.
std::string server_program(int descriptor_limit) {
    return descriptor_limit > 0 ? "/bin/sh" : "qvdesk";
}

std::vector<std::string> server_args(int descriptor_limit) {
    if (descriptor_limit > 0)
        return {"-c", "ulimit -n " + std::to_string(descriptor_limit) + " && exec qvdesk run"};
    return {"run"};
}

} // namespace

Desktop::Desktop(int descriptor_limit, const Env &settings)
    : socket_(private_socket(scratch_)),
      server_(server_program(descriptor_limit), server_args(descriptor_limit), options(settings)) {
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
