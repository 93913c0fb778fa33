/*
 * Answers a request for the full package with a DownloadError, whatever the arguments are.
 */
#include "services/downloader.h"

namespace velmora {
std::pair<bool, std::filesystem::path> download_main_program(const std::filesystem::path&, const ProgressCallback&,
                                                             const std::optional<std::string>&) {
    throw DownloadError("not implemented");
}
}  // namespace velmora
