/*
 * Builds zip packages from folder trees and writes sample trees to build them from. A make
 * function checks its input, turns one tree or the difference between two into a list of members,
 * and hands that list to the one archive writer, which sorts it and fixes times and modes. The
 * functions share no state beyond the file system. Input the caller can correct ends in
 * InputError, a failure to write in std::runtime_error.
 */
#include "tools/release/release_tool.h"

#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <system_error>

#include "core/zip/zip_member_name.h"
#include "release/release_names.h"

namespace fs = std::filesystem;

namespace velmora::release {
namespace {

// Every member gets this time (2020-01-01 00:00, DOS format) so that output depends on content only.
constexpr zip_uint16_t kDosDate = ((2020 - 1980) << 9) | (1 << 5) | 1;
constexpr zip_uint16_t kDosTime = 0;
constexpr zip_uint32_t kUnixFile = 0100000, kUnixDir = 0040000;

// One of the three execute bits is enough. A status that cannot be read counts as not executable
// and raises no error.
bool is_executable(const fs::path& p) {
    std::error_code ec;
    auto perms = fs::status(p, ec).permissions();
    return !ec && (perms & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec)) != fs::perms::none;
}

void require_tree(const fs::path& tree) {
    std::error_code ec;
    if (!fs::is_directory(tree, ec)) throw InputError("cannot read the tree " + tree.u8string() + ": not a directory");
}

void require_version(const std::string& v) {
    if (!is_release_version(v)) throw InputError("'" + v + "' is no version: use dotted decimal numbers such as 1.0.0");
}

// Packages hold files and folders only. A link would be followed to bytes
// outside the tree, or (to a folder) silently left out, and the launcher
// refuses link members; so a tree holding one is refused, naming it.
void require_packable(const fs::directory_entry& entry, const fs::path& tree) {
    std::error_code ec;
    // symlink_status looks at the entry itself; status would follow a link and report its target,
    // so the link test below could not succeed.
    const auto status = entry.symlink_status(ec);
    if (ec) throw InputError("cannot read " + entry.path().u8string() + ": " + ec.message());
    const std::string name = entry.path().lexically_relative(tree).generic_u8string();
    if (fs::is_symlink(status))
        throw InputError("the tree holds a symbolic link, " + name +
                         ": packages carry no links (the launcher refuses them); put what it names in its place");
    if (!fs::is_regular_file(status) && !fs::is_directory(status))
        throw InputError("the tree holds " + name + ", which is neither a file nor a folder");
}

// Lists the folders below the tree, empty ones included, in byte order and without a trailing
// slash, which the callers add. The tree itself is not in the list.
std::vector<std::string> tree_dirs(const fs::path& tree) {
    std::vector<std::string> dirs;
    std::error_code ec;
    // A failed increment sets ec and ends the walk; the check after the loop turns that into an
    // error, so a partly read tree does not pass for a whole one.
    for (fs::recursive_directory_iterator it(tree, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        require_packable(*it, tree);
        if (it->is_directory(sec)) dirs.push_back(fs::relative(it->path(), tree).generic_u8string());
    }
    if (ec) throw InputError("cannot read the tree " + tree.u8string() + ": " + ec.message());
    std::sort(dirs.begin(), dirs.end());
    return dirs;
}

// Compares sizes first, so files of different length are told apart without reading them, then
// compares contents in 64 KiB blocks. Two equal files of 70000 bytes take two rounds, 65536 bytes
// and then 4464.
bool same_content(const fs::path& a, const fs::path& b) {
    std::error_code ea, eb;
    auto sa = fs::file_size(a, ea), sb = fs::file_size(b, eb);
    if (ea) throw InputError("cannot read " + a.u8string() + ": " + ea.message());
    if (eb) throw InputError("cannot read " + b.u8string() + ": " + eb.message());
    if (sa != sb) return false;
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    if (!fa) throw InputError("cannot read " + a.u8string());
    if (!fb) throw InputError("cannot read " + b.u8string());
    std::vector<char> ba(1 << 16), bb(1 << 16);
    while (fa && fb) {
        fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
        fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
        // The last read falls short and sets the end-of-file and fail flags, which ends the loop,
        // so the count and not the stream state says how much of the block is valid.
        if (fa.gcount() != fb.gcount()) return false;
        if (!std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
    }
    if (fa.bad() || fb.bad()) throw InputError("cannot read " + a.u8string() + " or " + b.u8string());
    return true;
}

// One entry of the archive to be. An empty source is what marks a folder, and write_package
// branches on it, so a file member needs a path.
struct Member {
    std::string name;  // relative, "/"-separated; directories end in "/"
    fs::path source;   // empty for directories
    bool executable = false;
};

std::string zip_error_text(zip_t* za) { return za ? zip_strerror(za) : "unknown error"; }

// The Unix mode belongs in the upper 16 bits of the external attributes, hence the shift: 0100644
// is 0x81A4 and is stored as 0x81A40000. The fixed time replaces the one libzip would otherwise
// take from the source file or the clock.
void set_member_attributes(zip_t* za, zip_int64_t idx, zip_uint32_t mode) {
    if (zip_file_set_dostime(za, static_cast<zip_uint64_t>(idx), kDosTime, kDosDate, 0) != 0 ||
        zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX, mode << 16) != 0)
        throw std::runtime_error("cannot set member attributes: " + zip_error_text(za));
}

PackageResult write_package(const fs::path& releases_dir, const std::string& file_name, std::vector<Member> members) {
    std::error_code ec;
    fs::create_directories(releases_dir, ec);
    if (ec)
        throw std::runtime_error("cannot create the releases folder " + releases_dir.u8string() + ": " + ec.message());
    PackageResult result;
    result.file = releases_dir / fs::u8path(file_name);
    // Sorting makes the archive independent of the order the caller collected in. It also puts a
    // folder ahead of its contents, since "lib/" is a prefix of "lib/a.pyd".
    std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.name < b.name; });
    for (auto& m : members)
        if (!m.source.empty()) ++result.files;

