/*
 * Starting a process throws std::runtime_error, whatever the path.
 */
#include "platform/process_start.h"
#include <stdexcept>

namespace velmora::process {
void start_detached(const std::filesystem::path&) { throw std::runtime_error("not implemented"); }
}  // namespace velmora::process
