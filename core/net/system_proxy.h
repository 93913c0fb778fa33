#pragma once
#include <optional>
#include <string>

namespace velmora::http {

// The current user's proxy for url, as libcurl takes it ("host:port", a
// "scheme://host:port" form, or "" for a direct connection), when the system
// has a setting of its own. Elsewhere than Windows libcurl reads the proxy
// environment variables itself, so this answers nothing.
std::optional<std::string> system_proxy_for(const std::string& url);

}  // namespace velmora::http
