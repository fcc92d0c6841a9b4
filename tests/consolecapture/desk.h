// A private desktop and subsystem directory for one test: its own socket, QVPATH and trace file.
#pragma once

#include "tests/support/desktop.h"
#include "tests/support/process.h"
#include "tests/support/subsystem.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace qvtest {

struct Desk {
    Subsystem subsystem;
    Desktop desktop;
    const Scratch &scratch = subsystem.scratch();
    std::string qvpath = subsystem.dir();
    std::string trace_file = scratch / "trace.txt";

    Options options(const Env &extra = {}) const {
        Env env{{"QVPATH", qvpath}, {"QVHOST_TRACE", trace_file}};
        env.insert(env.end(), extra.begin(), extra.end());
        return desktop.options(env);
    }

    std::string trace() const {
        return std::filesystem::exists(trace_file) ? read_file(trace_file) : "";
    }

    // A window owner serving the windows ITEMS describe (see capture_probe), once they exist.
    std::unique_ptr<Background> serve(const std::vector<std::string> &items) const {
        std::string ready = scratch / ("ready." + std::to_string(++serving));
        std::vector<std::string> args{"serve", ready};
        args.insert(args.end(), items.begin(), items.end());
        auto owner = std::make_unique<Background>("capture_probe", args, options());
        EXPECT_TRUE(eventually([&] { return std::filesystem::exists(ready); }));
        return owner;
    }

    // Runs capture_probe and returns its standard output, expecting exit code 0.
    std::string probe(const std::vector<std::string> &args) const {
        Outcome outcome = run("capture_probe", args, options());
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        return outcome.out;
    }

    // The same without expectations, for polling: what it printed, empty when it failed.
    std::string look(const std::vector<std::string> &args) const {
        Outcome outcome = run("capture_probe", args, options());
        return outcome.status == 0 ? outcome.out : "";
    }

    mutable int serving = 0;
};

} // namespace qvtest
