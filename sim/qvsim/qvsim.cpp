// qvsim: creates a simulated subsystem directory and changes its state, also while programs run.
//
//   qvsim [--dir DIR] COMMAND [ARGS]     DIR defaults to $QVPATH
//
// Every command checks all of its input before it changes anything; bad input is one line
// "qvsim: ..." on standard error and exit code 2, a failing file operation exit code 1.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "host/host.h"
#include "sim/state/state.h"
#include "subsys/quorvex.h"

#include <strings.h>

using nlohmann::json;

namespace {

constexpr int EXIT_BAD_INPUT = 2;
constexpr int EXIT_FAILED = 1;
constexpr std::string_view DEFAULT_TITLE = "Message Console";

constexpr std::string_view USAGE =
    R"(usage: qvsim [--dir DIR] COMMAND [ARGS]     DIR defaults to $QVPATH
  init [--title TITLE]     create DIR with a fresh state, MSGCON.TXT ("Message Console"),
                           an empty console and an empty call log
  show                     print the state
  load FILE|-              replace the state with a JSON document
  patch JSON               merge a JSON merge patch into the state
  kernel STATE [--rc RC] [--untouched]
                           STATE a number or a word the tools print: stopped,
                           changing, started, not_configured, unknown
  session add 3270|5250 LETTER [--name NAME] [--comment TEXT] [--status N]
  session remove LETTER
  link add NAME [--sessions N] [--partner NAME] [--kind K] [--tag T] [--repeat] [--copies N]
  link clear
  console add TEXT...      append each TEXT and a line end to the console messages
  console raw              append standard input, byte for byte
  console clear
  log [--clear]            print the call log, then empty it with --clear
  replay RECORDING|-       answer every call from a recording of qvrecord, not from the state
  replay --stop            answer from the state again
  --help, --version
)";

using outcome = sim_outcome;

outcome bad(std::string message) {
    return sim_bad_input(std::move(message));
}

struct option_form {
    // Stored without the leading dashes, which parse_arguments cuts off before it compares.
    std::string_view name;
    bool takes_value;
};

// Positional arguments and --options of one command.
struct arguments {
    std::vector<std::string> words;
    // An option without a value is stored with an empty string, so presence in the map is what
    // counts. std::less<> lets find() take a string_view without building a string first.
    std::map<std::string, std::string, std::less<>> options;

    bool has(std::string_view name) const { return options.find(name) != options.end(); }
    // Null means the option was not given, which differs from one given an empty value. The
    // pointer reaches into the map and holds only as long as this object does.
    const std::string *value(std::string_view name) const {
        auto it = options.find(name);
        return it == options.end() ? nullptr : &it->second;
    }
};

// Words and options may come in any order. The commands pass 1 as `from` because args[0] is still
// the command's own name. On bad input the result is empty and `error` holds the message for the
// caller to wrap in bad().
std::optional<arguments> parse_arguments(const std::vector<std::string> &args, size_t from,
                                         std::initializer_list<option_form> forms,
                                         std::string &error) {
    arguments parsed;
    for (size_t i = from; i < args.size(); ++i) {
        const std::string &arg = args[i];
        // A lone "-" or something like "-5" counts as a word. A bare "--" does not: it goes on to
        // the lookup with an empty name and is refused as an unknown option.
        if (arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
            parsed.words.push_back(arg);
            continue;
        }
        const option_form *form = nullptr;
        for (const auto &candidate : forms)
            if (arg.substr(2) == candidate.name)
                form = &candidate;
        if (!form) {
            error = "unknown option " + arg;
            return std::nullopt;
        }
        std::string value;
        if (form->takes_value) {
            if (i + 1 >= args.size()) {
                error = arg + " needs a value";
                return std::nullopt;
            }
            // The next argument is taken as it stands, even if it begins with dashes: "--name
            // --status" gives the name "--status". The increment keeps the loop from reading it
            // again.
            value = args[++i];
        }
        // A repeated option overwrites the earlier one, so "--rc 1 --rc 2" leaves 2.
        parsed.options[std::string(form->name)] = value;
    }
    return parsed;
}

