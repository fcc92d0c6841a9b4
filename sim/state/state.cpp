// Reading and checking the state document.
#include "sim/state/state.h"

#include <cstddef>
#include <cstring>
#include <span>

using nlohmann::json;

namespace {

// A fixed-width character field or a little-endian number at an offset of a packed record.
struct text_field {
    // The JSON key, which is also used in the path of an error message.
    const char *key;
    size_t offset;
    // The most bytes the field takes. A text that fills it leaves no room for a terminating zero.
    size_t width;
};

struct number_field {
    const char *key;
    size_t offset;
    size_t width; // 1, 2 or 4 bytes
};

// These tables are the whole list of keys a record of their kind accepts. Offsets and widths steer
// raw copies into the struct, so a width larger than the member would overwrite its neighbour.
constexpr text_field texts_3270[] = {
    {"SessionName", offsetof(_QVK3270QSERV, SessionName), 8},
    {"ShortSessionID", offsetof(_QVK3270QSERV, ShortSessionID), 1},
    {"Comment", offsetof(_QVK3270QSERV, Comment), 60},
};
constexpr number_field numbers_3270[] = {
    {"SessionType", offsetof(_QVK3270QSERV, SessionType), 2},
    {"Status", offsetof(_QVK3270QSERV, Status), 2},
};
constexpr text_field texts_5250[] = {
    {"SessionName", offsetof(_QVK5250QSERV, SessionName), 8},
    {"ShortSessionID", offsetof(_QVK5250QSERV, ShortSessionID), 1},
    {"Comment", offsetof(_QVK5250QSERV, Comment), 60},
    {"Remote_LU_Name", offsetof(_QVK5250QSERV, Remote_LU_Name), 17},
    {"Mode_Name", offsetof(_QVK5250QSERV, Mode_Name), 8},
    {"Workstation_ID", offsetof(_QVK5250QSERV, Workstation_ID), 10},
};
constexpr number_field numbers_5250[] = {
    {"SessionType", offsetof(_QVK5250QSERV, SessionType), 2},
    {"HostType", offsetof(_QVK5250QSERV, HostType), 2},
    {"Status", offsetof(_QVK5250QSERV, Status), 2},
};
constexpr text_field texts_link[] = {
    {"link_name", offsetof(link_entry, link_name), 8},
    {"partner_name", offsetof(link_entry, partner_name), 17},
};
constexpr number_field numbers_link[] = {
    {"link_kind", offsetof(link_entry, link_kind), 1},
    {"session_count", offsetof(link_entry, session_count), 2},
    {"partner_tag", offsetof(link_entry, partner_tag), 1},
    {"repeat_flag", offsetof(link_entry, repeat_flag), 1},
};

// Gives 255 for 1 byte, 65535 for 2 and 4294967295 for 4. The width must stay below 8, since a
// shift by 64 bits is undefined.
constexpr uint64_t max_of_width(size_t width) {
    return (uint64_t{1} << (8 * width)) - 1;
}

// The entry count of the link section is 16 bits; entries beyond it could not be announced.
constexpr uint32_t max_link_entries = 0xFFFF;
// Lower bounds for the lengths a document may set. Longer values are accepted, shorter ones could
// not hold the structs themselves.
constexpr uint32_t min_header_length = sizeof(link_section_header);
constexpr uint32_t min_entry_length = sizeof(link_entry);

// Checks single JSON values and words the error. Each check returns true, or stores a message and
// returns false; callers return at once on false, so the message describes the first problem met.
// The error string is held by reference and must outlive the checker.
class checker {
  public:
    explicit checker(std::string &error) : error_(error) {}

    // The result is false in every case, so a caller can report and leave in one statement. A
    // nested problem reads like "links.entries[2].copies: must be at least 1"; an empty path,
    // meaning the document itself, adds no prefix.
    bool fail(const std::string &path, std::string_view what) {
        error_ = path.empty() ? std::string(what) : path + ": " + std::string(what);
        return false;
    }

    // Refuses keys outside the list but does not require the listed ones to be present; callers
    // test for each key and keep their default when it is absent.
    bool object(const json &value, const std::string &path,
                std::initializer_list<std::string_view> keys) {
        if (!value.is_object())
            return fail(path, "expected an object");
        for (const auto &item : value.items()) {
            bool known = false;
            for (auto key : keys)
                known = known || item.key() == key;
            if (!known)
                return fail(join(path, item.key()), "unknown key");
        }
        return true;
    }

