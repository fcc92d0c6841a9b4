// Message files. A plain text file of numbered messages:
//
//   anything before the first message is a comment
//   @1200
//   Text of message 1200, which may run
//   over several lines.
//   @1201
//   Session %1 ended with code %2.
//
// "@" and a decimal number alone on a line start a message; its text is every line up to the
// next such line, with trailing empty lines dropped. A text line that begins with "@@" stands
// for itself with one "@" less. Lines end in LF or CR LF in the file and are delivered as CR LF
// between the lines of a message. %1 to %9 are replaced by the inserts; a marker without an
// insert stays as written, and inserted text is not scanned again.
#include "host/host.h"
#include "host/internal.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {
namespace {

std::optional<std::string> read_whole(const char *name) {
    FILE *file = std::fopen(name, "rbe");
    if (!file)
        return std::nullopt;
    std::string bytes;
    char chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        bytes.append(chunk, got);
    bool failed = std::ferror(file);
    std::fclose(file);
    if (failed)
        return std::nullopt;
    return bytes;
}

std::optional<uint32_t> header_number(std::string_view line) {
    if (line.size() < 2 || line[0] != '@')
        return std::nullopt;
    uint32_t number;
    const char *begin = line.data() + 1;
    const char *end = line.data() + line.size();
    auto [stop, ec] = std::from_chars(begin, end, number);
    if (ec != std::errc() || stop != end || *begin == '+' || *begin == '-')
        return std::nullopt;
    return number;
}

// The lines of message id, or nothing when the file has no such message.
std::optional<std::vector<std::string_view>> message_lines(std::string_view file, uint32_t id) {
    std::vector<std::string_view> lines;
    bool inside = false;
    bool found = false;
    while (!file.empty()) {
        size_t newline = file.find('\n');
        std::string_view line = file.substr(0, newline);
        file.remove_prefix(newline == std::string_view::npos ? file.size() : newline + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (auto number = header_number(line)) {
            if (inside)
                break;
            inside = *number == id;
            found = found || inside;
            continue;
        }
        if (!inside)
            continue;
        if (line.starts_with("@@"))
            line.remove_prefix(1);
        lines.push_back(line);
    }
    if (!found)
        return std::nullopt;
    while (!lines.empty() && lines.back().empty())
        lines.pop_back();
    return lines;
}

std::string expand(const std::vector<std::string_view> &lines, const char *const *inserts,
                   uint32_t insert_count) {
    std::string text;
    for (size_t n = 0; n < lines.size(); ++n) {
        if (n > 0)
            text += "\r\n";
        std::string_view line = lines[n];
        for (size_t i = 0; i < line.size(); ++i) {
            bool marker =
                line[i] == '%' && i + 1 < line.size() && line[i + 1] >= '1' && line[i + 1] <= '9';
            uint32_t index = marker ? static_cast<uint32_t>(line[i + 1] - '1') : 0;
            if (marker && inserts && index < insert_count && inserts[index]) {
                text += inserts[index];
                ++i;
                continue;
            }
            text += line[i];
        }
    }
    return text;
}

} // namespace

int message_get(const char *file, uint32_t id, const char *const *inserts, uint32_t insert_count,
                char *buffer, uint32_t buffer_length, uint32_t *length_read) {
    detail::settings_load();
    if (length_read)
        *length_read = 0;
    std::optional<std::string> bytes = read_whole(file);
    if (!bytes)
        return -ENOENT;
    auto lines = message_lines(*bytes, id);
    if (!lines)
        return -ENOMSG;
    std::string text = expand(*lines, inserts, insert_count);
    size_t length = std::min<size_t>(text.size(), buffer_length);
    std::copy_n(text.data(), length, buffer);
    if (length_read)
        *length_read = static_cast<uint32_t>(length);
    return 0;
}

} // namespace host