// The kernel's state words as the tools print them (qvstat's words, svcboard's labels with their
// spelling), letter case ignored, each with the first state value it stands for.
struct kernel_word_row {
    const char *word;
    uint32_t state;
};
constexpr uint32_t FIRST_CHANGING = 1;
constexpr uint32_t FIRST_NOT_CONFIGURED = 5;
static_assert(qv_kernel_changing(FIRST_CHANGING) && qv_kernel_not_configured(FIRST_NOT_CONFIGURED));
constexpr kernel_word_row KERNEL_WORDS[] = {
    {"stopped", QV_KERNEL_STOPPED},           {"changing", FIRST_CHANGING},
    {"started", QV_KERNEL_STARTED},           {"not_configured", FIRST_NOT_CONFIGURED},
    {"not configured", FIRST_NOT_CONFIGURED}, {"unknown", QV_KERNEL_LAST_DEFINED + 1},
    {"unkonwn", QV_KERNEL_LAST_DEFINED + 1},
};

// A whole decimal number 0..max, nothing else.
std::optional<uint64_t> parse_number(std::string_view text, uint64_t max) {
    // The largest 64-bit number has 20 digits. Leading zeros count towards that length too.
    if (text.empty() || text.size() > 20)
        return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tested before the multiplication, so that the value can neither pass max nor wrap. With
        // max 255 and 25 read so far, a 5 passes (250 / 10 = 25) and a 6 does not (249 / 10 = 24).
        // max has to be at least 9, or max - digit would itself wrap; the callers pass 255 or
        // more.
        if (value > (max - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// An absent option is a success that leaves target alone, so a default put there beforehand stays.
// The key is passed apart from the option name because the two can differ: --tag is stored as
// partner_tag.
outcome number_option(const arguments &args, std::string_view name, uint64_t max, json &target,
                      const char *key) {
    const std::string *text = args.value(name);
    if (!text)
        return {};
    auto number = parse_number(*text, max);
    if (!number)
        return bad("--" + std::string(name) + ": expected a whole number 0.." +
                   std::to_string(max) + ", got \"" + *text + "\"");
    target[key] = *number;
    return {};
}

outcome text_option(const arguments &args, std::string_view name, size_t width, json &target,
                    const char *key) {
    const std::string *text = args.value(name);
    if (!text)
        return {};
    // The width counts bytes, not characters: a letter that takes two bytes in UTF-8 uses up two
    // of them. A text of exactly `width` bytes still passes.
    if (text->size() > width)
        return bad("--" + std::string(name) + ": longer than " + std::to_string(width) + " bytes");
    target[key] = sim_bytes_to_json(*text);
    return {};
}

outcome expect_words(const arguments &args, size_t count, std::string_view usage) {
    if (args.words.size() != count)
        return bad("usage: qvsim " + std::string(usage));
    return {};
}

// Standard output, written whole; a failed write (a full device, a closed pipe) is the command's
// failure, not a silent loss.
outcome write_output(std::string_view text) {
    // write_all reports a failure as a negative error number, hence the sign change for strerror.
    if (int written = host::write_all(STDOUT_FILENO, text); written < 0)
        return sim_failed(std::string("standard output: ") + std::strerror(-written));
    return {};
}

std::string read_stream(std::FILE *stream) {
    std::string content;
    char chunk[16384];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, stream)) > 0)
        content.append(chunk, got);
    return content;
}

// A file qvsim is given to read, or standard input for "-": read to its end, whatever it is.
std::optional<std::string> read_input(const std::string &name, std::string &why) {
    if (name == "-")
        return sim_read_all(STDIN_FILENO, SIM_INPUT_CAP, why);
    return sim_file_read(name, SIM_INPUT_CAP, why);
}

std::string input_name(const std::string &name) {
    return name == "-" ? "standard input" : name;
}

// --- Commands --------------------------------------------------------------------------------

outcome command_init(const std::string &directory, const std::vector<std::string> &args) {
    std::string error;
    auto parsed = parse_arguments(args, 1, {{"title", true}}, error);
    if (!parsed)
        return bad(error);
    if (auto wrong = expect_words(*parsed, 0, "init [--title TITLE]"); !wrong.done())
        return wrong;
    // Asking for presence rather than content means that --title "" passes on an empty title
    // instead of the default.
    std::string title(parsed->has("title") ? *parsed->value("title") : DEFAULT_TITLE);
    outcome made = sim_directory_init(directory, title);
    // Only a bad-input outcome is put down to the title; a failing file operation keeps its
    // message as it is.
    if (made.result == outcome::kind::bad_input)
        made.message = "--title: " + made.message;
    return made;
}

