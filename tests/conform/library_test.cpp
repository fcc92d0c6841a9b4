// Loading an implementation (subsys/library.h): what each library's outcome says, with the
// loader's own reason, and the three in one namespace of their own when asked.
#include <gtest/gtest.h>

#include <climits>
#include <dlfcn.h>
#include <filesystem>
#include <string>

#include "subsys/library.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;

// The sanitizers' runtime must come first in a process's libraries, which it cannot in a
// namespace of the loader's own: there the stand-ins, built with the sanitizers, do not load.
#define SKIP_UNDER_SANITIZERS()                                                                    \
    if (QV_SANITIZED)                                                                              \
    GTEST_SKIP() << "the stand-ins are built with the sanitizers, whose runtime cannot be loaded " \
                    "into a second namespace"

std::string standin(const std::string &fault) {
    return std::string(STANDIN_DIR) + "/standin-" + fault;
}

TEST(SubsysLoad, EachLibrarysOutcomeWithTheLoadersReason) {
    SKIP_UNDER_SANITIZERS();
    qvtest::Scratch scratch;
    // A folder whose libappc.so.1 is a library without APPC: the simulator's libmgtverb.so.1.
    fs::path mixed = scratch.path() / "mixed";
    fs::create_directory(mixed);
    fs::create_symlink(standin("sound") + "/libkernqry.so.1", mixed / "libkernqry.so.1");
    fs::create_symlink(std::string(QV_LIB_DIR) + "/libmgtverb.so.1", mixed / "libappc.so.1");
    fs::create_symlink(standin("sound") + "/libmgtverb.so.1", mixed / "libmgtverb.so.1");
    std::string too_long = "/" + std::string(PATH_MAX, 'x');

    using subsys::load_outcome;
    struct Case {
        const char *name;
        std::string folder;
        load_outcome outcomes[subsys::library_count];
        const char *reason; // part of the first failure's reason
    } const cases[] = {
        {"sound",
         standin("sound"),
         {load_outcome::loaded, load_outcome::loaded, load_outcome::loaded},
         ""},
        {"empty folder",
         scratch.path().string(),
         {load_outcome::refused, load_outcome::refused, load_outcome::refused},
         "libkernqry.so.1: cannot open shared object file"},
        {"an entry missing",
         mixed.string(),
         {load_outcome::loaded, load_outcome::entry_missing, load_outcome::loaded},
         "no entry: APPC"},
        {"a path too long",
         too_long,
         {load_outcome::path_too_long, load_outcome::path_too_long, load_outcome::path_too_long},
         "too long"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A namespace of its own each, so that one case's libraries do not answer for another's.
        subsys::implementation got = subsys::load(c.folder.c_str(), subsys::link_space::own);
        bool complete = true;
        for (size_t i = 0; i < subsys::library_count; ++i) {
            EXPECT_EQ(got.libraries[i].outcome, c.outcomes[i]) << subsys::library_forms[i].soname;
            complete = complete && c.outcomes[i] == load_outcome::loaded;
        }
        EXPECT_EQ(got.complete(), complete);
        const subsys::library_load *failure = got.first_failure();
        if (complete) {
            EXPECT_EQ(failure, nullptr);
        } else {
            ASSERT_NE(failure, nullptr);
            EXPECT_NE(std::string(failure->reason).find(c.reason), std::string::npos)
                << failure->reason;
        }
        for (const subsys::entry_form &entry : subsys::entry_forms) {
            bool found = c.outcomes[static_cast<size_t>(entry.in)] == load_outcome::loaded;
            EXPECT_EQ(subsys::bound(got.found, entry.id), found) << entry.name;
        }
    }
}

// The three share one namespace of their own, where a process's state kept once for all of its
// libraries (their call counters) is shared as in a program of their own.
TEST(SubsysLoad, OwnSpaceHoldsTheThreeTogetherApartFromTheCaller) {
    SKIP_UNDER_SANITIZERS();
    subsys::implementation got = subsys::load(standin("sound").c_str(), subsys::link_space::own);
    ASSERT_TRUE(got.complete()) << got.first_failure()->reason;
    Lmid_t spaces[subsys::library_count] = {};
    for (size_t i = 0; i < subsys::library_count; ++i)
        ASSERT_EQ(dlinfo(got.libraries[i].handle, RTLD_DI_LMID, &spaces[i]), 0);
    EXPECT_NE(spaces[0], LM_ID_BASE);
    EXPECT_EQ(spaces[1], spaces[0]);
    EXPECT_EQ(spaces[2], spaces[0]);

    subsys::implementation shared = subsys::load(standin("sound").c_str());
    ASSERT_TRUE(shared.complete());
    Lmid_t space = -1;
    ASSERT_EQ(dlinfo(shared.libraries[0].handle, RTLD_DI_LMID, &space), 0);
    EXPECT_EQ(space, LM_ID_BASE);
    // Another copy of the same files: its entries are not the first load's.
    EXPECT_NE(reinterpret_cast<void *>(shared.found.kernel.status32),
              reinterpret_cast<void *>(got.found.kernel.status32));
}

} // namespace