    {
        int err = 0;
        zip_t* za = zip_open(result.file.u8string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
        if (!za) {
            zip_error_t e;
            zip_error_init_with_code(&e, err);
            std::string text = zip_error_strerror(&e);
            zip_error_fini(&e);
            throw std::runtime_error("cannot create " + result.file.u8string() + ": " + text);
        }
        try {
            for (auto& m : members) {
                zip_int64_t idx;
                if (m.source.empty()) {
                    idx = zip_dir_add(za, m.name.c_str(), ZIP_FL_ENC_UTF_8);
                    if (idx < 0) throw std::runtime_error("cannot add " + m.name + ": " + zip_error_text(za));
                    set_member_attributes(za, idx, kUnixDir | 0755);
                    continue;
                }
                // The file is read when the archive is written, piece by piece.
                zip_source_t* src = zip_source_file(za, m.source.u8string().c_str(), 0, -1);
                if (!src) throw InputError("cannot read " + m.source.u8string() + ": " + zip_error_text(za));
                idx = zip_file_add(za, m.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
                // The archive takes over the source only when the add succeeds; after a failure it
                // still belongs to this function and must be freed.
                if (idx < 0) {
                    zip_source_free(src);
                    throw std::runtime_error("cannot add " + m.name + ": " + zip_error_text(za));
                }
                if (zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0) != 0)
                    throw std::runtime_error("cannot compress " + m.name + ": " + zip_error_text(za));
                set_member_attributes(za, idx, kUnixFile | (m.executable ? 0755 : 0644));
            }
        } catch (...) {
            zip_discard(za);
            throw;
        }
        // libzip writes the archive at this point, so an unreadable source or a full disk shows up
        // here. A failed close leaves the handle open, which is why the message is read first and
        // the handle then discarded.
        if (zip_close(za) != 0) {
            std::string text = zip_error_text(za);
            zip_discard(za);
            throw std::runtime_error("cannot write " + result.file.u8string() + ": " + text);
        }
    }
    result.size = fs::file_size(result.file);
    return result;
}

// Small, fast and the same everywhere: sample content must not depend on the platform.
struct Xorshift {
    std::uint64_t s;
    // Folds the seed into the state byte by byte, xor first and multiplication second, with
    // unsigned 64-bit wraparound. The cast to unsigned char matters for bytes above 127, whose
    // value as plain char differs between platforms.
    explicit Xorshift(const std::string& seed) : s(1469598103934665603ull) {
        for (const char ch : seed) {
            const auto c = static_cast<unsigned char>(ch);
            s = (s ^ c) * 1099511628211ull;
        }
        // From state 0 the shifts and xors would give 0 for ever.
        if (s == 0) s = 1;
    }
    // Each value is also the next state. From s = 1 the three steps give 8193, 8257 and
    // 1082269761.
    std::uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
};

void write_file(const fs::path& file, const std::string& content) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + file.u8string());
}

