#pragma once
// Within core/os only: the one way its Windows files start another program.
#ifdef _WIN32

#include <filesystem>
#include <string>
#include <vector>

#include "core/text/wide_text_win.h"

namespace velmora::process {

// Starts exe in the current directory and environment with the arguments, each
// quoted so that CommandLineToArgvW and the C runtime read it back as given;
// the program's own path comes first, in quotes. The caller closes both handles
// of the answer. Throws DetailedError naming exe when the program cannot start.
PROCESS_INFORMATION create_process(const std::filesystem::path& exe, const std::vector<std::string>& arguments);

}  // namespace velmora::process

#endif  // _WIN32
