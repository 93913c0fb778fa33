/*
 * Takes the dynamic type from typeid through the polymorphic reference, demangles it where the ABI
 * header exists, and otherwise returns the raw name.
 */
#include "core/text/type_name.h"

#include <cstdlib>
#include <memory>
#include <typeinfo>

#if defined(__GNUC__) || defined(__clang__)
#include <cxxabi.h>
#endif

namespace velmora {

std::string exception_kind(const std::exception& e) {
    const char* name = typeid(e).name();
#if defined(__GNUC__) || defined(__clang__)
    int status = 0;
    // __cxa_demangle allocates its result with malloc, so free has to release it.
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    if (status == 0 && demangled) {
        std::string kind = demangled.get();
        const std::string inline_ns = "__cxx11::";
        for (auto at = kind.find(inline_ns); at != std::string::npos; at = kind.find(inline_ns))
            kind.erase(at, inline_ns.size());
        return kind;
    }
#endif
    return name;
}

}  // namespace velmora
