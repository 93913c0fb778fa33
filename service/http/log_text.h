#pragma once
// Request text made safe for a one-line log: control bytes, DEL and the backslash
// become \xNN, and so does every byte that is not part of valid UTF-8; C1
// controls (U+0080 to U+009F, NEL among them), the bidirectional controls and the
// line and paragraph separators become \uNNNN. So a line can neither be split,
// nor forged, nor shown in another order than it was written.
#include <string>

namespace velmora::service {

std::string log_escaped(const std::string& text);

}  // namespace velmora::service
