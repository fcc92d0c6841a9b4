// The simulated subsystem's state: its records, reading and checking qvsim.json, its snapshot, and
// the directory's files. Private to sim/: qvsim and the fallback core share it, nothing else
// includes it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/core/snapshot.h"
#include "sim/sim.h"
#include "subsys/quorvex.h"

inline constexpr std::string_view SIM_STATE_FILE = "qvsim.json";
inline constexpr std::string_view SIM_LOG_FILE = "qvsim.log";
inline constexpr std::string_view SIM_LOCK_FILE = "qvsim.lock";

// Answer of the status query.
struct sim_kernel {
    uint32_t state = QV_KERNEL_STOPPED;
    uint32_t rc = 0;
    bool fill = true; // false: the caller's state is left as it was
};

// One entry of kernel_script: what it names replaces the field of `kernel`.
struct sim_kernel_step {
    std::optional<uint32_t> state;
    std::optional<uint32_t> rc;
    std::optional<bool> fill;
};

// One entry of a session list script: what it names replaces services_rc or the list.
template <typename Entry> struct sim_sessions_step {
    std::optional<uint16_t> rc;
    std::optional<std::vector<Entry>> sessions;
};

struct sim_link {
    link_entry entry{}; // entry_length is filled in when the reply is built
    uint32_t copies = 1;
};

struct sim_links {
    uint32_t header_length = 8;
    uint32_t entry_length = 160;
    std::vector<sim_link> entries;
};

// One entry of display_script: changes the computed reply of a display verb.
struct sim_display_step {
    std::optional<uint16_t> primary_rc;
    std::optional<uint32_t> secondary_rc;
    std::optional<uint32_t> needed_length;
    std::optional<uint32_t> reply_info;
    bool null_section = false;
    std::optional<std::vector<uint8_t>> raw; // written at `offset` in place of the sections
    uint32_t offset = 0;
    std::optional<int64_t> pointer_offset; // pointer = buffer_address + this, modulo 2^32
};

struct sim_state {
    sim_kernel kernel;
    std::vector<sim_kernel_step> kernel_script;
    uint16_t services_rc = 0;
    std::vector<_QVK3270QSERV> sessions_3270;
    std::vector<_QVK5250QSERV> sessions_5250;
    std::vector<sim_sessions_step<_QVK3270QSERV>> sessions_3270_script;
    std::vector<sim_sessions_step<_QVK5250QSERV>> sessions_5250_script;
    sim_links links;
    std::vector<sim_display_step> display_script;
};

// Number of link entries the section holds, copies counted.
uint32_t sim_links_count(const sim_links &links);
// Bytes the link section takes: header_length + count x entry_length.
uint64_t sim_links_size(const sim_links &links);

// Checks a whole document (types, ranges, field widths, no unknown keys) and turns it into the
// state. On failure returns nothing and sets `error` to one line saying what is wrong.
std::optional<sim_state> sim_state_from_json(const nlohmann::json &document, std::string &error);

// Parses JSON text without throwing; a discarded value on a syntax error, with `error` set.
nlohmann::json sim_json_parse(std::string_view text, std::string &error);

// Bytes of a fixed-width field as the state writes them: one character U+0000..U+00FF per byte,
// trailing zero bytes dropped.
std::string sim_field_to_json(const char *field, size_t width);
// A byte string (e.g. from the command line) as a JSON string of U+0000..U+00FF characters.
std::string sim_bytes_to_json(std::string_view bytes);

// The fresh state of `qvsim init`.
nlohmann::json sim_state_fresh();

// --- Files of the subsystem directory --------------------------------------------------------

// The most that qvsim reads of a file it is given (a state to load, a recording to replay): a
// recording that makes a replay of SIM_REPLAY_CAP bytes takes at most four times as much text.
inline constexpr uint64_t SIM_INPUT_CAP = 256u << 20;

