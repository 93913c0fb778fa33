/*
 * Keeps one server origin for the whole process, filled on first use from the environment or the
 * built-in default and replaced by the setter.
 */
#include "services/server_url.h"

#include <cstdlib>

#ifndef VELMORA_DEFAULT_SERVER_URL
#define VELMORA_DEFAULT_SERVER_URL "https://velmora.invalid"
#endif

namespace velmora {
namespace {
std::string& slot() {
    static std::string origin = [] {
        const char* env = std::getenv("VELMORA_SERVER_URL");
        // A variable that is set but empty counts as unset.
        return std::string(env && *env ? env : VELMORA_DEFAULT_SERVER_URL);
    }();
    return origin;
}
}  // namespace

const std::string& server_url() { return slot(); }
void set_server_url(const std::string& origin) { slot() = origin; }
}  // namespace velmora
