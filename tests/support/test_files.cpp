/*
 * Reads and writes whole files in binary mode, makes repeatable random data, and turns folder
 * trees into maps that a test can compare. The maps are keyed by the path relative to the tree
 * with forward slashes, so that trees at different places and on different platforms compare
 * equal. Archives are built through libzip into a file, and zip_bytes() reads that file back with
 * the same helper the tests use.
 */
#include "test_files.h"

#include <zip.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "core/crypto/sha256.h"
#include "core/text/hex.h"

namespace velmora::test {

namespace fs = std::filesystem;

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + file.u8string());
}

std::string random_bytes(std::mt19937& generator, std::size_t n) {
    std::string data(n, '\0');
    // Takes the low eight bits of each draw, so the generator moves on by n and a second call
    // continues the sequence.
    for (char& c : data) c = static_cast<char>(generator() & 0xff);
    return data;
}

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 generator(seed);
    return random_bytes(generator, n);
}

std::map<std::string, std::string> file_contents(const fs::path& tree) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(tree))
        if (e.is_regular_file()) files[fs::relative(e.path(), tree).generic_u8string()] = read_file(e.path());
    return files;
}

std::map<std::string, std::string> tree_digests(const fs::path& tree) {
    std::map<std::string, std::string> entries;
    for (const auto& e : fs::recursive_directory_iterator(tree)) {
        const bool exe = (e.status().permissions() & fs::perms::owner_exec) != fs::perms::none;
        // A folder's permissions are left out; for a file, a changed owner-execute bit alone
        // changes the entry.
        entries[fs::relative(e.path(), tree).generic_u8string()] =
            e.is_directory() ? "/" : (exe ? "x:" : "-:") + hex::encode(sha256::of(read_file(e.path())));
    }
    return entries;
}

void make_zip(const fs::path& file, const std::vector<ZipEntry>& entries) {
    int error = 0;
    zip_t* archive = zip_open(file.u8string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive) throw std::runtime_error("zip_open failed");
    for (const ZipEntry& entry : entries) {
        zip_int64_t index = -1;
        if (entry.directory) {
            index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            // The last argument 0 leaves the buffer with the caller: libzip reads it in
            // zip_close(), so entries must stay unchanged until then.
            zip_source_t* source = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
            if (!source) throw std::runtime_error("zip_source_buffer failed");
            // On success the archive owns the source; only after a failure is it ours to free. A
            // repeated name replaces the earlier entry.
            index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
            if (index < 0) zip_source_free(source);
        }
        if (index < 0) throw std::runtime_error(std::string("adding ") + entry.name + ": " + zip_strerror(archive));
        if (entry.unix_mode) {
            // For Unix the mode sits in the upper 16 bits of the attributes: 0100644 is 0x81A4 and
            // becomes 0x81A40000.
            zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                             *entry.unix_mode << 16);
        }
    }
    // The archive is written here. A failed close leaves it open, so it is discarded, after its
    // message has been copied out of it.
    if (zip_close(archive) != 0) {
        const std::string message = zip_strerror(archive);
        zip_discard(archive);
        throw std::runtime_error("zip_close failed: " + message);
    }
}

std::string zip_bytes(const fs::path& scratch, const std::vector<ZipEntry>& entries) {
    make_zip(scratch, entries);
    std::string bytes = read_file(scratch);
    fs::remove(scratch);
    return bytes;
}

}  // namespace velmora::test
