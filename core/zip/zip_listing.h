#pragma once
// Everything that can refuse an archive, found from its directory and its
// local headers before anything is written: a package that will not extract
// is refused while what it was to replace is still whole.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/zip/zip_archive.h"

namespace velmora::zip {

// Throws ZipError naming the first member, in archive order, that
// - is a symbolic link (a package that needs one must not pass for complete),
// - is encrypted, or is stored with a method other than stored and deflate,
// - has a name or path longer than the target file system takes,
// then the first that shares its target with another file, or is a file where
// another member needs a folder (two folder entries of one name are harmless),
// and then any member whose data overlaps another's (Archive::check_layout).
void check_listing(const Archive& archive, const std::vector<Member>& members);

// Throws ZipError when what already lies under `dest` is in the way of a
// member, which extraction would meet only part-way: a folder where a file
// goes, or something other than a folder where a folder goes.
void check_targets(const std::vector<Member>& members, const std::filesystem::path& dest);

// Whether a file member lands at `relative` below the destination, its name
// compared as the target file system compares names.
bool holds_file(const std::vector<Member>& members, const std::filesystem::path& relative);

// Whether the member's data is encrypted (traditional, strong or AES).
bool is_encrypted(const Member& member);

// The common name of a compression method ("bzip2", "LZMA", ...), else its number.
std::string method_name(std::uint16_t method);

}  // namespace velmora::zip
