#include "provisioning/settings/server_url.h"

#include <cstdlib>

#ifndef VELMORA_DEFAULT_SERVER_URL
#define VELMORA_DEFAULT_SERVER_URL "https://velmora.invalid"
#endif

namespace velmora {
namespace {
// Callers append absolute paths, so an origin given as "https://host/" must not
// turn into "https://host//api/...".
std::string without_trailing_slashes(std::string origin) {
    while (!origin.empty() && origin.back() == '/') origin.pop_back();
    return origin;
}

std::string& slot() {
    static std::string origin = [] {
        const char* env = std::getenv("VELMORA_SERVER_URL");
        return without_trailing_slashes(env && *env ? env : VELMORA_DEFAULT_SERVER_URL);
    }();
    return origin;
}
}  // namespace

const std::string& server_url() { return slot(); }
void set_server_url(const std::string& origin) { slot() = without_trailing_slashes(origin); }
}  // namespace velmora
