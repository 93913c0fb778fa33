#pragma once
// Installations, packages and progress records for the provisioning tests.

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "provisioning/download_error.h"
#include "test_files.h"

namespace velmora::test {

namespace fs = std::filesystem;

inline const std::vector<std::string>& internal_critical_files() {
    static const std::vector<std::string> files = {
        "_internal/python310.dll", "_internal/base_library.zip",     "_internal/_socket.pyd", "_internal/_ssl.pyd",
        "_internal/_hashlib.pyd",  "_internal/_multiprocessing.pyd", "_internal/_queue.pyd",  "_internal/_ctypes.pyd",
    };
    return files;
}

// "Velmora.exe", the critical files and filler files spread over nested
// folders, `internal_files` regular files under "_internal" in all.
inline void make_installation(const fs::path& dir, std::size_t internal_files = 200, const std::string& version = "") {
    write_file(dir / "Velmora.exe", "old exe");
    const auto& critical = internal_critical_files();
    for (std::size_t i = 0; i < critical.size() && i < internal_files; ++i) write_file(dir / critical[i], "critical");
    for (std::size_t i = critical.size(); i < internal_files; ++i) {
        write_file(dir / "_internal" / ("lib" + std::to_string(i % 7)) / ("sub" + std::to_string(i % 3)) /
                       ("f" + std::to_string(i) + ".bin"),
                   "x");
    }
    if (!version.empty()) write_file(dir / "version.txt", version);
}

using Members = std::vector<std::pair<std::string, std::string>>;

// A ZIP archive with the members in order, as bytes.
inline std::string package_bytes(const fs::path& scratch, const Members& members) {
    std::vector<ZipEntry> entries;
    for (const auto& [name, content] : members) entries.push_back({name, content, std::nullopt, false});
    return zip_bytes(scratch, entries);
}

// A full package: "Velmora.exe", the critical files and 200 files under "_internal".
inline Members full_package_members(const std::string& exe_content = "new exe") {
    Members members = {{"Velmora.exe", exe_content}};
    for (const auto& file : internal_critical_files()) members.emplace_back(file, "critical");
    for (std::size_t i = members.size() - 1; i < 200; ++i) {
        members.emplace_back("_internal/pkg/f" + std::to_string(i) + ".bin", "x");
    }
    return members;
}

struct Report {
    int current;
    int total;
    std::string status;
    bool operator==(const Report& other) const {
        return current == other.current && total == other.total && status == other.status;
    }
};

inline std::ostream& operator<<(std::ostream& out, const Report& r) {
    return out << "(" << r.current << ", " << r.total << ", \"" << r.status << "\")";
}

// Records every report; throws the cancellation at the first report whose text starts with cancel_at.
struct ProgressLog {
    std::vector<Report> reports;
    std::string cancel_at;
    std::function<void(const Report&)> on_report;

    ProgressCallback callback() {
        return [this](int current, int total, const std::string& status) {
            reports.push_back({current, total, status});
            if (on_report) on_report(reports.back());
            if (!cancel_at.empty() && status.rfind(cancel_at, 0) == 0) throw CancelledError();
        };
    }

    // The reports without those whose text starts with prefix.
    std::vector<Report> without(const std::string& prefix) const {
        std::vector<Report> kept;
        for (const auto& r : reports) {
            if (r.status.rfind(prefix, 0) != 0) kept.push_back(r);
        }
        return kept;
    }
    std::vector<Report> with(const std::string& prefix) const {
        std::vector<Report> kept;
        for (const auto& r : reports) {
            if (r.status.rfind(prefix, 0) == 0) kept.push_back(r);
        }
        return kept;
    }
};

}  // namespace velmora::test
