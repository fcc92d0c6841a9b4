// A recording (qvrecord(7)) read line by line and turned into the replay image the libraries
// answer from. Every field is checked; the first fault found is reported with its line.
#include "sim/state/state.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <unistd.h>

#include "record/format.h"
#include "sim/core/replay.h"

namespace {

// Turns the text of a recording into a binary replay image and installs or removes that image in a
// subsystem directory. Text goes line by line through a split into key=value fields, then through
// checks specific to the entry, and ends as one padded record per call behind a header that is
// filled in last. The fields are views into the recording's text, so that text must outlive the
// parse. The first fault sets a reason string and ends the whole conversion, so no partial image
// is returned. Starting and stopping a replay change the directory under its lock.
constexpr std::string_view HEADER = recording::HEAD;
constexpr std::string_view ARROW = recording::ARROW;
constexpr size_t NAME_SIZE = QV_STATUS_NAME_SIZE;
// A vcb field must decode to exactly this many bytes, which is what lets add_call copy the block
// and read a member at its offset without further length checks.
constexpr size_t BLOCK_SIZE = sizeof(display_vcb);

// The replay numbers its entries as the interface does.
static_assert(SIM_REPLAY_STATUS32 == static_cast<size_t>(subsys::entry::status32) &&
              SIM_REPLAY_STATUS16 == static_cast<size_t>(subsys::entry::status16) &&
              SIM_REPLAY_SERVICES == static_cast<size_t>(subsys::entry::services) &&
              SIM_REPLAY_APPC == static_cast<size_t>(subsys::entry::appc) &&
              SIM_REPLAY_MGTVERB == static_cast<size_t>(subsys::entry::mgtverb) &&
              SIM_REPLAY_ENTRIES == subsys::entry_count);

// What one kind of call line must look like; read_fields enforces the two key lists and add_call
// checks the values.
struct entry_form {
    std::string_view name;
    sim_replay_entry entry;
    // The fields before " -> " and after it, each needed once; at, pid and took come with every
    // entry.
    std::vector<std::string_view> inputs;
    std::vector<std::string_view> outputs;
};

// Unused slots of the fixed-size table row are null and are skipped. The views point at the
// table's own strings, so nothing is copied.
std::vector<std::string_view> field_names(const char *const (&names)[recording::MOST_FIELDS]) {
    std::vector<std::string_view> listed;
    for (const char *name : names)
        if (name)
            listed.emplace_back(name);
    return listed;
}

// Built once during static initialization and constant afterwards, so call_fields can keep a
// pointer to an element. Code that runs in another file's static initializers must not rely on it
// being filled.
const std::vector<entry_form> ENTRY_FORMS = [] {
    std::vector<entry_form> forms;
    for (const recording::row &row : recording::rows) {
        entry_form form{subsys::name(row.entry), static_cast<sim_replay_entry>(row.entry),
                        field_names(row.inputs), field_names(row.outputs)};
        // Adding the common fields to the inputs makes read_fields demand them, and refuse their
        // repetition, just like the entry's own.
        form.inputs.insert(form.inputs.end(), {recording::AT, recording::PID, recording::TOOK});
        forms.push_back(std::move(form));
    }
    return forms;
}();

using fields = std::vector<std::pair<std::string_view, std::string_view>>;

// A word of the recording as a refusal shows it: cut short, and with every byte that is not
// printable ASCII written as \xHH, so that no line of a terminal carries the recording's escapes.
std::string shown(std::string_view word) {
    // Counts bytes of the word, not of the result: 40 unprintable bytes come out as 160
    // characters, plus the dots if the word was longer.
    constexpr size_t MOST = 40;
    std::string text;
    for (size_t i = 0; i < word.size() && i < MOST; ++i) {
        // Plain char may be signed; without the cast a byte from 0x80 up could turn negative and
        // index DIGITS out of range.
        auto byte = static_cast<unsigned char>(word[i]);
        // The backslash is escaped too, so a literal \x1B in the recording cannot be mistaken for
        // an escaped byte. Byte 0x1B itself gives digits 1 and 11, hence \x1B.
        if (byte < 0x20 || byte >= 0x7F || byte == '\\') {
            constexpr char DIGITS[] = "0123456789ABCDEF";
            text += "\\x";
            text += DIGITS[byte >> 4];
            text += DIGITS[byte & 15];
        } else {
            text += static_cast<char>(byte);
        }
    }
    if (word.size() > MOST)
        text += "...";
    return text;
}

std::string_view value_of(const fields &given, std::string_view key) {
    for (const auto &[name, value] : given)
        if (name == key)
            return value;
    // A missing key gives a view whose data() is null, while an empty value such as "name=" points
    // into the line and is not null. read_fields depends on that difference.
    return {};
}

// GCC 12 at -O2 and above takes the concatenations of messages below for overlapping copies of
// impossible sizes (-Wrestrict); the strings are ordinary temporaries.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

// The words of one side of a line as key=value fields, each of the keys allowed exactly once.
bool read_fields(std::string_view words, const std::vector<std::string_view> &allowed, fields &out,
                 std::string &why) {
    // Words are separated by exactly one blank: two in a row produce an empty word, which is
    // refused below.
    while (!words.empty()) {
        size_t blank = words.find(' ');
        std::string_view word = words.substr(0, blank);
        words = blank == std::string_view::npos ? std::string_view() : words.substr(blank + 1);
        // The first equals sign splits the word, so a value may itself contain more of them; a
        // word that starts with one has no key and is refused.
        size_t equals = word.find('=');
        if (word.empty() || equals == std::string_view::npos || equals == 0) {
            why = "'" + shown(word) + "' is not a field (KEY=VALUE)";
            return false;
        }
        std::string_view key = word.substr(0, equals);
        bool known = false;
        for (std::string_view name : allowed)
            known = known || name == key;
        if (!known) {
            why = "unknown field " + shown(key);
            return false;
        }
        // Together with the refusal of unknown keys this keeps `out` no longer than `allowed`, so
        // the linear searches stay short however long the line is.
        for (const auto &[name, value] : out)
            if (name == key) {
                why = "field " + shown(key) + " given twice";
                return false;
            }
        out.emplace_back(key, word.substr(equals + 1));
    }
    // Tests data() rather than empty(), so a field given with an empty value counts as present
    // here and is left to the check of its own type.
    for (std::string_view name : allowed)
        if (value_of(out, name).data() == nullptr) {
            why = "no field " + std::string(name);
            return false;
        }
    return true;
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

bool read_number(std::string_view text, uint64_t largest, uint64_t &value) {
    // 20 digits are enough for the largest 64-bit number, 18446744073709551615; longer text is
    // refused even if it is only leading zeros.
    if (text.empty() || text.size() > 20)
        return false;
    // from_chars accepts no blank or plus sign, and no minus for an unsigned type, and reports
    // overflow as an error. Comparing `end` refuses trailing characters, as in "12x". `value` may
    // have been written even when the result is false, because the range is tested last.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && value <= largest;
}

int digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Hex text appended to `bytes` as bytes; false for anything but pairs of hex digits.
bool append_hex(std::string_view text, std::string &bytes) {
    if (text.size() % 2 != 0)
        return false;
    // A bad digit stops the loop with the earlier pairs already appended; a caller that must keep
    // `bytes` intact has to cut it back, as add_call does.
    for (size_t i = 0; i < text.size(); i += 2) {
        int high = digit(text[i]);
        int low = digit(text[i + 1]);
        if (high < 0 || low < 0)
            return false;
        // "4F" gives 4 * 16 + 15 = 79. Empty text appends nothing and succeeds.
        bytes.push_back(static_cast<char>(high * 16 + low));
    }
    return true;
}

bool read_hex(std::string_view text, std::string &bytes) {
    bytes.clear();
    bytes.reserve(text.size() / 2);
    return append_hex(text, bytes);
}

// A number field, or null when `may_be_null`.
bool number_field(const fields &given, std::string_view key, uint64_t largest, bool may_be_null,
                  std::optional<uint64_t> &value, std::string &why) {
    std::string_view text = value_of(given, key);
    // When null is not allowed the word falls through to read_number, which refuses it as it does
    // an empty value.
    if (may_be_null && text == recording::NONE) {
        value.reset();
        return true;
    }
    uint64_t number = 0;
    if (!read_number(text, largest, number)) {
        why = "field " + std::string(key) + " is not a number from 0 to " +
              std::to_string(largest) + (may_be_null ? ", nor null" : "");
        return false;
    }
    // After success with `may_be_null` false the value is set, so such callers may dereference it
    // without asking.
    value = number;
    return true;
}

// A hex field of `size` bytes (any size when 0), or null.
bool bytes_field(const fields &given, std::string_view key, size_t size,
                 std::optional<std::string> &value, std::string &why) {
    std::string_view text = value_of(given, key);
    if (text == recording::NONE) {
        value.reset();
        return true;
    }
    std::string bytes;
    // With a size of 0 an empty value passes as zero bytes, which differs from null; with a fixed
    // size it is refused.
    if (!read_hex(text, bytes) || (size != 0 && bytes.size() != size)) {
        why = "field " + std::string(key) + " is not " +
              (size ? std::to_string(size) + " bytes in hex" : std::string("hex bytes")) +
              ", nor null";
        return false;
    }
    value = std::move(bytes);
    return true;
}

// Checks the form and discards the numbers: "12.000345" passes, while "12", "12." and "1.2.3" do
// not.
bool time_field(std::string_view text) {
    size_t dot = text.find('.');
    uint64_t ignored = 0;
    return dot != std::string_view::npos && read_number(text.substr(0, dot), UINT64_MAX, ignored) &&
           read_number(text.substr(dot + 1), UINT64_MAX, ignored);
}

// The replay being made: never more than SIM_REPLAY_CAP bytes, nor holding more memory than that,
// whatever the recording.
class image_builder {
  public:
    // Leaves zeroed room for the header at the front; sim_replay_image writes it once the record
    // count and the final size are known.
    image_builder() : bytes_(sizeof(sim_replay_header), '\0') {}
    // Cannot wrap below zero as long as whoever appends to bytes() has first reserved at least
    // that much.
    size_t room() const { return SIM_REPLAY_CAP - bytes_.size(); }
    // Makes room for `more` bytes, if the cap allows them: the string grows by doubling, but no
    // further than the cap.
    bool reserve(size_t more) {
        // Compares with the room left instead of adding first, so a huge `more` cannot overflow
        // the sum.
        if (more > room())
            return false;
        size_t wanted = bytes_.size() + more;
        // With a capacity of 1000 and 1100 bytes wanted, 2000 are reserved, which keeps the cost
        // of many small records linear; near the cap the doubling is clamped to it.
        if (wanted > bytes_.capacity())
            bytes_.reserve(
                std::min<size_t>(SIM_REPLAY_CAP, std::max(wanted, 2 * bytes_.capacity())));
        return true;
    }
    // Appending through this reference bypasses the cap, so call reserve() first with the full
    // amount.
    std::string &bytes() { return bytes_; }

  private:
    std::string bytes_;
};

// The fields of a call line, as read_fields found them.
struct call_fields {
    // Null until the entry's name is recognised; afterwards it points into ENTRY_FORMS.
    const entry_form *form = nullptr;
    fields in;
    fields out;
    uint64_t pid = 0;
};

// The entry and the fields of a call line, every field's presence and the common ones checked.
bool read_call_fields(std::string_view line, call_fields &call, std::string &why) {
    size_t blank = line.find(' ');
    std::string_view name = line.substr(0, blank);
    for (const auto &candidate : ENTRY_FORMS)
        if (candidate.name == name)
            call.form = &candidate;
    if (!call.form) {
        why = "unknown entry '" + shown(name) + "'";
        return false;
    }
    // A line holding just the entry's name leaves nothing here and is refused for its missing
    // arrow.
    std::string_view rest = blank == std::string_view::npos ? "" : line.substr(blank + 1);
    size_t arrow = rest.find(ARROW);
    if (arrow == std::string_view::npos || rest.find(ARROW, arrow + 1) != std::string_view::npos) {
        why = "no ' -> ' between the call and its answer, or more than one";
        return false;
    }
    // The two sides are kept in separate lists because the same key, such as "vcb" or "count", may
    // stand on both with different values.
    if (!read_fields(rest.substr(0, arrow), call.form->inputs, call.in, why) ||
        !read_fields(rest.substr(arrow + ARROW.size()), call.form->outputs, call.out, why))
        return false;
    // `at` and `took` are checked for form and dropped; of the common fields the pid alone is
    // passed on, for the one-process check in sim_replay_image.
    std::optional<uint64_t> pid;
    std::optional<uint64_t> ignored;
    if (!time_field(value_of(call.in, recording::AT))) {
        why = "field at is not a time (SECONDS.MICROSECONDS)";
        return false;
    }
    if (!number_field(call.in, recording::PID, UINT32_MAX, false, pid, why) ||
        !number_field(call.in, recording::TOOK, UINT64_MAX, false, ignored, why))
        return false;
    call.pid = *pid;
    return true;
}

// One recorded call appended to the image as a record, its bytes after it.
bool add_call(const call_fields &call, image_builder &image, std::string &why) {
    const fields &in = call.in;
    const fields &out = call.out;
    // Zeroed first because the record is copied into the image as raw bytes: whatever fields this
    // entry does not set read as zero.
    sim_replay_record fixed{};
    fixed.entry = call.form->entry;
    // The one field of a line that may be long: the entries filled, or the reply's bytes.
    std::string_view bulk;
    // Takes inputs that must be well formed but are not stored in the record.
    std::optional<uint64_t> ignored;
    std::optional<uint64_t> rc;
    std::optional<uint64_t> value;
    std::optional<std::string> name_field;
    switch (call.form->entry) {
    case SIM_REPLAY_STATUS32:
    case SIM_REPLAY_STATUS16: {
        // The two status entries differ in the width of their numbers and in the key of the status
        // value; the same checks serve both.
        bool wide = call.form->entry == SIM_REPLAY_STATUS32;
        uint64_t largest = wide ? UINT32_MAX : UINT16_MAX;
        const char *state = wide ? "state" : "status";
        std::optional<std::string> name_in;
        // The chain stops at the first bad field, so `why` describes that one. A null state or
        // name in the answer passes and leaves its flag unset below.
        if (!number_field(in, "service", UINT32_MAX, false, ignored, why) ||
            !number_field(in, state, largest, true, ignored, why) ||
            !bytes_field(in, "name", NAME_SIZE, name_in, why) ||
            !number_field(out, "rc", largest, false, rc, why) ||
            !number_field(out, state, largest, true, value, why) ||
            !bytes_field(out, "name", NAME_SIZE, name_field, why))
            return false;
        break;
    }
    case SIM_REPLAY_SERVICES: {
        if (!number_field(in, "kind", UINT16_MAX, false, ignored, why) ||
            !number_field(in, "level", UINT16_MAX, false, ignored, why) ||
            !number_field(in, "reserved", UINT32_MAX, false, ignored, why) ||
            !number_field(in, "count", UINT16_MAX, true, ignored, why) ||
            !number_field(out, "rc", UINT16_MAX, false, rc, why) ||
            !number_field(out, "count", UINT16_MAX, true, value, why))
            return false;
        std::string_view entries = value_of(out, "entries");
        if (entries != recording::NONE) {
            // Only the length is checked here; the digits are checked by append_hex after the size
            // has been accounted for.
            if (entries.size() % 2 != 0) {
                why = "field entries is not hex bytes, nor null";
                return false;
            }
            // Set for an empty list as well, so zero bytes and null stay distinguishable.
            fixed.flags |= SIM_REPLAY_BYTES;
            bulk = entries;
        }
        break;
    }
    case SIM_REPLAY_APPC:
    case SIM_REPLAY_MGTVERB: {
        std::optional<std::string> issued;
        std::optional<std::string> answered;
        if (!bytes_field(in, "vcb", BLOCK_SIZE, issued, why) ||
            !bytes_field(out, "vcb", BLOCK_SIZE, answered, why))
            return false;
        // The copies below read both blocks on the strength of `answered` alone, so they must be
        // present or absent together.
        if (issued.has_value() != answered.has_value()) {
            why = "a block before the call but none after it, or the other way round";
            return false;
        }
        // These entries take no rc field from the line, so the record carries zero.
        rc = 0;
        if (answered) {
            fixed.flags |= SIM_REPLAY_BLOCK;
            // The stored block is the one after the call, but the address comes from the block
            // before it, that is, the buffer the caller passed in. memcpy is used since the bytes
            // in a string need not be aligned for the struct.
            std::memcpy(fixed.block, answered->data(), BLOCK_SIZE);
            std::memcpy(&fixed.address, issued->data() + offsetof(display_vcb, buffer_address),
                        sizeof fixed.address);
        }
        std::string_view reply = value_of(out, "reply");
        // One such call refuses the whole recording rather than leaving a gap in the answers.
        if (reply == recording::REPLY_UNRECORDED) {
            why = "the reply was not recorded (too large to copy, or no memory to copy it), so "
                  "the call cannot be replayed";
            return false;
        }
        if (reply != recording::REPLY_UNCHANGED) {
            // "16:0A0B" means two bytes, 0A and 0B, at offset 16. The sum is formed in 64 bits, so
            // the test that the end fits in 32 bits cannot itself wrap.
            size_t colon = reply.find(':');
            uint64_t offset = 0;
            bulk = colon == std::string_view::npos ? "" : reply.substr(colon + 1);
            if (colon == std::string_view::npos ||
                !read_number(reply.substr(0, colon), UINT32_MAX, offset) || bulk.empty() ||
                bulk.size() % 2 != 0 || offset + bulk.size() / 2 > UINT32_MAX) {
                why = "field reply is not OFFSET:HEX nor -";
                return false;
            }
            fixed.flags |= SIM_REPLAY_BYTES;
            fixed.bytes_offset = static_cast<uint32_t>(offset);
        }
        break;
    }
    default:
        break;
    }
    // Measured before anything is decoded: a line of any length takes no more memory than the
    // replay may.
    size_t length = bulk.size() / 2;
    // Rounds up to a multiple of 8: a record and data of 101 bytes together take (101 + 7) / 8 * 8
    // = 104.
    size_t size = (sizeof fixed + length + 7) / 8 * 8;
    // Covers the fixed part, the data and the padding at once, so the appends below stay within
    // the cap.
    if (!image.reserve(size)) {
        why = "the replay would take more than " + std::to_string(SIM_REPLAY_CAP) + " bytes";
        return false;
    }
    fixed.rc = static_cast<uint32_t>(rc.value_or(0));
    // The flag tells a recorded zero from null, which would both read as 0 in the field.
    if (value) {
        fixed.flags |= SIM_REPLAY_VALUE;
        fixed.value = static_cast<uint32_t>(*value);
    }
    if (name_field) {
        fixed.flags |= SIM_REPLAY_NAME;
        std::memcpy(fixed.name, name_field->data(), NAME_SIZE);
    }
    // The length leaves out the padding, the size includes it.
    fixed.bytes_length = static_cast<uint32_t>(length);
    fixed.size = static_cast<uint32_t>(size);
    std::string &bytes = image.bytes();
    // Remembered so that a bad digit found halfway through the data can be undone, leaving the
    // image as it was before this call.
    size_t start = bytes.size();
    bytes.append(reinterpret_cast<const char *>(&fixed), sizeof fixed);
    if (!append_hex(bulk, bytes)) {
        bytes.resize(start);
        why = call.form->entry == SIM_REPLAY_SERVICES ? "field entries is not hex bytes, nor null"
                                                      : "field reply is not OFFSET:HEX nor -";
        return false;
    }
    // Only ever lengthens the string, by the 0 to 7 zero bytes that bring the record to its size.
    bytes.resize(start + size, '\0');
    return true;
}

// Whether a comment line is a process's head, "# qvrecord 1 pid=...".
bool process_head(std::string_view line) {
    // The character after the head must be a blank or nothing, so "# qvrecord 12" does not pass
    // for version 1.
    return line.rfind(HEADER, 0) == 0 &&
           (line.size() == HEADER.size() || line[HEADER.size()] == ' ');
}

} // namespace

// A recording with a head and no calls is accepted and gives an image of the header alone.
std::optional<std::string> sim_replay_image(std::string_view text, std::string &error) {
    // Also refuses empty text, which has to happen before back() is called on it below.
    if (!process_head(text.substr(0, text.find('\n')))) {
        error = "not a recording: it does not begin with '# qvrecord 1'";
        return std::nullopt;
    }
    // Guarantees that the loop finds a line end for each line, so `end` is never npos.
    if (text.back() != '\n') {
        error = "cut short: the last line has no line end";
        return std::nullopt;
    }
    image_builder image;
    uint32_t records = 0;
    size_t number = 0;
    // Empty until the first call line has been read; that line's pid then binds the rest.
    std::optional<uint64_t> process;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        // Comment lines count too, so the number in an error matches what an editor shows.
        ++number;
        std::string why;
        // A replay answers every process from the beginning, so the calls of one process alone
        // can be answered as they were: a second process, with a head of its own or without one
        // (a child forked without exec), would be answered the first one's answers.
        if (!line.empty() && line[0] == '#') {
            // The first line is the recording's own head, already checked above, and is skipped
            // like other comments.
            if (number > 1 && process_head(line))
                why = "the head of a second process: a replay answers as one process did";
            else
                continue;
        } else if (line.find('\0') != std::string_view::npos) {
            why = "a zero byte in the line";
        } else if (line.empty()) {
            why = "an empty line";
        } else {
            call_fields call;
            // On failure `why` has been set by the callee; an empty `why` after this block is what
            // lets the loop go on.
            if (read_call_fields(line, call, why)) {
                if (process && *process != call.pid)
                    why = "a call of process " + std::to_string(call.pid) +
                          " in a recording of process " + std::to_string(*process) +
                          ": a replay answers as one process did";
                else if (records == UINT32_MAX)
                    why = "more calls than a replay holds";
                else if (add_call(call, image, why))
                    ++records;
                process = call.pid;
            }
        }
        if (!why.empty()) {
            error = "line " + std::to_string(number) + ": " + why;
            return std::nullopt;
        }
    }
    std::string &bytes = image.bytes();
    sim_replay_header header{};
    std::memcpy(header.magic, SIM_REPLAY_MAGIC, sizeof header.magic);
    header.version = SIM_REPLAY_VERSION;
    header.records = records;
    header.image_size = bytes.size();
    // Written with the checksum field still zero, so the sum covers the finished header and all
    // records but not itself; the second copy then puts the sum in place.
    std::memcpy(bytes.data(), &header, sizeof header);
    header.checksum =
        sim_replay_checksum(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
    std::memcpy(bytes.data(), &header, sizeof header);
    // `bytes` is a reference, so without the move the return would copy the whole image.
    return std::move(bytes);
}

sim_outcome sim_replay_start(std::string_view directory, std::string_view recording,
                             std::string_view text) {
    std::string why;
    // Converted before the lock is taken: a bad recording changes nothing in the directory, and
    // other runs do not wait while a long one is parsed.
    auto image = sim_replay_image(text, why);
    if (!image)
        return sim_bad_input(std::string(recording) + ": " + why);
    // Held until the function returns, so the replacement cannot interleave with another run's
    // change.
    sim_lock lock(directory);
    if (!lock.held())
        return sim_failed(sim_path(directory, SIM_LOCK_FILE) + ": " + std::strerror(errno));
    // The image replaces the old file by a rename, so a library reading at that moment finds the
    // previous replay or the new one whole.
    std::string error = sim_file_replace(directory, SIM_REPLAY_FILE, *image);
    if (!error.empty())
        return sim_failed(error);
    return {};
}

sim_outcome sim_replay_stop(std::string_view directory) {
    sim_lock lock(directory);
    if (!lock.held())
        return sim_failed(sim_path(directory, SIM_LOCK_FILE) + ": " + std::strerror(errno));
    std::string path = sim_path(directory, SIM_REPLAY_FILE);
    // A replay that is not there counts as stopped, so stopping twice succeeds; other errors are
    // reported with the path.
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        return sim_failed(path + ": " + std::strerror(errno));
    return {};
}