    bool number(const json &value, const std::string &path, uint64_t max, uint64_t &out) {
        // Values built in memory are signed integers even when not negative.
        bool whole =
            value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0);
        // The type test has to come first: reading a string as a number would throw, and a
        // negative value would turn into a huge unsigned one. A fraction, even 1.0, is not an
        // integer to the JSON library and is refused.
        if (!whole || value.get<uint64_t>() > max)
            return fail(path, "expected a whole number 0.." + std::to_string(max));
        // Written only on success, so a caller's previous value survives a failed check.
        out = value.get<uint64_t>();
        return true;
    }

    bool signed_number(const json &value, const std::string &path, int64_t min, int64_t max,
                       int64_t &out) {
        // True for signed and unsigned storage alike, which is why the range test below tells the
        // two apart.
        bool whole = value.is_number_integer();
        // An unsigned value is compared as unsigned, since one above the int64_t maximum would
        // wrap to a negative number and could pass. This relies on max not being negative.
        bool in_range = whole && (value.is_number_unsigned()
                                      ? value.get<uint64_t>() <= static_cast<uint64_t>(max)
                                      : value.get<int64_t>() >= min && value.get<int64_t>() <= max);
        if (!in_range)
            return fail(path, "expected a whole number " + std::to_string(min) + ".." +
                                  std::to_string(max));
        out = value.get<int64_t>();
        return true;
    }

    bool boolean(const json &value, const std::string &path, bool &out) {
        if (!value.is_boolean())
            return fail(path, "expected true or false");
        out = value.get<bool>();
        return true;
    }

    // A JSON string of U+0000..U+00FF characters, one byte each, at most `width` of them.
    bool bytes(const json &value, const std::string &path, size_t width, std::string &out) {
        if (!value.is_string())
            return fail(path, "expected a string");
        const auto &text = value.get_ref<const std::string &>();
        out.clear();
        for (size_t i = 0; i < text.size(); ++i) {
            auto lead = static_cast<unsigned char>(text[i]);
            // The JSON library holds strings as UTF-8. ASCII is one byte as it stands, and
            // U+0080..U+00FF are exactly the two-byte sequences that begin with C2 or C3; other
            // lead bytes stand for characters that do not fit in a byte.
            if (lead < 0x80) {
                out += static_cast<char>(lead);
            } else if ((lead == 0xC2 || lead == 0xC3) && i + 1 < text.size()) {
                auto trail = static_cast<unsigned char>(text[++i]);
                // Joins the two low bits of the lead with the six of the trail: C3 A9 gives C0 |
                // 29 = E9, the character U+00E9.
                out += static_cast<char>(((lead & 0x03) << 6) | (trail & 0x3F));
            } else {
                return fail(path, "character above U+00FF");
            }
        }
        // Measured after decoding, so the limit counts field bytes and not UTF-8 bytes: a one-byte
        // field accepts U+00E9 although its JSON text takes two.
        if (out.size() > width)
            return fail(path,
                        "longer than " + std::to_string(width) + (width == 1 ? " byte" : " bytes"));
        return true;
    }

    bool list(const json &value, const std::string &path) {
        if (!value.is_array())
            return fail(path, "expected a list");
        return true;
    }

    static std::string join(const std::string &path, std::string_view key) {
        return path.empty() ? std::string(key) : path + "." + std::string(key);
    }
    // Indexes in messages count from 0, as in "kernel_script[0]".
    static std::string at(const std::string &path, size_t index) {
        return path + "[" + std::to_string(index) + "]";
    }

  private:
    std::string &error_;
};

// The one key of a link entry that is not part of the packed record. record_from_json lets it pass
// without reading it, and links_from_json checks its value.
constexpr std::string_view copies_key[] = {"copies"};

