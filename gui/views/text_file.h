#pragma once
#include <QString>
#include <filesystem>
#include <optional>

namespace velmora {

// The whole file as UTF-8 text; empty when it cannot be read or is not valid UTF-8.
std::optional<QString> read_utf8_file(const std::filesystem::path& file);

}  // namespace velmora
