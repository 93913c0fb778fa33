/*
 * Gives constant answers: an empty path, a default VersionVerdict and a comparison result of 0 for
 * any input.
 */
#include "services/downloader.h"

namespace velmora {
std::filesystem::path get_main_program_path() { return {}; }
VersionVerdict check_main_program_version(const std::filesystem::path&) { return {}; }
int _compare_versions(const std::string&, const std::string&) { return 0; }
}  // namespace velmora
