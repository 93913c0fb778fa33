#pragma once
// Running another program and waiting for it: how the installed launcher hands
// its start over to an updated version of itself.
#include <filesystem>
#include <string>
#include <vector>

namespace velmora::process {

// The arguments this process was started with, after its own path, as UTF-8
// (on Windows read from the wide command line; argc and argv are not used there).
std::vector<std::string> own_arguments(int argc, char** argv);

// Starts exe with the arguments in the current directory and environment and
// waits for it to end. Returns its exit status; a program ended by a signal
// gives 128 + the signal's number. Throws std::runtime_error when it cannot start.
int run_and_wait(const std::filesystem::path& exe, const std::vector<std::string>& arguments);

}  // namespace velmora::process
