#pragma once
#include <exception>
#include <string>

namespace velmora {

// The name of an exception's dynamic type for log lines, demangled where the
// compiler allows, without libstdc++'s inline "__cxx11::" namespace.
std::string exception_kind(const std::exception& e);

}  // namespace velmora
