// The simulated subsystem's directory and the files in it, for the programs that live beside the
// subsystem (the console program reads the console messages itself).
//
// Errors: none; the paths are only built here, and each program reports a failure to open one.
#pragma once

#include <string>
#include <string_view>

// The subsystem directory named by QVPATH; empty when QVPATH is unset or empty.
std::string sim_directory();

// A file of the directory.
std::string sim_path(std::string_view directory, std::string_view name);

// The console messages, raw bytes, that `qvsim console ...` appends to.
std::string sim_console_path(std::string_view directory);

// The console title: its first line is the title of the console's window.
std::string sim_title_path(std::string_view directory);
