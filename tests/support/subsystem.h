// A simulated subsystem of a test's own: a private QVPATH made by qvsim init, qvsim commands
// against it, and the tools run over it.
#pragma once

#include "tests/support/process.h"

#include <string>
#include <string_view>
#include <vector>

namespace qvtest {

class Subsystem {
  public:
    // Runs qvsim init; throws when it fails, so no test runs against a half-made directory.
    Subsystem();

    const Scratch &scratch() const { return scratch_; }
    // The subsystem directory, as QVPATH names it.
    const std::string &dir() const { return dir_; }

    // qvsim with ARGS on this directory, INPUT on its standard input; the outcome unchecked.
    Outcome qvsim(const std::vector<std::string> &args, std::string_view input = {}) const;
    // The same for a change the test relies on: throws when qvsim refuses it.
    void change(const std::vector<std::string> &args, std::string_view input = {}) const;
    // Replaces the state with DOCUMENT (qvsim.json text); throws when qvsim refuses it.
    void load(std::string_view document) const;

    // Runs PROGRAM (a program of this build or a path) over this directory, in the scratch
    // folder, with no fault settings from outside; EXTRA is set last.
    Outcome run(std::string_view program, const std::vector<std::string> &args = {},
                const Env &extra = {}) const;

    // A file of the subsystem directory, and the call log in it.
    std::string file(std::string_view name) const;
    std::string log() const { return file("qvsim.log"); }

  private:
    Scratch scratch_;
    std::string dir_;
};

} // namespace qvtest
