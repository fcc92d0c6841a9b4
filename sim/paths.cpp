// Paths of the subsystem directory and its files.
#include "sim/sim.h"

#include <cstdlib>

// Builds the paths of files below the directory that QVPATH names. An unset variable gives the
// same empty string as an empty one.
std::string sim_directory() {
    const char *value = std::getenv("QVPATH");
    return value ? std::string(value) : std::string();
}

std::string sim_path(std::string_view directory, std::string_view name) {
    std::string path(directory);
    // "/a" and "/a/" both give "/a/name"; an empty directory leaves the name relative.
    if (!path.empty() && path.back() != '/')
        path += '/';
    path += name;
    return path;
}

std::string sim_console_path(std::string_view directory) {
    return sim_path(directory, "console.txt");
}

std::string sim_title_path(std::string_view directory) {
    return sim_path(directory, "MSGCON.TXT");
}