outcome command_show(const std::string &directory, const std::vector<std::string> &args) {
    if (args.size() != 1)
        return bad("usage: qvsim show");
    json document;
    outcome read = sim_state_document(directory, document);
    if (!read.done())
        return read;
    return write_output(document.dump(2) + "\n");
}

outcome command_load(const std::string &directory, const std::vector<std::string> &args) {
    if (args.size() != 2)
        return bad("usage: qvsim load FILE|-");
    std::string why;
    std::optional<std::string> text = read_input(args[1], why);
    if (!text)
        return bad(input_name(args[1]) + ": " + why);
    json document = sim_json_parse(*text, why);
    if (document.is_discarded())
        return bad(why);
    return sim_state_replace(directory, document);
}

outcome command_patch(const std::string &directory, const std::vector<std::string> &args) {
    if (args.size() != 2)
        return bad("usage: qvsim patch JSON");
    std::string why;
    json patch = sim_json_parse(args[1], why);
    if (patch.is_discarded())
        return bad("patch: " + why);
    // By the merge patch rules, a patch that is not an object replaces its whole target: a plain 5
    // would turn the entire state into the number 5.
    if (!patch.is_object())
        return bad("patch: a merge patch for the state is a JSON object");
    return sim_state_change(directory, [&](json &document) {
        // Objects are merged key by key, null removes a key, and arrays are replaced whole.
        // {"kernel":{"rc":5}} changes rc and keeps the other kernel keys.
        document.merge_patch(patch);
        return outcome{};
    });
}

outcome command_kernel(const std::string &directory, const std::vector<std::string> &args) {
    std::string error;
    auto parsed = parse_arguments(args, 1, {{"rc", true}, {"untouched", false}}, error);
    if (!parsed)
        return bad(error);
    if (auto wrong = expect_words(*parsed, 1, "kernel STATE [--rc RC] [--untouched]");
        !wrong.done())
        return wrong;
    const std::string &given = parsed->words[0];
    std::optional<uint64_t> state = parse_number(given, 0xFFFFFFFF);
    for (const kernel_word_row &row : KERNEL_WORDS)
        if (!state && strcasecmp(given.c_str(), row.word) == 0)
            state = row.state;
    if (!state)
        return bad("kernel: expected a state 0..4294967295 or one of stopped, changing, started, "
                   "not_configured, unknown; got \"" +
                   given + "\"");
    json kernel = {{"state", *state}, {"rc", 0}, {"fill", !parsed->has("untouched")}};
    if (auto wrong = number_option(*parsed, "rc", 0xFFFFFFFF, kernel, "rc"); !wrong.done())
        return wrong;
    return sim_state_change(directory, [&](json &document) {
        document["kernel"] = kernel;
        return outcome{};
    });
}

// Session letters are stored and looked up through this one conversion, so that equal bytes
// compare equal in `session add` and `session remove`.
json byte_json(char byte) {
    return sim_bytes_to_json(std::string_view(&byte, 1));
}

