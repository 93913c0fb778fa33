#pragma once
#include <filesystem>

namespace velmora {

// The file of the running executable, links resolved; empty when the system
// does not tell. Needs no Qt, so it works before the application object exists.
std::filesystem::path executable_path();

}  // namespace velmora
