#pragma once
#include <string>

namespace velmora {

// Bytes as MB (bytes / 1024 / 1024) rounded to one decimal, e.g. "12.3": the one
// form of a size that people read.
std::string mb_text(double bytes);

}  // namespace velmora
