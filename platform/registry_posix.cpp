/*
 * Every lookup reports no value, whatever the arguments.
 */
#include "platform/registry.h"

namespace velmora::registry {
std::optional<std::string> read_local_machine_text(const std::string&, const std::string&) { return std::nullopt; }
}  // namespace velmora::registry
