#include "platform/zip_extract.h"
#include <stdexcept>

namespace velmora::zip {
void extract_all(const std::filesystem::path&, const std::filesystem::path&) { throw std::runtime_error("not implemented"); }
std::filesystem::path safe_member_path(const std::string&) { return {}; }
}  // namespace velmora::zip