// Every byte up to the end of file of a descriptor (a file, a pipe, a terminal), read in as many
// pieces as it comes in; nothing, with `error` set to words saying why, when a read fails or
// there is more than `limit` bytes.
std::optional<std::string> sim_read_all(int fd, uint64_t limit, std::string &error);
// The same of a file named by its path, which may be a FIFO or a device.
std::optional<std::string> sim_file_read(const std::string &path, uint64_t limit,
                                         std::string &error);

// The text of the directory's qvsim.json, read only when it is a regular file of at most
// SIM_STATE_CAP bytes (a FIFO or a device reads as no state, at once), with the identity of the
// file it came from. On failure returns nothing and sets `error` to one line.
std::optional<std::string> sim_state_text(std::string_view directory,
                                          sim_snapshot_identity &identity, std::string &error);

// The snapshot image of a checked state, made from the JSON file of that identity.
std::string sim_snapshot_image(const sim_state &state, const sim_snapshot_identity &json);

// The snapshot image of the directory's qvsim.json for the libraries' fallback: nothing when the
// state is missing or unreadable.
std::optional<std::string> sim_state_image(std::string_view directory);

// Replaces a file whole: writes a temporary file beside it, then renames it over the old one, so a
// reader sees the old content or the new, never a mixture. Returns an error text, empty on success.
// New files take the mode the caller's umask leaves of 0666.
std::string sim_file_replace(std::string_view directory, std::string_view name,
                             std::string_view bytes);

// Replaces the state: qvsim.json with `text` and, made from `state` (the same document, checked),
// its snapshot. Returns an error text, empty on success.
std::string sim_state_store(std::string_view directory, std::string_view text,
                            const sim_state &state);

// Holds the directory's lock file (flock, exclusive) for as long as it lives, so concurrent
// qvsim runs change the state one after the other.
class sim_lock {
  public:
    explicit sim_lock(std::string_view directory);
    ~sim_lock();
    sim_lock(const sim_lock &) = delete;
    sim_lock &operator=(const sim_lock &) = delete;
    bool held() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// --- Changes to the directory, as qvsim makes them -------------------------------------------

// What a change came to: done; refused for bad input, with nothing changed; or failed on a file.
struct sim_outcome {
    enum class kind { done, bad_input, failed };
    kind result = kind::done;
    std::string message; // one line saying what is wrong
    bool done() const { return result == kind::done; }
};

sim_outcome sim_bad_input(std::string message);
sim_outcome sim_failed(std::string message);

// Creates the directory (and its parents) or starts it over: a fresh state, the title in
// MSGCON.TXT with CR LF, the console messages and the call log emptied in place.
sim_outcome sim_directory_init(std::string_view directory, std::string_view title);

// The state document of the directory, checked.
sim_outcome sim_state_document(std::string_view directory, nlohmann::json &document);

// Replaces the state with a document, once it passes the checks.
sim_outcome sim_state_replace(std::string_view directory, const nlohmann::json &document);

// Reads the state, lets `edit` change the document (or refuse), checks the result and writes it,
// all under the directory's lock.
sim_outcome sim_state_change(std::string_view directory,
                             const std::function<sim_outcome(nlohmann::json &)> &edit);

// Appends bytes to the console messages, or empties them first when `clear`.
sim_outcome sim_console_append(std::string_view directory, std::string_view bytes, bool clear);

// Hands the call log's content to `deliver`; with `clear`, the log is then emptied, unless the
// delivery failed.
sim_outcome sim_log_take(std::string_view directory, bool clear,
                         const std::function<sim_outcome(std::string_view)> &deliver);

// --- Replaying a recording ---------------------------------------------------------------------

// The replay image (qvsim.replay) of a recording's text; on failure returns nothing and sets
// `error` to one line saying where and what is wrong.
std::optional<std::string> sim_replay_image(std::string_view text, std::string &error);

// Checks a recording (named `recording` in messages) and writes its replay into the directory:
// the libraries answer from it from their next call on.
sim_outcome sim_replay_start(std::string_view directory, std::string_view recording,
                             std::string_view text);

// Removes the directory's replay: the libraries answer from the state again.
sim_outcome sim_replay_stop(std::string_view directory);
