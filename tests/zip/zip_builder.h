/*
 * Writes a zip file from entries held in memory. make_zip opens the archive, adds each ZipEntry in
 * turn and lets zip_close produce the file; a failed open, add or close throws std::runtime_error.
 */
#pragma once
// Builds ZIP archives for tests with libzip.

#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::test {

struct ZipEntry {
    std::string name;
    std::string data;
    std::optional<std::uint32_t> unix_mode;  // full st_mode, type bits included
    bool directory = false;
};

inline void make_zip(const std::filesystem::path& file, const std::vector<ZipEntry>& entries) {
    int error = 0;
    zip_t* archive = zip_open(file.u8string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive) throw std::runtime_error("zip_open failed");
    for (const ZipEntry& entry : entries) {
        zip_int64_t index = -1;
        if (entry.directory) {
            index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            // The source only points at entry.data, which libzip reads during zip_close, so the
            // entries must stay unchanged until then.
            zip_source_t* source = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
            if (!source) throw std::runtime_error("zip_source_buffer failed");
            index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
            // zip_file_add takes over the source only when it succeeds.
            if (index < 0) zip_source_free(source);
        }
        if (index < 0) throw std::runtime_error(std::string("adding ") + entry.name + ": " + zip_strerror(archive));
        if (entry.unix_mode) {
            // The mode belongs in the upper 16 bits: 0100755 is 0x81ED and is stored as
            // 0x81ED0000.
            zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                             *entry.unix_mode << 16);
        }
    }
    if (zip_close(archive) != 0) {
        // Copied first, because the text belongs to the archive that zip_discard frees.
        const std::string message = zip_strerror(archive);
        zip_discard(archive);
        throw std::runtime_error("zip_close failed: " + message);
    }
}

}  // namespace velmora::test
