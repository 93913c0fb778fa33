#pragma once
// How much room a write needs on its volume, and how much there is. One rule
// for every download, extraction and rebuild, so that none of them fills the disk.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace velmora {

// `bytes` and what is kept free beside them: room for the folders, the file
// system's own blocks and a file being replaced while its old copy still takes room.
std::uint64_t with_margin(std::uint64_t bytes);

// The most bytes whose with_margin() fits into `available`.
std::uint64_t fitting(std::uint64_t available);

// What an unprivileged writer may still put on the volume of `path` (or of the
// nearest folder above it that exists); absent when the system cannot say.
std::optional<std::uint64_t> available_space(const std::filesystem::path& path);

// "磁盘空间不足: {what}需要 N MB，{path} 所在的磁盘只有 M MB 可用", the text of every such refusal.
std::string no_space_text(const std::string& what, std::uint64_t needed, const std::filesystem::path& path,
                          std::uint64_t available);

}  // namespace velmora
