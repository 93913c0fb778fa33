/*
 * Answers false to both the incremental update and the integrity check, whatever the arguments.
 */
#include "services/downloader.h"

namespace velmora {
bool try_incremental_update(const std::filesystem::path&, const std::string&, const std::string&, const ProgressCallback&) {
    return false;
}
bool check_installation_integrity(const std::filesystem::path&, const std::string&) { return false; }
}  // namespace velmora
