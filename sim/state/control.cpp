// Changes to a subsystem directory, as qvsim makes them: each under the directory's lock, each
// checked whole before anything is written.
#include "sim/state/state.h"

#include "host/host.h"
#include "sim/core/files.h"
#include "sim/core/replay.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <unistd.h>

using nlohmann::json;

namespace {

// The stored form is one line: the libraries parse it at every call, and blanks cost time there.
std::string state_text(const json &document) {
    return document.dump() + "\n";
}

std::string system_error(const std::string &path) {
    return path + ": " + sim_open_reason(errno);
}

sim_outcome need_directory(std::string_view directory) {
    std::error_code ignored;
    if (!std::filesystem::is_directory(directory, ignored))
        return sim_bad_input(std::string(directory) + ": no such directory (run qvsim init)");
    return {};
}

sim_outcome read_state(std::string_view directory, json &document) {
    std::string path = sim_path(directory, SIM_STATE_FILE);
    sim_snapshot_identity identity{};
    std::string why;
    auto text = sim_state_text(directory, identity, why);
    if (!text)
        return sim_bad_input(why + " (run qvsim init)");
    document = sim_json_parse(*text, why);
    if (document.is_discarded() || !sim_state_from_json(document, why))
        return sim_bad_input(path + ": " + why);
    return {};
}

sim_outcome write_state(std::string_view directory, const json &document) {
    std::string why;
    auto state = sim_state_from_json(document, why);
    if (!state)
        return sim_bad_input(why);
    std::string text = state_text(document);
    // The libraries take a larger file for no state at all.
    if (text.size() > SIM_STATE_CAP)
        return sim_bad_input("the state takes more than " + std::to_string(SIM_STATE_CAP) +
                             " bytes");
    std::string error = sim_state_store(directory, text, *state);
    if (!error.empty())
        return sim_failed(error);
    return {};
}

sim_outcome write_in_place(const std::string &path, std::string_view bytes, bool truncate) {
    // Emptied only once it is known to be a file of the directory's own.
    int fd = sim_open_regular(path.c_str(), O_WRONLY | (truncate ? 0 : O_APPEND), true, 0666);
    if (fd < 0 || (truncate && ftruncate(fd, 0) != 0)) {
        sim_outcome failure = sim_failed(system_error(path));
        if (fd >= 0)
            close(fd);
        return failure;
    }
    if (int written = host::write_all(fd, bytes); written < 0) {
        errno = -written;
        sim_outcome failure = sim_failed(system_error(path));
        close(fd);
        return failure;
    }
    if (close(fd) != 0)
        return sim_failed(system_error(path));
    return {};
}

// The directory must exist and its lock be held for the change.
sim_outcome locked(std::string_view directory, const sim_lock &lock) {
    if (!lock.held())
        return sim_failed(system_error(sim_path(directory, SIM_LOCK_FILE)));
    return {};
}

} // namespace

sim_outcome sim_bad_input(std::string message) {
    return {sim_outcome::kind::bad_input, std::move(message)};
}

sim_outcome sim_failed(std::string message) {
    return {sim_outcome::kind::failed, std::move(message)};
}

sim_outcome sim_directory_init(std::string_view directory, std::string_view title) {
    if (title.find_first_of("\r\n") != std::string_view::npos)
        return sim_bad_input("a title is one line");
    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    if (ec)
        return sim_failed(std::string(directory) + ": " + ec.message());
    sim_lock lock(directory);
    if (auto failure = locked(directory, lock); !failure.done())
        return failure;
    std::string error = sim_file_replace(directory, "MSGCON.TXT", std::string(title) + "\r\n");
    if (!error.empty())
        return sim_failed(error);
    if (auto failure = write_state(directory, sim_state_fresh()); !failure.done())
        return failure;
    // A replay of an earlier run goes: the fresh state answers.
    std::string replay = sim_path(directory, SIM_REPLAY_FILE);
    if (unlink(replay.c_str()) != 0 && errno != ENOENT)
        return sim_failed(system_error(replay));
    // Emptied in place: programs that run meanwhile keep the files open or follow them.
    for (const auto &path : {sim_console_path(directory), sim_path(directory, SIM_LOG_FILE)})
        if (auto failure = write_in_place(path, "", true); !failure.done())
            return failure;
    return {};
}

sim_outcome sim_state_document(std::string_view directory, json &document) {
    if (auto missing = need_directory(directory); !missing.done())
        return missing;
    return read_state(directory, document);
}

sim_outcome sim_state_replace(std::string_view directory, const json &document) {
    std::string why;
    if (!sim_state_from_json(document, why))
        return sim_bad_input(why);
    if (auto missing = need_directory(directory); !missing.done())
        return missing;
    sim_lock lock(directory);
    if (auto failure = locked(directory, lock); !failure.done())
        return failure;
    return write_state(directory, document);
}

sim_outcome sim_state_change(std::string_view directory,
                             const std::function<sim_outcome(json &)> &edit) {
    if (auto missing = need_directory(directory); !missing.done())
        return missing;
    sim_lock lock(directory);
    if (auto failure = locked(directory, lock); !failure.done())
        return failure;
    json document;
    if (auto unreadable = read_state(directory, document); !unreadable.done())
        return unreadable;
    if (auto refused = edit(document); !refused.done())
        return refused;
    return write_state(directory, document);
}

sim_outcome sim_console_append(std::string_view directory, std::string_view bytes, bool clear) {
    if (auto missing = need_directory(directory); !missing.done())
        return missing;
    sim_lock lock(directory);
    if (auto failure = locked(directory, lock); !failure.done())
        return failure;
    // Appended in place, not replaced, so that a console following the file keeps its position.
    return write_in_place(sim_console_path(directory), bytes, clear);
}

sim_outcome sim_log_take(std::string_view directory, bool clear,
                         const std::function<sim_outcome(std::string_view)> &deliver) {
    if (auto missing = need_directory(directory); !missing.done())
        return missing;
    sim_lock lock(directory);
    std::string path = sim_path(directory, SIM_LOG_FILE);
    int fd = sim_open_regular(path.c_str(), clear ? O_RDWR : O_RDONLY, false, 0);
    if (fd < 0)
        return errno == ENOENT ? deliver({}) : sim_failed(system_error(path));
    auto fail = [&] {
        sim_outcome failure = sim_failed(system_error(path));
        close(fd);
        return failure;
    };
    // Programs append under a shared lock: holding it exclusively, nothing comes between reading
    // the log and emptying it.
    if (clear && flock(fd, LOCK_EX) != 0)
        return fail();
    std::string content;
    char chunk[16384];
    for (;;) {
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return fail();
        if (got == 0)
            break;
        content.append(chunk, static_cast<size_t>(got));
    }
    // Emptied only once the lines were delivered, so none is lost to a failed write of them.
    if (sim_outcome delivered = deliver(content); !delivered.done()) {
        close(fd);
        return delivered;
    }
    // Truncated, not replaced: the libraries keep appending to the same file.
    if (clear && ftruncate(fd, 0) != 0)
        return fail();
    close(fd);
    return {};
}