outcome command_session(const std::string &directory, const std::vector<std::string> &args) {
    std::string error;
    // Both subcommands share this one parse; remove then insists that no options were given.
    auto parsed =
        parse_arguments(args, 1, {{"name", true}, {"comment", true}, {"status", true}}, error);
    if (!parsed)
        return bad(error);
    const auto &words = parsed->words;
    if (words.size() == 3 && words[0] == "add") {
        if (words[1] != "3270" && words[1] != "5250")
            return bad("session add: the kind is 3270 or 5250, not \"" + words[1] + "\"");
        if (words[2].size() != 1)
            return bad("session add: a session is named by one letter, not \"" + words[2] + "\"");
        json session = {{"ShortSessionID", byte_json(words[2][0])}};
        // All three calls run, in this order, before the loop looks at their outcomes. With
        // several bad options the first in this list is reported, and the state has not been
        // touched yet.
        for (auto wrong : {text_option(*parsed, "name", 8, session, "SessionName"),
                           text_option(*parsed, "comment", 60, session, "Comment"),
                           number_option(*parsed, "status", 0xFFFF, session, "Status")})
            if (!wrong.done())
                return wrong;
        std::string key = "sessions_" + words[1];
        return sim_state_change(directory, [&](json &document) {
            // Indexing a missing key creates it as null, so a state without the list and one with
            // a null list both start from an empty array.
            json &list = document[key];
            if (list.is_null())
                list = json::array();
            // A letter has to be unique within its own list only: A may be both a 3270 and a 5250
            // session. is_object() comes first because value() throws on anything else.
            if (list.is_array())
                for (const auto &existing : list)
                    if (existing.is_object() &&
                        existing.value("ShortSessionID", "") == session["ShortSessionID"])
                        return bad("session " + words[2] + " is already in " + key);
            list.push_back(session);
            return outcome{};
        });
    }
    if (words.size() == 2 && words[0] == "remove" && parsed->options.empty()) {
        if (words[1].size() != 1)
            return bad("session remove: a session is named by one letter, not \"" + words[1] +
                       "\"");
        json letter = byte_json(words[1][0]);
        return sim_state_change(directory, [&](json &document) {
            size_t removed = 0;
            // The letter is removed from both lists, so one used for a 3270 and a 5250 session
            // loses both with a single command.
            for (const char *key : {"sessions_3270", "sessions_5250"}) {
                // contains() comes first because indexing would add the missing key to the
                // document as null.
                if (!document.contains(key) || !document[key].is_array())
                    continue;
                // The sessions to keep are copied to a new array, which avoids erasing from the
                // list while looping over it. Their order stays the same.
                json kept = json::array();
                for (const auto &session : document[key]) {
                    if (session.is_object() && session.value("ShortSessionID", "") == letter)
                        ++removed;
                    else
                        kept.push_back(session);
                }
                document[key] = kept;
            }
            // No match in either list is an error, so a mistyped letter does not pass for a
            // removal.
            if (removed == 0)
                return bad("session remove: no session " + words[1]);
            return outcome{};
        });
    }
    return bad("usage: qvsim session add 3270|5250 LETTER [--name NAME] [--comment TEXT] "
               "[--status N] | session remove LETTER");
}

outcome command_link(const std::string &directory, const std::vector<std::string> &args) {
    std::string error;
    auto parsed = parse_arguments(args, 1,
                                  {{"sessions", true},
                                   {"partner", true},
                                   {"kind", true},
                                   {"tag", true},
                                   {"repeat", false},
                                   {"copies", true}},
                                  error);
    if (!parsed)
        return bad(error);
    const auto &words = parsed->words;
    if (words.size() == 2 && words[0] == "add") {
        json link = json::object();
        // Unlike `session add`, there is no check for a duplicate: adding the same name twice
        // gives two entries.
        if (words[1].size() > 8)
            return bad("link add: a link name is at most 8 bytes, not \"" + words[1] + "\"");
        link["link_name"] = sim_bytes_to_json(words[1]);
        // As in `session add`, every check has run before the loop reports the first one that
        // failed. Options not given leave their keys out of the link.
        for (auto wrong : {number_option(*parsed, "sessions", 0xFFFF, link, "session_count"),
                           text_option(*parsed, "partner", 17, link, "partner_name"),
                           number_option(*parsed, "kind", 0xFF, link, "link_kind"),
                           number_option(*parsed, "tag", 0xFF, link, "partner_tag"),
                           number_option(*parsed, "copies", 0xFFFF, link, "copies")})
            if (!wrong.done())
                return wrong;
        // number_option accepts 0 for every option, so the lower bound of copies needs its own
        // test. Without the option the key is absent and there is nothing to test.
        if (link.contains("copies") && link["copies"] == 0)
            return bad("--copies: at least 1");
        if (parsed->has("repeat"))
            link["repeat_flag"] = 1;
        return sim_state_change(directory, [&](json &document) {
            // Missing levels are filled in from the outside: an empty document becomes
            // {"links":{"entries":[link]}}, while other keys already under links are kept.
            json &links = document["links"];
            if (links.is_null())
                links = json::object();
            if (links.is_object()) {
                json &entries = links["entries"];
                if (entries.is_null())
                    entries = json::array();
                if (entries.is_array())
                    entries.push_back(link);
            }
            return outcome{};
        });
    }
    if (words.size() == 1 && words[0] == "clear" && parsed->options.empty()) {
        return sim_state_change(directory, [&](json &document) {
            json &links = document["links"];
            // Only the entries are emptied; whatever else links holds, such as its lengths, stays.
            // A null links turns into an object through the indexing.
            if (links.is_null() || links.is_object())
                links["entries"] = json::array();
            return outcome{};
        });
    }
    return bad("usage: qvsim link add NAME [--sessions N] [--partner NAME] [--kind K] [--tag T] "
               "[--repeat] [--copies N] | link clear");
}

