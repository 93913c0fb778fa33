#pragma once
#include <optional>
#include <string>

namespace velmora::registry {

// A text value (REG_SZ or REG_EXPAND_SZ, unexpanded) under HKEY_LOCAL_MACHINE,
// 64-bit view, as UTF-8. Absent when the key or value is missing, access is
// denied, or the value is of another type. Elsewhere than Windows the values
// come from the JSON file named by VELMORA_REGISTRY_FILE.
std::optional<std::string> read_local_machine_text(const std::string& key, const std::string& value);

}  // namespace velmora::registry