// Fills a packed record from an object holding some of its fields; absent fields stay zero.
bool record_from_json(checker &check, const json &value, const std::string &path,
                      std::span<const text_field> texts, std::span<const number_field> numbers,
                      std::span<const std::string_view> extra, uint8_t *record) {
    // The allowed keys come from three tables here, so the fixed key list of checker::object does
    // not serve and its two checks are done in this function.
    if (!value.is_object())
        return check.fail(path, "expected an object");
    // Goes through the keys of the object and looks each up in the tables, so one pass both fills
    // the fields and finds unknown keys.
    for (const auto &item : value.items()) {
        bool known = false;
        for (auto key : extra)
            known = known || item.key() == key;
        for (const auto &field : texts) {
            if (item.key() != field.key)
                continue;
            std::string bytes;
            if (!check.bytes(item.value(), checker::join(path, field.key), field.width, bytes))
                return false;
            // Copies only the bytes given, so the caller must pass a zeroed record: "AB" in a
            // field of 8 leaves six zero bytes behind it. The width check just made keeps the copy
            // inside the field.
            std::memcpy(record + field.offset, bytes.data(), bytes.size());
            known = true;
        }
        for (const auto &field : numbers) {
            if (item.key() != field.key)
                continue;
            // Eight bytes wide whatever the field is; the range check guarantees that the bytes
            // not copied are zero. In a 2-byte field, 258 is stored as 02 01.
            uint64_t number = 0;
            if (!check.number(item.value(), checker::join(path, field.key),
                              max_of_width(field.width), number))
                return false;
            // Little-endian host: the low bytes of the value are the field.
            std::memcpy(record + field.offset, &number, field.width);
            known = true;
        }
        if (!known)
            return check.fail(checker::join(path, item.key()), "unknown key");
    }
    return true;
}

// Reads a whole list, replacing what out held. A failure can leave the entries read so far in out,
// which does no harm because the callers then drop the state or step being built.
template <typename Entry>
bool sessions_from_json(checker &check, const json &value, const std::string &path,
                        std::span<const text_field> texts, std::span<const number_field> numbers,
                        std::vector<Entry> &out) {
    if (!check.list(value, path))
        return false;
    out.clear();
    for (size_t i = 0; i < value.size(); ++i) {
        // Zeroed because record_from_json writes only the fields that the object names.
        Entry entry{};
        if (!record_from_json(check, value[i], checker::at(path, i), texts, numbers, {},
                              reinterpret_cast<uint8_t *>(&entry)))
            return false;
        out.push_back(entry);
    }
    return true;
}

// Turns each item of the list into one step, in document order. Entries of a step's list pass the
// same field checks as the base list, with paths such as
// "sessions_3270_script[1].sessions[0].Status".
template <typename Entry>
bool sessions_script_from_json(checker &check, const json &value, const std::string &path,
                               std::span<const text_field> texts,
                               std::span<const number_field> numbers,
                               std::vector<sim_sessions_step<Entry>> &out) {
    if (!check.list(value, path))
        return false;
    for (size_t i = 0; i < value.size(); ++i) {
        const auto &item = value[i];
        auto where = checker::at(path, i);
        if (!check.object(item, where, {"rc", "sessions"}))
            return false;
        // Both members start unset and stay so for absent keys. A step with only an rc has no list
        // at all, which differs from a step whose list is empty.
        sim_sessions_step<Entry> step;
        uint64_t number = 0;
        if (item.contains("rc")) {
            if (!check.number(item["rc"], checker::join(where, "rc"), 0xFFFF, number))
                return false;
            step.rc = static_cast<uint16_t>(number);
        }
        if (item.contains("sessions")) {
            std::vector<Entry> sessions;
            if (!sessions_from_json(check, item["sessions"], checker::join(where, "sessions"),
                                    texts, numbers, sessions))
                return false;
            step.sessions = std::move(sessions);
        }
        out.push_back(std::move(step));
    }
    return true;
}

// Reads both the "kernel" object and each item of "kernel_script". Absent keys leave their
// optional unset, so each caller decides what absence means: the first falls back to defaults, the
// second keeps it in the step.
bool kernel_from_json(checker &check, const json &value, const std::string &path,
                      sim_kernel_step &out) {
    if (!check.object(value, path, {"state", "rc", "fill"}))
        return false;
    uint64_t number = 0;
    if (value.contains("state")) {
        if (!check.number(value["state"], checker::join(path, "state"), 0xFFFFFFFF, number))
            return false;
        out.state = static_cast<uint32_t>(number);
    }
    if (value.contains("rc")) {
        if (!check.number(value["rc"], checker::join(path, "rc"), 0xFFFFFFFF, number))
            return false;
        out.rc = static_cast<uint32_t>(number);
    }
    if (value.contains("fill")) {
        bool fill = true;
        if (!check.boolean(value["fill"], checker::join(path, "fill"), fill))
            return false;
        out.fill = fill;
    }
    return true;
}

