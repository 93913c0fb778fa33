// velmora-bench-driver: runs one provisioning operation the way the launcher
// runs it, so that the benchmarks time the product's own code.
//
//   install                 check_and_download_main_program (registry, origin and trust from the environment)
//   download DIR [VERSION]  download_main_program into DIR
//   extract ZIP DEST [THREADS]  velmora::zip::extract_all, by default with the machine's threads
//   extract-flushed ZIP DEST    the same as the install extracts: writeback begun early, the volume flushed
//   integrity DIR [VERSION] check_installation_integrity
//   integrity-timed DIR     the same, its time in this process on stderr as "elapsed_us=N"
//   none                    nothing: the driver's own start
//   apply-delta PACKAGE DIR the delta engine: rebuild under DIR, then move into place
//   prove ZIP               lists the package and inflates and checks every member, writing nothing
//   reinstall WAY ZIP DIR   replaces the installation in DIR by the package, the way named:
//                           plain  remove, then extract (nothing known of the package beforehand)
//                           prove  list, check the space the removal frees, inflate and check every
//                                  member without writing, then remove and extract (what the launcher does)
//                           stage  extract into a folder beside it, then swap the entries and remove the old
//   read-delta-index PACKAGE  reads and checks a delta package's index, as applying it does first
//
// Exit status 0 on success, 1 when the operation failed, 2 on a usage error.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "core/fs/atomic_file.h"
#include "core/fs/tree_removal.h"
#include "core/zip/zip_extract.h"
#include "core/zip/zip_listing.h"
#include "provisioning/delta/delta_apply.h"
#include "provisioning/delta/delta_package.h"
#include "provisioning/downloader.h"

namespace fs = std::filesystem;

namespace {

int usage() {
    std::cerr << "usage: velmora-bench-driver install | download DIR [VERSION] | extract ZIP DEST [THREADS] | "
                 "extract-flushed ZIP DEST | integrity DIR [VERSION] | integrity-timed DIR | apply-delta PACKAGE DIR | "
                 "prove ZIP | reinstall plain|prove|stage ZIP DIR | read-delta-index PACKAGE | none\n";
    return 2;
}

// Every entry of dir but `keep`.
std::vector<fs::path> entries_of(const fs::path& dir, const fs::path& keep) {
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename() != keep) entries.push_back(entry.path());
    return entries;
}

std::uint64_t bytes_under(const fs::path& dir) {
    std::uint64_t bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file() && !entry.is_symlink()) bytes += entry.file_size();
    return bytes;
}

bool reinstall(const std::string& way, const fs::path& package, const fs::path& dir) {
    if (way == "plain") {
        for (const auto& entry : entries_of(dir, {})) velmora::remove_tree(entry);
        velmora::zip::extract_all(package, dir);
        return true;
    }
    if (way == "prove") {
        {
            const velmora::zip::Archive archive(package);
            const auto members = archive.members(dir);
            velmora::zip::check_listing(archive, members);
            velmora::zip::check_free_space(members, dir, bytes_under(dir));
            velmora::zip::prove_all(archive, members);
        }
        for (const auto& entry : entries_of(dir, {})) velmora::remove_tree(entry);
        velmora::zip::extract_all(package, dir);
        return true;
    }
    if (way == "stage") {
        const fs::path staging = dir / ".staging", old = dir / ".old";
        velmora::zip::extract_all(package, staging);
        fs::create_directory(old);
        for (const auto& entry : entries_of(dir, ".staging"))
            if (entry != old) fs::rename(entry, old / entry.filename());
        for (const auto& entry : entries_of(staging, {})) fs::rename(entry, dir / entry.filename());
        fs::remove(staging);
        velmora::remove_tree(old);
        return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string command = argv[1];
    // The worker hands every report to the window; here the last one is kept.
    std::string last_status;
    const velmora::ProgressCallback progress = [&](int, int, const std::string& status) { last_status = status; };
    try {
        if (command == "install" && argc == 2) {
            const auto [ok, exe] = velmora::check_and_download_main_program(progress);
            if (!ok || !exe) {
                std::cerr << "velmora-bench-driver: no executable answered\n";
                return 1;
            }
            std::cerr << "velmora-bench-driver: " << last_status << ": " << exe->u8string() << "\n";
            return 0;
        }
        if (command == "download" && (argc == 3 || argc == 4)) {
            const std::optional<std::string> version = argc == 4 ? std::optional<std::string>(argv[3]) : std::nullopt;
            const auto result = velmora::download_main_program(fs::u8path(argv[2]), progress, version);
            std::cerr << "velmora-bench-driver: " << last_status << ": " << result.second.u8string() << "\n";
            return 0;
        }
        if (command == "extract" && argc == 4) {
            velmora::zip::extract_all(fs::u8path(argv[2]), fs::u8path(argv[3]));
            return 0;
        }
        if (command == "extract" && argc == 5) {
            const unsigned long threads = std::strtoul(argv[4], nullptr, 10);
            if (threads == 0) return usage();
            velmora::zip::extract_all(fs::u8path(argv[2]), fs::u8path(argv[3]), static_cast<unsigned>(threads));
            return 0;
        }
        if (command == "extract-flushed" && argc == 4) {
            velmora::zip::extract_all(fs::u8path(argv[2]), fs::u8path(argv[3]), velmora::zip::Writeback::Early);
            velmora::flush_to_disk(fs::u8path(argv[3]));
            return 0;
        }
        if (command == "none" && argc == 2) return 0;
        if (command == "apply-delta" && argc == 4) {
            velmora::delta::StagedDelta staged(fs::u8path(argv[2]), fs::u8path(argv[3]));
            staged.commit();
            return 0;
        }
        if (command == "prove" && argc == 3) {
            const velmora::zip::Archive archive(fs::u8path(argv[2]));
            const auto members = archive.members(fs::current_path());
            velmora::zip::check_listing(archive, members);
            velmora::zip::prove_all(archive, members);
            return 0;
        }
        if (command == "reinstall" && argc == 5) {
            return reinstall(argv[2], fs::u8path(argv[3]), fs::u8path(argv[4])) ? 0 : usage();
        }
        if (command == "read-delta-index" && argc == 3) {
            std::uint64_t data_start = 0;
            const auto index = velmora::delta::read_head(fs::u8path(argv[2]), data_start);
            std::cerr << "velmora-bench-driver: " << index.files.size() << " files\n";
            return 0;
        }
        if (command == "integrity" && (argc == 3 || argc == 4)) {
            return velmora::check_installation_integrity(fs::u8path(argv[2]), argc == 4 ? argv[3] : "bench") ? 0 : 1;
        }
        if (command == "integrity-timed" && argc == 3) {
            const auto start = std::chrono::steady_clock::now();
            const bool intact = velmora::check_installation_integrity(fs::u8path(argv[2]), "bench");
            const auto took = std::chrono::steady_clock::now() - start;
            std::cerr << "elapsed_us=" << std::chrono::duration_cast<std::chrono::microseconds>(took).count() << "\n";
            return intact ? 0 : 1;
        }
    } catch (const velmora::DownloadError& e) {
        std::cerr << "velmora-bench-driver: " << e.what() << "\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "velmora-bench-driver: " << e.what() << "\n";
        return 1;
    }
    return usage();
}
