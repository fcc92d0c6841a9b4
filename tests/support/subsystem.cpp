// The simulated subsystem of one test, driven through qvsim as a process.
#include "tests/support/subsystem.h"

#include <stdexcept>

namespace qvtest {

// Gives a test its own subsystem by pointing QVPATH, in each child process it starts, at a folder
// inside the scratch folder. The constructor's init goes through change, which turns a non-zero
// exit into an exception. dir_ is built from scratch_, so scratch_ must stay declared first.
Subsystem::Subsystem() : dir_(scratch_ / "qv") {
    change({"init"});
}

Outcome Subsystem::qvsim(const std::vector<std::string> &args, std::string_view input) const {
    Options options;
    options.env = {{"QVPATH", dir_}};
    options.input = std::string(input);
    return qvtest::run("qvsim", args, options);
}

void Subsystem::change(const std::vector<std::string> &args, std::string_view input) const {
    Outcome done = qvsim(args, input);
    if (done.status != 0) {
        std::string command = "qvsim";
        for (const std::string &arg : args)
            command += " " + arg;
        throw std::runtime_error(command + ": exit " + std::to_string(done.status) + ": " +
                                 done.err);
    }
}

void Subsystem::load(std::string_view document) const {
    change({"load", "-"}, document);
}

Outcome Subsystem::run(std::string_view program, const std::vector<std::string> &args,
                       const Env &extra) const {
    Options options;
    options.env = {{"QVPATH", dir_}};
    options.env.insert(options.env.end(), extra.begin(), extra.end());
    options.unset = {"QVHOST_FAULTS"};
    // The scratch folder is the parent of dir_, so files a program writes by relative name stay
    // out of the subsystem directory and are removed with the scratch.
    options.cwd = scratch_.path().string();
    return qvtest::run(program, args, options);
}

std::string Subsystem::file(std::string_view name) const {
    return read_file(dir_ + "/" + std::string(name));
}

} // namespace qvtest
