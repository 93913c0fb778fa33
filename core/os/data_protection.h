#pragma once
#include <string>

namespace velmora::protection {

// Per-user protection of secrets (the Data Protection API on Windows; a
// secret box with a per-user key file elsewhere). Both throw std::runtime_error.
std::string protect(const std::string& plain);
std::string unprotect(const std::string& blob);

}  // namespace velmora::protection