// Works on the defaults already in out, so a document without the lengths keeps 8 and 160. The
// limits on the section as a whole come last, because they depend on the lengths and on all
// entries together.
bool links_from_json(checker &check, const json &value, sim_links &out) {
    const std::string path = "links";
    if (!check.object(value, path, {"header_length", "entry_length", "entries"}))
        return false;
    uint64_t number = 0;
    if (value.contains("header_length")) {
        if (!check.number(value["header_length"], "links.header_length", 0xFFFFFFFF, number))
            return false;
        if (number < min_header_length)
            return check.fail("links.header_length",
                              "below " + std::to_string(min_header_length) + ", the header's size");
        out.header_length = static_cast<uint32_t>(number);
    }
    if (value.contains("entry_length")) {
        if (!check.number(value["entry_length"], "links.entry_length", 0xFFFFFFFF, number))
            return false;
        if (number < min_entry_length)
            return check.fail("links.entry_length",
                              "below " + std::to_string(min_entry_length) + ", an entry's size");
        out.entry_length = static_cast<uint32_t>(number);
    }
    if (value.contains("entries")) {
        const auto &entries = value["entries"];
        if (!check.list(entries, "links.entries"))
            return false;
        for (size_t i = 0; i < entries.size(); ++i) {
            auto where = checker::at("links.entries", i);
            // Starts with a zeroed entry and one copy, which is what an entry without "copies"
            // keeps.
            sim_link link;
            if (!record_from_json(check, entries[i], where, texts_link, numbers_link, copies_key,
                                  reinterpret_cast<uint8_t *>(&link.entry)))
                return false;
            if (entries[i].contains("copies")) {
                if (!check.number(entries[i]["copies"], checker::join(where, "copies"),
                                  max_link_entries, number))
                    return false;
                // The general number check starts at 0, but an entry with no copies would be
                // listed without ever being counted.
                if (number == 0)
                    return check.fail(checker::join(where, "copies"), "must be at least 1");
                link.copies = static_cast<uint32_t>(number);
            }
            out.entries.push_back(link);
        }
    }
    // The limit on each entry's copies does not bound their sum: two entries of 40000 copies pass
    // one by one and are refused here as 80000.
    if (sim_links_count(out) > max_link_entries)
        return check.fail("links.entries", "more than 65535 entries");
    // Reached with at most 65535 entries. With the default lengths the largest section is 8 +
    // 65535 x 160 = 10485608 bytes, so only unusually large lengths are refused, such as an
    // entry_length of 70000 with that many entries.
    if (sim_links_size(out) > 0xFFFFFFFF)
        return check.fail("links", "section larger than 4294967295 bytes");
    return true;
}

// Two digits make a byte, high digit first, in either case and without separators: "0aFF" gives 10
// and 255. The bytes are appended, so out should arrive empty.
bool hex_from_json(checker &check, const json &value, const std::string &path,
                   std::vector<uint8_t> &out) {
    if (!value.is_string())
        return check.fail(path, "expected a string of hex digits");
    const auto &text = value.get_ref<const std::string &>();
    // An even length is what lets the loop read digits in pairs without running past the text.
    if (text.size() % 2 != 0)
        return check.fail(path, "odd number of hex digits");
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        // Outside the digit values 0..15, so the loop can tell a bad character from a digit.
        return -1;
    };
    for (size_t i = 0; i < text.size(); i += 2) {
        int high = digit(text[i]);
        int low = digit(text[i + 1]);
        if (high < 0 || low < 0)
            return check.fail(path, "not a hex digit");
        out.push_back(static_cast<uint8_t>(high * 16 + low));
    }
    return true;
}

