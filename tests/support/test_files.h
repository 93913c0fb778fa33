#pragma once
// Files and ZIP archives for tests.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace velmora::test {

// All bytes of the file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& file);
// Replaces the file with the bytes, making its folders first; throws when that fails.
void write_file(const std::filesystem::path& file, const std::string& bytes);

// n bytes, one draw of the generator each: the same seed gives the same bytes.
std::string random_bytes(std::mt19937& generator, std::size_t n);
std::string random_bytes(std::size_t n, unsigned seed);

// Every regular file under tree, by its relative path, with its contents.
std::map<std::string, std::string> file_contents(const std::filesystem::path& tree);
// Every entry under tree, by its relative path: a folder as "/", a file as "x:"
// (executable by its owner) or "-:" and the hex of its sha-256. Digests rather
// than contents: a failure prints names, not megabytes.
std::map<std::string, std::string> tree_digests(const std::filesystem::path& tree);

struct ZipEntry {
    std::string name;
    std::string data;
    std::optional<std::uint32_t> unix_mode;  // full st_mode, type bits included
    bool directory = false;
};

// Writes a ZIP archive with the entries in order (libzip); throws when that fails.
void make_zip(const std::filesystem::path& file, const std::vector<ZipEntry>& entries);
// The bytes of such an archive, made at scratch and removed again.
std::string zip_bytes(const std::filesystem::path& scratch, const std::vector<ZipEntry>& entries);

}  // namespace velmora::test