void write_random_file(const fs::path& file, const std::string& seed, std::size_t bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    Xorshift rng(seed);
    std::vector<char> block(64 * 1024);
    while (bytes > 0) {
        std::size_t n = std::min(bytes, block.size());
        for (std::size_t i = 0; i < n; i += 8) {
            std::uint64_t v = rng.next();
            // Takes a value apart from its lowest byte up by shifting, so the byte order of the
            // machine has no effect. The test on n cuts the last value short when the length is no
            // multiple of 8.
            for (std::size_t k = 0; k < 8 && i + k < n; ++k) block[i + k] = static_cast<char>(v >> (8 * k));
        }
        out.write(block.data(), static_cast<std::streamsize>(n));
        bytes -= n;
    }
    if (!out) throw std::runtime_error("cannot write " + file.u8string());
}

// The second part of a version, the count of features added since x.0.
std::size_t minor_of(const std::string& version) {
    // "1.12.3" gives the rest "12.3", then "12", then 12; a version without a dot gives 0. The
    // digit arithmetic relies on require_version having passed the text. The cap of 50 bounds the
    // feature files written for one sample.
    auto dot = version.find('.');
    if (dot == std::string::npos) return 0;
    std::string rest = version.substr(dot + 1);
    rest = rest.substr(0, rest.find('.'));
    std::size_t n = 0;
    for (char c : rest) n = n * 10 + static_cast<std::size_t>(c - '0');
    return std::min<std::size_t>(n, 50);
}

}  // namespace