// Keys are looked up by name, so their order in the document does not matter, but the order of the
// checks does: "offset" looks at raw, and "pointer_offset" at null_section, as set earlier in this
// function.
bool display_from_json(checker &check, const json &value, const std::string &path,
                       sim_display_step &out) {
    if (!check.object(value, path,
                      {"primary_rc", "secondary_rc", "needed_length", "reply_info", "section",
                       "raw", "offset", "pointer_offset"}))
        return false;
    uint64_t number = 0;
    // One row for each plain number. Exactly one of wide and narrow is set, since the targets
    // differ in type, and max must match that type so the casts below lose nothing.
    struct {
        const char *key;
        uint64_t max;
        std::optional<uint32_t> *wide;
        std::optional<uint16_t> *narrow;
    } const codes[] = {
        {"primary_rc", 0xFFFF, nullptr, &out.primary_rc},
        {"secondary_rc", 0xFFFFFFFF, &out.secondary_rc, nullptr},
        {"needed_length", 0xFFFFFFFF, &out.needed_length, nullptr},
        {"reply_info", 0xFFFFFFFF, &out.reply_info, nullptr},
    };
    for (const auto &code : codes) {
        if (!value.contains(code.key))
            continue;
        if (!check.number(value[code.key], checker::join(path, code.key), code.max, number))
            return false;
        // A null wide means the row's target is the 16-bit one.
        if (code.wide)
            *code.wide = static_cast<uint32_t>(number);
        else
            *code.narrow = static_cast<uint16_t>(number);
    }
    if (value.contains("section")) {
        // Comparing JSON values needs no type check first: a number, an object or the JSON literal
        // null is simply unequal to the string and is refused.
        if (value["section"] != "null")
            return check.fail(checker::join(path, "section"), "expected \"null\"");
        out.null_section = true;
    }
    if (value.contains("raw")) {
        std::vector<uint8_t> raw;
        if (!hex_from_json(check, value["raw"], checker::join(path, "raw"), raw))
            return false;
        out.raw = std::move(raw);
    }
    if (value.contains("offset")) {
        // An offset says where raw bytes go, so without them it would have no effect; refusing it
        // shows the mistake to whoever wrote the document.
        if (!out.raw)
            return check.fail(checker::join(path, "offset"), "given without raw");
        if (!check.number(value["offset"], checker::join(path, "offset"), 0xFFFFFFFF, number))
            return false;
        out.offset = static_cast<uint32_t>(number);
    }
    if (value.contains("pointer_offset")) {
        if (out.null_section)
            return check.fail(checker::join(path, "pointer_offset"), "given with a null section");
        int64_t offset = 0;
        // The range is one less than 2^32 in both directions, enough to reach any 32-bit address
        // by wrapping. A value of -16 puts the pointer 16 bytes before the buffer.
        if (!check.signed_number(value["pointer_offset"], checker::join(path, "pointer_offset"),
                                 -0xFFFFFFFFll, 0xFFFFFFFFll, offset))
            return false;
        out.pointer_offset = offset;
    }
    return true;
}

} // namespace

// Adds in 64 bits and stops at the largest 32-bit value. A plain 32-bit sum of 4294967295 and 2
// would wrap to 1 and slip under the limit in links_from_json.
uint32_t sim_links_count(const sim_links &links) {
    uint64_t count = 0;
    for (const auto &link : links.entries)
        count += link.copies;
    return count > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<uint32_t>(count);
}

// Both terms are widened before the arithmetic, so the result can exceed 32 bits and be compared
// with the limit. Three entries at the default lengths take 8 + 3 x 160 = 488 bytes.
uint64_t sim_links_size(const sim_links &links) {
    return uint64_t{links.header_length} + uint64_t{sim_links_count(links)} * links.entry_length;
}

