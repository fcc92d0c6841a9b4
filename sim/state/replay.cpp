// A recording (qvrecord(7)) read line by line and turned into the replay image the libraries
// answer from. Every field is checked; the first fault found is reported with its line.
#include "sim/state/state.h"

#include <charconv>
#include <cstring>
#include <unistd.h>

#include "sim/core/replay.h"

namespace {

// Has to open the text and be followed by a blank, a line end or nothing, so "# qvrecord 10" is
// refused. As it begins with '#', the line loop then passes over it like any other comment line.
constexpr std::string_view HEADER = "# qvrecord 1";
// Both the length demanded of a name field and the number of bytes copied into the record, so the
// copy never reads past the decoded name.
constexpr size_t NAME_SIZE = 9;
// A vcb field must decode to exactly this many bytes, twice as many hex digits; the copies out of
// the decoded blocks rely on it.
constexpr size_t BLOCK_SIZE = sizeof(display_vcb);

// What a line of one entry must look like. The views refer to string literals, so copies of them
// stay valid for as long as the program runs.
struct entry_form {
    std::string_view name;
    sim_replay_entry entry;
    // The fields before "->" and after it, each needed once; "at", "pid" and "took" come with
    // every entry.
    std::vector<std::string_view> inputs;
    std::vector<std::string_view> outputs;
};

const entry_form ENTRY_FORMS[] = {
    {"QVKQUERYSTATUS32",
     SIM_REPLAY_STATUS32,
     {"service", "state", "name"},
     {"rc", "state", "name"}},
    {"QVKQUERYSTATUS",
     SIM_REPLAY_STATUS16,
     {"service", "status", "name"},
     {"rc", "status", "name"}},
    {"QVKQUERYSERVICES",
     SIM_REPLAY_SERVICES,
     {"kind", "level", "reserved", "count"},
     {"rc", "count", "entries"}},
    {"APPC", SIM_REPLAY_APPC, {"vcb"}, {"vcb", "reply"}},
    {"MGTVERB", SIM_REPLAY_MGTVERB, {"vcb"}, {"vcb", "reply"}},
};

using fields = std::vector<std::pair<std::string_view, std::string_view>>;

// Finds a field by key. A missing key gives a view whose data() is null, while a field given as
// "key=" gives an empty view that still points into the line; read_fields tells the two apart by
// that pointer.
std::string_view value_of(const fields &given, std::string_view key) {
    for (const auto &[name, value] : given)
        if (name == key)
            return value;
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
    // Takes one word per round, up to the next blank. Two blanks in a row yield an empty word,
    // which is refused as not being a field.
    while (!words.empty()) {
        size_t blank = words.find(' ');
        std::string_view word = words.substr(0, blank);
        words = blank == std::string_view::npos ? std::string_view() : words.substr(blank + 1);
        size_t equals = word.find('=');
        if (word.empty() || equals == std::string_view::npos || equals == 0) {
            why = "'" + std::string(word) + "' is not a field (KEY=VALUE)";
            return false;
        }
        std::string_view key = word.substr(0, equals);
        bool known = false;
        for (std::string_view name : allowed)
            known = known || name == key;
        if (!known) {
            why = "unknown field " + std::string(key);
            return false;
        }
        // value_of returns the first match, so without this check a second value for the same key
        // would be dropped unnoticed.
        for (const auto &[name, value] : out)
            if (name == key) {
                why = "field " + std::string(key) + " given twice";
                return false;
            }
        out.emplace_back(key, word.substr(equals + 1));
    }
    // Tests the pointer, not the length: "state=" counts as given here and is left for the field's
    // own reader to judge.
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

// Decimal digits only, with the whole text used up: "12x" fails because parsing stops before the
// end, and a sign is not accepted. Twenty characters are enough for the largest 64-bit number,
// 18446744073709551615; a larger one of that length is reported by from_chars as out of range. On
// failure `value` may already have been changed.
bool read_number(std::string_view text, uint64_t largest, uint64_t &value) {
    if (text.empty() || text.size() > 20)
        return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && value <= largest;
}

// The value of one hex digit in either case, or -1 for any other character.
int digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Two digits make one byte, high half first: "4a0F" becomes 0x4A, 0x0F. An odd number of digits
// fails, and empty text succeeds with no bytes. After a bad digit `bytes` holds what was decoded
// before it, so callers must not use it then.
bool read_hex(std::string_view text, std::string &bytes) {
    if (text.size() % 2 != 0)
        return false;
    bytes.clear();
    bytes.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int high = digit(text[i]);
        int low = digit(text[i + 1]);
        if (high < 0 || low < 0)
            return false;
        bytes.push_back(static_cast<char>(high * 16 + low));
    }
    return true;
}

// A number field, or null when `may_be_null`.
bool number_field(const fields &given, std::string_view key, uint64_t largest, bool may_be_null,
                  std::optional<uint64_t> &value, std::string &why) {
    std::string_view text = value_of(given, key);
    // The word null empties the optional, which later leaves a flag of the record clear; a
    // recorded 0 stays distinct from it.
    if (may_be_null && text == "null") {
        value.reset();
        return true;
    }
    uint64_t number = 0;
    if (!read_number(text, largest, number)) {
        why = "field " + std::string(key) + " is not a number from 0 to " +
              std::to_string(largest) + (may_be_null ? ", nor null" : "");
        return false;
    }
    value = number;
    return true;
}

// A hex field of `size` bytes (any size when 0), or null.
bool bytes_field(const fields &given, std::string_view key, size_t size,
                 std::optional<std::string> &value, std::string &why) {
    std::string_view text = value_of(given, key);
    if (text == "null") {
        value.reset();
        return true;
    }
    std::string bytes;
    // With size 0 even an empty value passes, giving a present string of no bytes, unlike null.
    if (!read_hex(text, bytes) || (size != 0 && bytes.size() != size)) {
        why = "field " + std::string(key) + " is not " +
              (size ? std::to_string(size) + " bytes in hex" : std::string("hex bytes")) +
              ", nor null";
        return false;
    }
    value = std::move(bytes);
    return true;
}

// Needs a number on each side of the first dot: "12.000345" passes, while "12.", "12" and "1.2.3"
// do not. Only the form is checked; the parsed numbers are dropped.
bool time_field(std::string_view text) {
    size_t dot = text.find('.');
    uint64_t ignored = 0;
    return dot != std::string_view::npos && read_number(text.substr(0, dot), UINT64_MAX, ignored) &&
           read_number(text.substr(dot + 1), UINT64_MAX, ignored);
}

// One recorded call as a record of the image, its bytes after it.
bool read_call(std::string_view line, std::string &record, std::string &why) {
    size_t blank = line.find(' ');
    std::string_view name = line.substr(0, blank);
    const entry_form *form = nullptr;
    for (const auto &candidate : ENTRY_FORMS)
        if (candidate.name == name)
            form = &candidate;
    if (!form) {
        why = "unknown entry '" + std::string(name) + "'";
        return false;
    }
    // A line with nothing after the entry's name leaves this empty and is refused below for want
    // of an arrow.
    std::string_view rest = blank == std::string_view::npos ? "" : line.substr(blank + 1);
    // The blanks are part of the separator, hence the step of 4 characters past it to reach the
    // answer's fields. The second search makes sure that the line splits in only one way.
    size_t arrow = rest.find(" -> ");
    if (arrow == std::string_view::npos || rest.find(" -> ", arrow + 1) != std::string_view::npos) {
        why = "no ' -> ' between the call and its answer, or more than one";
        return false;
    }
    // A copy, as the table is constant and shared by all lines; the three fields common to every
    // entry are added to it.
    std::vector<std::string_view> inputs = form->inputs;
    inputs.insert(inputs.end(), {"at", "pid", "took"});
    fields in;
    fields out;
    if (!read_fields(rest.substr(0, arrow), inputs, in, why) ||
        !read_fields(rest.substr(arrow + 4), form->outputs, out, why))
        return false;
    // Takes the values that are checked for their form and range but have no place in the record.
    std::optional<uint64_t> ignored;
    if (!time_field(value_of(in, "at"))) {
        why = "field at is not a time (SECONDS.MICROSECONDS)";
        return false;
    }
    if (!number_field(in, "pid", UINT32_MAX, false, ignored, why) ||
        !number_field(in, "took", UINT64_MAX, false, ignored, why))
        return false;

    // Filled in step by step below. The flags say which optional parts the recording gave, so a
    // null in the answer shows as a clear flag rather than as a special value.
    sim_replay_record fixed{};
    fixed.entry = form->entry;
    std::string bytes;
    std::optional<uint64_t> rc;
    std::optional<uint64_t> value;
    std::optional<std::string> name_field;
    switch (form->entry) {
    case SIM_REPLAY_STATUS32:
    case SIM_REPLAY_STATUS16: {
        // The two status calls differ only in the width of their numbers and the name of one
        // field: an rc of 70000 is accepted for SIM_REPLAY_STATUS32 but is too large for
        // SIM_REPLAY_STATUS16.
        bool wide = form->entry == SIM_REPLAY_STATUS32;
        uint64_t largest = wide ? UINT32_MAX : UINT16_MAX;
        const char *state = wide ? "state" : "status";
        std::optional<std::string> name_in;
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
        std::optional<uint64_t> capacity;
        std::optional<std::string> entries;
        if (!number_field(in, "kind", UINT16_MAX, false, ignored, why) ||
            !number_field(in, "level", UINT16_MAX, false, ignored, why) ||
            !number_field(in, "reserved", UINT32_MAX, false, ignored, why) ||
            !number_field(in, "count", UINT16_MAX, true, capacity, why) ||
            !number_field(out, "rc", UINT16_MAX, false, rc, why) ||
            !number_field(out, "count", UINT16_MAX, true, value, why) ||
            !bytes_field(out, "entries", 0, entries, why))
            return false;
        // The flag depends on the field not being null, not on its length: "entries=" sets it with
        // no bytes, "entries=null" leaves it clear.
        if (entries) {
            fixed.flags |= SIM_REPLAY_BYTES;
            bytes = std::move(*entries);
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
        // Both blocks or neither. The copy below tests only `answered` before it also reads
        // `issued`, so this check must come first.
        if (issued.has_value() != answered.has_value()) {
            why = "a block before the call but none after it, or the other way round";
            return false;
        }
        // These entries have no rc field in their lines, so the record gets a fixed 0.
        rc = 0;
        if (answered) {
            fixed.flags |= SIM_REPLAY_BLOCK;
            std::memcpy(fixed.block, answered->data(), BLOCK_SIZE);
            // The block kept is the one after the call, but the buffer address is taken from the
            // block before it, as the caller passed it.
            std::memcpy(&fixed.address, issued->data() + offsetof(display_vcb, buffer_address),
                        sizeof fixed.address);
        }
        std::string_view reply = value_of(out, "reply");
        if (reply != "-") {
            size_t colon = reply.find(':');
            uint64_t offset = 0;
            // For example, "16:0A0B" is two bytes at offset 16. At least one byte is needed, since
            // "-" already stands for no reply. The end must fit 32 bits as well as the offset:
            // offset 4294967295 with one byte is refused.
            if (colon == std::string_view::npos ||
                !read_number(reply.substr(0, colon), UINT32_MAX, offset) ||
                !read_hex(reply.substr(colon + 1), bytes) || bytes.empty() ||
                offset + bytes.size() > UINT32_MAX) {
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
    // Comes before the lengths are narrowed to 32 bits below. The image as a whole is measured
    // again when the record is added to it.
    if (bytes.size() > SIM_REPLAY_CAP) {
        why = "more bytes than a replay holds";
        return false;
    }
    fixed.rc = static_cast<uint32_t>(rc.value_or(0));
    if (value) {
        fixed.flags |= SIM_REPLAY_VALUE;
        fixed.value = static_cast<uint32_t>(*value);
    }
    if (name_field) {
        fixed.flags |= SIM_REPLAY_NAME;
        std::memcpy(fixed.name, name_field->data(), NAME_SIZE);
    }
    // The length without padding, so that a reader can tell the bytes from the zeros that may
    // follow them.
    fixed.bytes_length = static_cast<uint32_t>(bytes.size());
    // Rounded up to a multiple of 8: a total of 101 becomes 104, and 96 stays 96. The record's
    // size field includes this padding and so leads to the next record.
    size_t size = (sizeof fixed + bytes.size() + 7) / 8 * 8;
    fixed.size = static_cast<uint32_t>(size);
    // Assigning replaces what the previous line left there, which lets the caller reuse one string
    // for all lines.
    record.assign(reinterpret_cast<const char *>(&fixed), sizeof fixed);
    record += bytes;
    record.resize(size, '\0');
    return true;
}

} // namespace

// Builds the whole image in memory: room for the header, then one record per call in the order of
// the lines, then the header itself once the count and size are known. The first fault gives
// nullopt and sets `error`. A recording of comment lines alone gives an image with no records.
std::optional<std::string> sim_replay_image(std::string_view text, std::string &error) {
    if (text.rfind(HEADER, 0) != 0 || (text.size() > HEADER.size() && text[HEADER.size()] != ' ' &&
                                       text[HEADER.size()] != '\n')) {
        error = "not a recording: it does not begin with '# qvrecord 1'";
        return std::nullopt;
    }
    // The header check has already ruled out empty text, so back() is valid. The final line end
    // also guarantees that every search for '\n' in the loop finds one.
    if (text.back() != '\n') {
        error = "cut short: the last line has no line end";
        return std::nullopt;
    }
    std::string image(sizeof(sim_replay_header), '\0');
    uint32_t records = 0;
    size_t number = 0;
    std::string record;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        // Counted before comment lines are skipped, so that a reported number matches the line in
        // the recording.
        ++number;
        if (!line.empty() && line[0] == '#')
            continue;
        // Decides whether the line was accepted: read_call's result is not looked at here, so each
        // of its failure paths has to set a reason.
        std::string why;
        if (line.find('\0') != std::string_view::npos)
            why = "a zero byte in the line";
        else if (line.empty())
            why = "an empty line";
        else
            read_call(line, record, why);
        if (!why.empty()) {
            error = "line " + std::to_string(number) + ": " + why;
            return std::nullopt;
        }
        // Tested before the record is added, so the image never grows past the cap and the 32-bit
        // count cannot wrap.
        if (image.size() + record.size() > SIM_REPLAY_CAP || records == UINT32_MAX) {
            error = "line " + std::to_string(number) + ": the replay would take more than " +
                    std::to_string(SIM_REPLAY_CAP) + " bytes";
            return std::nullopt;
        }
        image += record;
        ++records;
    }
    sim_replay_header header{};
    std::memcpy(header.magic, SIM_REPLAY_MAGIC, sizeof header.magic);
    header.version = SIM_REPLAY_VERSION;
    header.records = records;
    header.image_size = image.size();
    // The header is written twice. The checksum is computed over the image with the other header
    // fields in place and the checksum field still at its initial value; the second copy then puts
    // the result in. Changing a header field after the sum is taken would make the two disagree.
    std::memcpy(image.data(), &header, sizeof header);
    header.checksum =
        sim_replay_checksum(reinterpret_cast<const unsigned char *>(image.data()), image.size());
    std::memcpy(image.data(), &header, sizeof header);
    return image;
}

// `recording` serves only to name the source in an error message; `text` is its content. The
// conversion comes before the lock and the write, so a faulty recording leaves the directory as it
// was, and the lock is not held during the parsing.
sim_outcome sim_replay_start(std::string_view directory, std::string_view recording,
                             std::string_view text) {
    std::string why;
    auto image = sim_replay_image(text, why);
    if (!image)
        return sim_bad_input(std::string(recording) + ": " + why);
    sim_lock lock(directory);
    if (!lock.held())
        return sim_failed(sim_path(directory, SIM_LOCK_FILE) + ": " + std::strerror(errno));
    // The lock is held until the function returns, so it covers the whole replacement.
    std::string error = sim_file_replace(directory, SIM_REPLAY_FILE, *image);
    if (!error.empty())
        return sim_failed(error);
    return {};
}

// Removes the replay under the directory's lock. If there is none, that counts as success, so
// stopping twice does no harm; other unlink errors are reported.
sim_outcome sim_replay_stop(std::string_view directory) {
    sim_lock lock(directory);
    if (!lock.held())
        return sim_failed(sim_path(directory, SIM_LOCK_FILE) + ": " + std::strerror(errno));
    std::string path = sim_path(directory, SIM_REPLAY_FILE);
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        return sim_failed(path + ": " + std::strerror(errno));
    return {};
}
