// Outside Windows the registry is a JSON file named by VELMORA_REGISTRY_FILE:
// {"Software\\Velmora": {"MainProgramPath": "/opt/velmora"}}. A JSON string is
// a text value; anything else is a value of another type.
#include "core/os/registry.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

namespace velmora::registry {

std::optional<std::string> read_local_machine_text(const std::string& key, const std::string& value) {
    const char* file = std::getenv("VELMORA_REGISTRY_FILE");
    if (!file || !*file) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;

    const nlohmann::json root = nlohmann::json::parse(text, nullptr, false);
    if (root.is_discarded() || !root.is_object()) return std::nullopt;
    const auto found_key = root.find(key);
    if (found_key == root.end() || !found_key->is_object()) return std::nullopt;
    const auto found_value = found_key->find(value);
    if (found_value == found_key->end() || !found_value->is_string()) return std::nullopt;
    return found_value->get<std::string>();
}

}  // namespace velmora::registry
