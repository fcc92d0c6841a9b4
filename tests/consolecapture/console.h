// The console program on a test's private desktop, and loggrab runs against it.
#pragma once

#include "tests/consolecapture/desk.h"

#include <algorithm>
#include <memory>
#include <string>

namespace qvtest {

// Lines as the editor counts them: line ends, plus one when text follows the last one.
inline int editor_lines(const std::string &bytes) {
    auto ends = std::count(bytes.begin(), bytes.end(), '\n');
    return static_cast<int>(ends) + (!bytes.empty() && bytes.back() != '\n' ? 1 : 0);
}

// Appends BYTES to the console messages and starts MSGVIEW.EXE over them; returns once the
// window titled TITLE shows them all. QVPATH may name another subsystem directory.
inline std::unique_ptr<Background> start_console(const Desk &desk, const std::string &bytes,
                                                 const std::string &title = "Message Console",
                                                 const Env &extra = {}) {
    Options options = desk.options(extra);
    if (!bytes.empty()) {
        Options feed = options;
        feed.input = bytes;
        Outcome added = run("qvsim", {"console", "raw"}, feed);
        EXPECT_EQ(added.status, 0) << added.err;
    }
    auto console =
        std::make_unique<Background>("MSGVIEW.EXE", std::vector<std::string>{"."}, options);
    std::string lines = std::to_string(editor_lines(bytes)) + "\n";
    EXPECT_TRUE(eventually([&] {
        Outcome shown = run("capture_probe", {"lines", title}, desk.options());
        return shown.status == 0 && shown.out == lines;
    })) << "the console did not come up showing "
        << lines;
    return console;
}

inline Outcome loggrab(const Desk &desk, const std::vector<std::string> &args,
                       const Env &extra = {}) {
    Env env{{"QVHOST_CLOCK", "virtual"}};
    env.insert(env.end(), extra.begin(), extra.end());
    return run("loggrab", args, desk.options(env));
}

// Exit codes as Linux keeps them: the low 8 bits.
constexpr int status_of(int code) {
    return code & 0xFF;
}

} // namespace qvtest