outcome command_console(const std::string &directory, const std::vector<std::string> &args) {
    std::string bytes;
    bool truncate = false;
    // Three arguments at least, so `console add` without a text gets the usage line.
    if (args.size() >= 3 && args[1] == "add") {
        for (size_t i = 2; i < args.size(); ++i)
            bytes += args[i] + "\n";
    } else if (args.size() == 2 && args[1] == "raw") {
        bytes = read_stream(stdin);
    } else if (args.size() == 2 && args[1] == "clear") {
        // `bytes` stays empty here, so clearing is the same call as appending, with truncation and
        // nothing to add.
        truncate = true;
    } else {
        return bad("usage: qvsim console add TEXT... | console raw | console clear");
    }
    return sim_console_append(directory, bytes, truncate);
}

outcome command_log(const std::string &directory, const std::vector<std::string> &args) {
    bool clear = args.size() == 2 && args[1] == "--clear";
    if (args.size() != 1 && !clear)
        return bad("usage: qvsim log [--clear]");
    // The printing is handed over as a function, so one call covers both reading and clearing, and
    // a failed write comes back to it as an outcome.
    return sim_log_take(directory, clear, write_output);
}

outcome command_replay(const std::string &directory, const std::vector<std::string> &args) {
    if (args.size() != 2)
        return bad("usage: qvsim replay RECORDING|- | replay --stop");
    if (args[1] == "--stop")
        return sim_replay_stop(directory);
    std::string why;
    std::optional<std::string> text = read_input(args[1], why);
    if (!text)
        return bad(input_name(args[1]) + ": " + why);
    return sim_replay_start(directory, input_name(args[1]), *text);
}

struct command {
    std::string_view name;
    // `run` gets the arguments with the command's name still at index 0, so the usage checks count
    // it: a size of 2 means one argument.
    outcome (*run)(const std::string &, const std::vector<std::string> &);
};

// Searched in order by run(). The help text is not made from this table, so a new command needs a
// row here and its lines in USAGE.
constexpr command commands[] = {
    {"init", command_init},     {"show", command_show},       {"load", command_load},
    {"patch", command_patch},   {"kernel", command_kernel},   {"session", command_session},
    {"link", command_link},     {"console", command_console}, {"log", command_log},
    {"replay", command_replay},
};

// --dir is recognised only in front of the command and overrides QVPATH; further back it is an
// argument of the command like the others. Each path returns an outcome, which main() turns into
// the message and the exit code.
outcome run(std::vector<std::string> args) {
    std::string directory = sim_directory();
    if (!args.empty() && args[0] == "--dir") {
        if (args.size() < 2)
            return bad("--dir needs a value");
        directory = args[1];
        // Removes the option and its value, which leaves the command at args[0] for the tests
        // below.
        args.erase(args.begin(), args.begin() + 2);
        if (directory.empty())
            return bad("--dir: empty directory name");
    }
    if (args.empty())
        return bad("no command (qvsim --help lists them)");
    // Help and version come before the directory is looked at, so they work without QVPATH.
    if (args[0] == "--help" || args[0] == "-h") {
        return write_output(USAGE);
    }
    if (args[0] == "--version") {
        std::cout << "qvsim " QV_VERSION "\n";
        return {};
    }
    for (const auto &entry : commands) {
        if (args[0] != entry.name)
            continue;
        // Checked only once the command is known, so a mistyped command is reported as unknown
        // even when no directory is set.
        if (directory.empty())
            return bad("no directory: give --dir DIR or set QVPATH");
        return entry.run(directory, args);
    }
    return bad("unknown command \"" + args[0] + "\" (qvsim --help lists them)");
}

// A standard stream closed at start is opened on /dev/null: otherwise the next file opened (the
// lock, a state file) would take its descriptor, and output meant for the stream would land in
// that file.
void fill_standard_streams() {
    // open() takes the lowest free descriptor, so going upwards from 0 puts /dev/null exactly on
    // the closed one. If an open fails the loop has to end: with 0 still free, the open meant for
    // 1 would land on 0.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF && open("/dev/null", O_RDWR) < 0)
            return;
}

} // namespace

int main(int argc, char **argv) {
    // Has to come before run(), which opens the first files.
    fill_standard_streams();
    outcome result = run(std::vector<std::string>(argv + 1, argv + argc));
    if (result.done())
        return 0;
    std::cerr << "qvsim: " << result.message << "\n";
    return result.result == outcome::kind::bad_input ? EXIT_BAD_INPUT : EXIT_FAILED;
}
