#include "core/net/system_proxy.h"

namespace velmora::http {
// libcurl reads the proxy environment variables itself.
std::optional<std::string> system_proxy_for(const std::string&) { return std::nullopt; }
}  // namespace velmora::http
