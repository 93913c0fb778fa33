/*
 * Both directions throw std::runtime_error on every call, so callers never get bytes back.
 */
#include "platform/data_protection.h"
#include <stdexcept>

namespace velmora::protection {
std::string protect(const std::string&) { throw std::runtime_error("not implemented"); }
std::string unprotect(const std::string&) { throw std::runtime_error("not implemented"); }
}  // namespace velmora::protection
