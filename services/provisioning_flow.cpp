#include "services/downloader.h"

namespace velmora {
std::pair<bool, std::optional<std::filesystem::path>> check_and_download_main_program(const ProgressCallback&) {
    throw DownloadError("not implemented");
}
}  // namespace velmora