// Starts from the defaults of sim_state and overwrites what the document names, so an empty object
// is a valid state. The state is local until the end, so a failure part way hands nothing
// half-read to the caller.
std::optional<sim_state> sim_state_from_json(const json &document, std::string &error) {
    checker check(error);
    if (!check.object(document, "",
                      {"kernel", "kernel_script", "services_rc", "sessions_3270", "sessions_5250",
                       "sessions_3270_script", "sessions_5250_script", "links",
                       "display_script"})) {
        // At the top level the path is empty, and the general message would not say what was
        // expected to be an object. For an unknown key the message already set is kept.
        if (!document.is_object())
            error = "the state must be a JSON object";
        return std::nullopt;
    }
    sim_state state;
    if (document.contains("kernel")) {
        sim_kernel_step kernel;
        if (!kernel_from_json(check, document["kernel"], "kernel", kernel))
            return std::nullopt;
        // Merges a partial object over the defaults: with only an rc of 5 given, state stays
        // QV_KERNEL_STOPPED and fill stays true.
        state.kernel.state = kernel.state.value_or(state.kernel.state);
        state.kernel.rc = kernel.rc.value_or(state.kernel.rc);
        state.kernel.fill = kernel.fill.value_or(state.kernel.fill);
    }
    if (document.contains("kernel_script")) {
        const auto &script = document["kernel_script"];
        if (!check.list(script, "kernel_script"))
            return std::nullopt;
        for (size_t i = 0; i < script.size(); ++i) {
            sim_kernel_step step;
            if (!kernel_from_json(check, script[i], checker::at("kernel_script", i), step))
                return std::nullopt;
            // Steps are stored as read, unset members included; they are not merged with the
            // kernel values here.
            state.kernel_script.push_back(step);
        }
    }
    uint64_t number = 0;
    if (document.contains("services_rc")) {
        if (!check.number(document["services_rc"], "services_rc", 0xFFFF, number))
            return std::nullopt;
        state.services_rc = static_cast<uint16_t>(number);
    }
    // The key is tested before the call because a missing list is allowed and leaves the vector
    // empty, whereas a present value that is not a list is an error.
    if (document.contains("sessions_3270") &&
        !sessions_from_json(check, document["sessions_3270"], "sessions_3270", texts_3270,
                            numbers_3270, state.sessions_3270))
        return std::nullopt;
    if (document.contains("sessions_5250") &&
        !sessions_from_json(check, document["sessions_5250"], "sessions_5250", texts_5250,
                            numbers_5250, state.sessions_5250))
        return std::nullopt;
    if (document.contains("sessions_3270_script") &&
        !sessions_script_from_json(check, document["sessions_3270_script"], "sessions_3270_script",
                                   texts_3270, numbers_3270, state.sessions_3270_script))
        return std::nullopt;
    if (document.contains("sessions_5250_script") &&
        !sessions_script_from_json(check, document["sessions_5250_script"], "sessions_5250_script",
                                   texts_5250, numbers_5250, state.sessions_5250_script))
        return std::nullopt;
    // Passes state.links itself, not a blank, so its default lengths hold where the document is
    // silent.
    if (document.contains("links") && !links_from_json(check, document["links"], state.links))
        return std::nullopt;
    if (document.contains("display_script")) {
        const auto &script = document["display_script"];
        if (!check.list(script, "display_script"))
            return std::nullopt;
        for (size_t i = 0; i < script.size(); ++i) {
            // A new step for each item, since display_from_json sets only what the item names and
            // would otherwise carry over values from the item before.
            sim_display_step step;
            if (!display_from_json(check, script[i], checker::at("display_script", i), step))
                return std::nullopt;
            state.display_script.push_back(std::move(step));
        }
    }
    return state;
}

json sim_json_parse(std::string_view text, std::string &error) {
    // The last argument turns exceptions off, so a syntax error comes back as a discarded value.
    // The error string is left untouched on success; callers can test either the value or a string
    // they cleared beforehand.
    auto document = json::parse(text.begin(), text.end(), nullptr, false);
    if (document.is_discarded())
        error = "not a JSON document";
    return document;
}

// The reverse of checker::bytes. Each input byte becomes one character whatever it means, so the
// result is valid UTF-8 for any input; text that is already UTF-8 is encoded again byte by byte.
std::string sim_bytes_to_json(std::string_view bytes) {
    std::string text;
    for (char c : bytes) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            text += c;
        } else {
            // Splits a byte of 80 or above into its top two and low six bits: E9 becomes C3 A9.
            text += static_cast<char>(0xC0 | (byte >> 6));
            text += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return text;
}

std::string sim_field_to_json(const char *field, size_t width) {
    size_t length = width;
    // Stops at the last byte that is not zero, so zeros inside the text are kept, and a field
    // filled to its width needs no terminator. The dropped zeros come back on reading, because
    // records start zeroed.
    while (length > 0 && field[length - 1] == '\0')
        --length;
    return sim_bytes_to_json(std::string_view(field, length));
}

// The values repeat the defaults of sim_state, so the two should change together. Scripts are left
// out, which reads as no steps. The empty lists are spelled json::array() because empty braces
// would not make a JSON list, and the checks would refuse them.
json sim_state_fresh() {
    return json{
        {"kernel", {{"state", QV_KERNEL_STOPPED}, {"rc", 0}, {"fill", true}}},
        {"services_rc", 0},
        {"sessions_3270", json::array()},
        {"sessions_5250", json::array()},
        {"links", {{"header_length", 8}, {"entry_length", 160}, {"entries", json::array()}}}};
}
