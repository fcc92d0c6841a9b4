// Test support: scratch folders and the real programs run as processes.
#pragma once

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace qvtest {

using Env = std::vector<std::pair<std::string, std::string>>;

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class Scratch {
  public:
    Scratch();
    ~Scratch();
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    const std::filesystem::path &path() const { return path_; }
    std::string operator/(std::string_view name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

struct Outcome {
    std::string out; // standard output, byte for byte
    std::string err; // standard error
    int status = -1; // exit status 0..255, or 128 + signal when killed by one
    bool timed_out = false;
};

struct Options {
    Env env;                                  // set or replace these variables
    std::vector<std::string> unset;           // remove these variables
    std::string cwd;                          // working folder; empty: the current one
    std::string input;                        // standard input
    std::chrono::milliseconds timeout{60000}; // killed after this
};

// Path of a program built by this project: bin/NAME for a product, else testbin/NAME.
std::string program(std::string_view name);

// Runs a program to its end. NAME without a slash is a program of this build. The child's PATH
// starts with the build's bin/ and testbin/ folders, so programs it starts by bare name are ours.
Outcome run(std::string_view name, const std::vector<std::string> &args,
            const Options &options = {});

// A program left running in the background; killed (SIGTERM, then SIGKILL) and reaped when the
// value goes away.
class Background {
  public:
    Background(std::string_view name, const std::vector<std::string> &args,
               const Options &options = {});
    ~Background();
    Background(const Background &) = delete;
    Background &operator=(const Background &) = delete;
    pid_t pid() const { return pid_; }
    // Waits for the end; returns the exit status as Outcome::status does.
    int wait();

  private:
    pid_t pid_ = -1;
};

// Whether the process has ended: gone, or a zombie its parent has not reaped yet.
bool ended(pid_t process);

std::string read_file(const std::filesystem::path &path);
void write_file(const std::filesystem::path &path, std::string_view bytes);

// Polls until the predicate holds or the time is up; returns whether it held.
template <typename Predicate>
bool eventually(Predicate predicate,
                std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (predicate())
            return true;
        timespec ts{0, 10000000};
        nanosleep(&ts, nullptr);
    }
    return predicate();
}

} // namespace qvtest
