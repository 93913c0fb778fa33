#pragma once
// Request text made safe for a one-line log: control bytes, DEL and the backslash
// become \xNN, so a line can neither be split nor forged.
#include <string>

namespace velmora::service {

std::string log_escaped(const std::string& text);

}  // namespace velmora::service
