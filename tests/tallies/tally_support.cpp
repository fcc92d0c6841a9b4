// Test support for the tallies: states, reply bytes and the call log of the display verbs.
#include "tests/tallies/tally_support.h"

#include "tests/support/hex.h"

#include <cctype>
#include <sstream>
#include <stdexcept>

namespace tallies_test {

// Builds what the tally tests feed the simulated subsystem, as JSON state or as raw little-endian
// bytes, and turns its call log back into verb blocks. A state from links_state goes through load
// into qvsim, and after programs have run display_calls parses the log. put writes numbers low
// byte first and field32 reads them back the same way.
nlohmann::json links_state(const std::vector<Link> &links, uint32_t header_length,
                           uint32_t entry_length) {
    // An explicit array keeps an empty link list as [] in the JSON; a default-constructed value
    // would be null.
    nlohmann::json entries = nlohmann::json::array();
    for (const Link &link : links)
        entries.push_back({{"link_name", link.name},
                           {"link_kind", link.kind},
                           {"session_count", link.sessions},
                           {"partner_name", link.partner},
                           {"partner_tag", link.tag},
                           {"repeat_flag", link.repeat ? 1 : 0},
                           {"copies", link.copies}});
    return {
        {"links",
         {{"header_length", header_length}, {"entry_length", entry_length}, {"entries", entries}}}};
}

// Grows the buffer when the field ends past it, but never shrinks it. The value 160 at width 4
// becomes a0 00 00 00.
static void put(Bytes &bytes, size_t offset, uint64_t value, size_t width) {
    if (bytes.size() < offset + width)
        bytes.resize(offset + width);
    for (size_t i = 0; i < width; ++i)
        bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Unlike put, this does not grow the buffer, so the caller must have made room for the whole text.
static void put_text(Bytes &bytes, size_t offset, std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i)
        bytes[offset + i] = static_cast<uint8_t>(text[i]);
}

Bytes section_header(uint32_t header_length, uint16_t entry_count) {
    Bytes bytes(6);
    put(bytes, 0, header_length, 4);
    put(bytes, 4, entry_count, 2);
    return bytes;
}

// The 145 bytes end just after the repeat flag at offset 144. entry_length is only written into
// the first field and does not set the size returned; bytes not written stay zero.
Bytes entry_bytes(const Link &link, uint32_t entry_length) {
    Bytes bytes(145);
    put(bytes, 0, entry_length, 4);
    put_text(bytes, 16, link.name);
    bytes[59] = static_cast<uint8_t>(link.kind);
    put(bytes, 62, static_cast<uint16_t>(link.sessions), 2);
    put_text(bytes, 68, link.partner);
    bytes[91] = static_cast<uint8_t>(link.tag);
    bytes[144] = link.repeat ? 1 : 0;
    return bytes;
}

std::string hex(const Bytes &bytes) {
    return qvtest::hex(bytes.data(), bytes.size(), qvtest::hex_case::lower);
}

// Each byte is widened before its shift, so a top byte of 0x80 or more does not shift into the
// sign of an int. at() throws when the block is too short.
uint32_t field32(const Bytes &vcb, size_t offset) {
    return uint32_t(vcb.at(offset)) | uint32_t(vcb.at(offset + 1)) << 8 |
           uint32_t(vcb.at(offset + 2)) << 16 | uint32_t(vcb.at(offset + 3)) << 24;
}

// GoogleTest needs unique names, so two descriptions must differ in more than punctuation. "kind 5
// is no repeat" becomes "kind_5_is_no_repeat".
std::string case_name(std::string_view description) {
    std::string name;
    for (char c : description)
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

void load(const qvtest::Subsystem &subsystem, const nlohmann::json &state) {
    subsystem.load(state.dump());
}

std::vector<Call> display_calls(const qvtest::Subsystem &subsystem) {
    std::vector<Call> found;
    std::istringstream log(subsystem.log());
    std::string line;
    while (std::getline(log, line)) {
        size_t space = line.find(' ');
        std::string entry = line.substr(0, space);
        if (entry != "APPC" && entry != "MGTVERB")
            continue;
        size_t at = line.find("vcb=");
        if (at == std::string::npos)
            throw std::runtime_error("no vcb in log line: " + line);
        // 272 digits are 136 bytes at two digits each. substr stops at the end of a shorter line,
        // and the size check below then throws.
        std::string digits = line.substr(at + 4, 272);
        Call call{entry, {}};
        for (size_t i = 0; i + 1 < digits.size(); i += 2)
            call.vcb.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
        if (call.vcb.size() != 136)
            throw std::runtime_error("short vcb in log line: " + line);
        found.push_back(call);
    }
    return found;
}

} // namespace tallies_test