std::vector<std::string> tree_files(const fs::path& tree) {
    require_tree(tree);
    std::vector<std::string> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(tree, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        require_packable(*it, tree);
        if (!it->is_regular_file(sec)) continue;
        std::string rel = fs::relative(it->path(), tree, sec).generic_u8string();
        if (sec) throw InputError("cannot read " + it->path().u8string() + ": " + sec.message());
        // Compares the whole relative path, so only the file at the top is skipped and
        // "docs/version.txt" is packed.
        if (rel == "version.txt") continue;
        if (zip::in_staging_folder(fs::u8path(rel)))
            throw InputError(it->path().u8string() + " lies in " + zip::kStagingFolderName +
                             ", the folder the launcher keeps for itself: no package may hold it");
        files.push_back(rel);
    }
    if (ec) throw InputError("cannot read the tree " + tree.u8string() + ": " + ec.message());
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<std::string> changed_files(const fs::path& old_tree, const fs::path& new_tree) {
    // Without this check a mistyped old tree would make every file of the new one count as
    // changed, and the patch would hold them all.
    require_tree(old_tree);
    std::vector<std::string> changed;
    for (const auto& rel : tree_files(new_tree)) {
        fs::path n = new_tree / fs::u8path(rel), o = old_tree / fs::u8path(rel);
        std::error_code ec;
        // The order matters: a file missing from the old tree is settled first, so same_content,
        // which throws on files it cannot read, is not asked about it.
        if (!fs::is_regular_file(o, ec) || is_executable(o) != is_executable(n) || !same_content(o, n))
            changed.push_back(rel);
    }
    return changed;
}

std::vector<std::string> removed_files(const fs::path& old_tree, const fs::path& new_tree) {
    require_tree(new_tree);
    std::vector<std::string> removed;
    for (const auto& rel : tree_files(old_tree)) {
        std::error_code ec;
        if (!fs::is_regular_file(new_tree / fs::u8path(rel), ec)) removed.push_back(rel);
    }
    return removed;
}

PackageResult make_full_package(const fs::path& tree, const std::string& version, const fs::path& releases_dir) {
    require_version(version);
    require_tree(tree);
    std::error_code ec;
    if (!fs::is_regular_file(tree / "Velmora.exe", ec))
        throw InputError("the tree " + tree.u8string() + " has no Velmora.exe at its top: not an installation");
    std::vector<Member> members;
    // Folders get members of their own so that empty ones survive; the trailing slash is the zip
    // sign for a folder.
    for (const auto& d : tree_dirs(tree)) members.push_back({d + "/", {}, false});
    for (const auto& f : tree_files(tree)) {
        fs::path p = tree / fs::u8path(f);
        // Found now rather than half-way through writing the archive.
        if (!std::ifstream(p, std::ios::binary)) throw InputError("cannot read " + p.u8string());
        members.push_back({f, p, is_executable(p)});
    }
    return write_package(releases_dir, full_package_name(version), std::move(members));
}

// Works like make_full_package, with the platform choosing both the executable looked for and the
// package name. A win64 tree without velmora-launcher.exe is refused even if it holds
// velmora-launcher.
PackageResult make_launcher_package(const fs::path& tree, const std::string& version, const std::string& platform,
                                    const fs::path& releases_dir) {
    require_version(version);
    if (!is_launcher_platform(platform))
        throw InputError("'" + platform + "' is no launcher platform: use win64 or linux");
    require_tree(tree);
    const std::string exe = platform == "win64" ? "velmora-launcher.exe" : "velmora-launcher";
    std::error_code ec;
    if (!fs::is_regular_file(tree / exe, ec))
        throw InputError("the tree " + tree.u8string() + " has no " + exe + " at its top: not a launcher for " +
                         platform);
    std::vector<Member> members;
    for (const auto& d : tree_dirs(tree)) members.push_back({d + "/", {}, false});
    for (const auto& f : tree_files(tree)) {
        fs::path p = tree / fs::u8path(f);
        if (!std::ifstream(p, std::ios::binary)) throw InputError("cannot read " + p.u8string());
        members.push_back({f, p, is_executable(p)});
    }
    return write_package(releases_dir, launcher_package_name(version, platform), std::move(members));
}

PackageResult make_patch_package(const fs::path& old_tree, const fs::path& new_tree, const std::string& from,
                                 const std::string& to, const fs::path& releases_dir) {
    require_version(from);
    require_version(to);
    if (from == to) throw InputError("a patch needs two different versions");
    std::vector<Member> members;
    // changed_files also checks that both trees are folders. Only its files become members here,
    // with no folder entries, so a new empty folder does not reach the patch.
    auto changed = changed_files(old_tree, new_tree);
    // The launcher takes an archive without members for a damaged one.
    if (changed.empty())
        throw InputError("no file differs between " + old_tree.u8string() + " and " + new_tree.u8string() +
                         ": no patch is needed");
    for (const auto& f : changed) {
        fs::path p = new_tree / fs::u8path(f);
        members.push_back({f, p, is_executable(p)});
    }
    return write_package(releases_dir, patch_package_name(from, to), std::move(members));
}

void write_sample_tree(const fs::path& dir, const std::string& version, const SampleOptions& options) {
    require_version(version);
    std::error_code ec;
    if (!fs::is_regular_file(options.main_exe, ec))
        throw InputError("cannot read the sample program " + options.main_exe.u8string());
    fs::create_directories(dir / "_internal" / "qt_app");
    fs::copy_file(options.main_exe, dir / "Velmora.exe", fs::copy_options::overwrite_existing);
    fs::permissions(dir / "Velmora.exe", fs::perms(0755), fs::perm_options::replace);

    const fs::path internal = dir / "_internal";
    // Seeded with their names alone, these files are equal in all versions and stay out of
    // patches.
    for (const char* name : {"python310.dll", "_socket.pyd", "_ssl.pyd", "_hashlib.pyd", "_multiprocessing.pyd",
                             "_queue.pyd", "_ctypes.pyd"})
        write_random_file(internal / name, name, 4096);
    write_random_file(internal / "base_library.zip", "base_library.zip " + version, 16384);
    write_file(internal / "qt_app" / "version.py",
               "# Velmora sample\nAPP_NAME = \"Velmora\"\nAPP_VERSION = \"" + version + "\"\n");
    for (std::size_t i = 0; i < options.filler_files; ++i) {
        // Large enough for any 64-bit index: 7 characters, 20 digits, 4 characters and the ending
        // null make 32.
        char name[32];
        std::snprintf(name, sizeof name, "module_%03zu.pyd", i);
        // Every 25th module changes from version to version.
        std::string seed = i % 25 == 0 ? std::string(name) + " " + version : std::string(name);
        write_random_file(internal / "lib" / name, seed, 1024 + (i % 7) * 512);
    }
    // Version 1.3 gets features 1 to 3 and 1.4 the same three plus one, with unchanged text, so
    // this step up only adds a file.
    for (std::size_t i = 1; i <= minor_of(version); ++i) {
        std::string n = std::to_string(i);
        write_file(internal / "qt_app" / "features" / ("feature_" + n + ".py"),
                   "FEATURE = " + n + "  # added in x." + n + "\n");
    }
    // The seed holds no version, so a blob of the same size is equal in all versions; a size of 0
    // leaves it out.
    if (options.blob_bytes > 0) write_random_file(internal / "data" / "assets.pak", "assets.pak", options.blob_bytes);
}

}  // namespace velmora::release
