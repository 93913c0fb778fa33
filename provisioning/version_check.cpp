/*
 * Finds out whether the installed main program is older than the version the server offers, and
 * where that program is installed. The check fetches the manifest with retries, has it checked,
 * takes the server's version from it and the local one from files beside the executable, then
 * compares the two number by number. Versions are handled as digit strings, so no part can
 * overflow an integer. Failures in the check end in one shared verdict instead of an exception,
 * and a version that cannot be parsed compares as equal, so neither reports a newer release.
 */
#include <algorithm>
#include <chrono>
#include <iostream>
#include <vector>

#include "core/fs/home_dir.h"
#include "core/net/http_client.h"
#include "core/os/registry.h"
#include "core/text/ascii_text.h"
#include "core/text/error_text.h"
#include "core/text/utf8.h"
#include "provisioning/provisioning_common.h"
#include "provisioning/settings/timing.h"
#include "provisioning/signed_manifest.h"
#include "provisioning/version_check.h"

namespace velmora {

namespace {

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // These are the ASCII line boundaries of Python's str.splitlines, which suits the Python
        // source read below.
        if (c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '\x1c' || c == '\x1d' || c == '\x1e') {
            // A CRLF pair is one break; without the skip it would add an empty line.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            lines.push_back(std::move(line));
            // A moved-from string has an unspecified value, so it is cleared before the next line
            // is collected.
            line.clear();
        } else {
            line += c;
        }
    }
    // Keeps a last line that has no break, while text ending in a break gains no extra empty line.
    if (!line.empty()) lines.push_back(std::move(line));
    return lines;
}

std::string local_version(const std::filesystem::path& main_exe) {
    const std::filesystem::path dir = main_exe.parent_path();
    std::string version = "1.0.0";
    if (auto text = utf8::read_file(dir / "version.txt")) version = trim(*text, kAsciiSpace);
    // "1.0.0" doubles as the mark for "nothing found", so a version.txt that really says 1.0.0
    // also goes on to the script.
    if (version != "1.0.0") return version;

    const auto script = utf8::read_file(dir / "_internal" / "qt_app" / "version.py");
    if (!script) return version;
    for (const std::string& line : split_lines(*script)) {
        if (line.find("APP_VERSION") == std::string::npos) continue;
        const auto first = line.find('=');
        if (first == std::string::npos) continue;
        const auto second = line.find('=', first + 1);
        // Takes what lies between the first and a possible second '=': APP_VERSION = "2.1.0" gives
        // "2.1.0" with its quotes, which are stripped next.
        std::string value = trim(
            line.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1), kAsciiSpace);
        const auto begin = value.find_first_not_of("\"'");
        if (begin == std::string::npos) return std::string();
        const auto end = value.find_last_not_of("\"'");
        return value.substr(begin, end - begin + 1);
    }
    return version;
}

// A decimal whole number of any length: sign and digits without leading zeros.
struct WholeNumber {
    bool negative = false;
    std::string digits;  // "0" for zero
};

// Strips leading zeros and drops the sign of zero, so "007" becomes "7" and "-0" equals "0". An
// empty part, a lone sign or any other character gives nullopt.
std::optional<WholeNumber> parse_whole_number(const std::string& part) {
    const std::string text = trim(part, kAsciiSpace);
    std::size_t i = 0;
    WholeNumber number;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        number.negative = text[i] == '-';
        ++i;
    }
    if (i == text.size()) return std::nullopt;
    for (std::size_t k = i; k < text.size(); ++k) {
        if (text[k] < '0' || text[k] > '9') return std::nullopt;
    }
    const auto nonzero = text.find_first_not_of('0', i);
    number.digits = nonzero == std::string::npos ? "0" : text.substr(nonzero);
    if (number.digits == "0") number.negative = false;
    return number;
}

// Without leading zeros the longer digit string is the larger number, and equal lengths compare as
// text. For two negatives the result is turned round: -10 against -9 has magnitude 1 and returns
// -1.
int compare_numbers(const WholeNumber& a, const WholeNumber& b) {
    if (a.negative != b.negative) return a.negative ? -1 : 1;
    int magnitude = 0;
    if (a.digits.size() != b.digits.size()) {
        magnitude = a.digits.size() < b.digits.size() ? -1 : 1;
    } else {
        const int c = a.digits.compare(b.digits);
        magnitude = c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    return a.negative ? -magnitude : magnitude;
}

// One bad part rejects the whole version: "1..2", "1.2." and "1.2.0-beta" all give nullopt.
std::optional<std::vector<WholeNumber>> parse_version(const std::string& version) {
    std::vector<WholeNumber> parts;
    std::size_t start = 0;
    for (;;) {
        const auto dot = version.find('.', start);
        auto number =
            parse_whole_number(version.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (!number) return std::nullopt;
        parts.push_back(std::move(*number));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return parts;
}

const VersionVerdict kFailureVerdict{};

}  // namespace

std::filesystem::path get_main_program_path() {
    try {
        const auto value = registry::read_local_machine_text("Software\\Velmora", "MainProgramPath");
        if (value && !value->empty()) return std::filesystem::u8path(*value);
    } catch (...) {
        // Any trouble with the registry means the default directory.
    }
    // Stays empty when the home directory cannot be found, which makes the joined path below
    // relative.
    std::filesystem::path home;
    try {
        home = home_directory();
    } catch (...) {
        // No home directory: the default stays relative to the current one.
    }
    return home / "AppData" / "Local" / "Velmora" / "MainProgram";
}

// Returns -1, 0 or 1 for version1 below, equal to or above version2. "1.10" against "1.9" gives 1,
// because 10 and 9 are compared as numbers.
int _compare_versions(const std::string& version1, const std::string& version2) {
    try {
        auto a = parse_version(version1);
        auto b = parse_version(version2);
        if (!a || !b) return 0;
        // Stands in for the parts the shorter version lacks, so "1.2" equals "1.2.0".
        const WholeNumber zero{false, "0"};
        const std::size_t length = std::max(a->size(), b->size());
        for (std::size_t i = 0; i < length; ++i) {
            const WholeNumber& x = i < a->size() ? (*a)[i] : zero;
            const WholeNumber& y = i < b->size() ? (*b)[i] : zero;
            const int c = compare_numbers(x, y);
            if (c != 0) return c;
        }
        return 0;
    } catch (...) {
        return 0;
    }
}

VersionVerdict check_main_program_version(const std::filesystem::path& main_exe) {
    try {
        http::Response response;
        try {
            response = provisioning::fetch_manifest_with_retry([](int attempt) {
                std::cout << "[版本检查] 连接超时，正在重试 (" << attempt << "/" << provisioning::kManifestAttempts
                          << ")..." << std::endl;
            });
        } catch (const http::HttpError& e) {
            // Only an unreachable server is reported here; other HTTP errors go on to the outer
            // handlers, which return the same verdict.
            if (!provisioning::is_unreachable(e)) throw;
            std::cout << "[版本检查失败] 无法连接到服务器: " << e.detail() << std::endl;
            return kFailureVerdict;
        }
        if (response.status != 200) return kFailureVerdict;

        // An exception from this check skips everything below, so no version is taken from a
        // manifest it refuses.
        const nlohmann::json manifest = provisioning::check_manifest(response, timing().version_timeout).manifest;
        // Fields that are not texts count as absent.
        std::string server = "1.0.0";
        const auto latest = provisioning::text_field(manifest, "latest_version");
        if (latest && !latest->empty()) {
            server = *latest;
        } else if (const auto plain = provisioning::text_field(manifest, "version")) {
            server = *plain;
        }
        // Never a file name or a line of output: a version too long or with control characters fails the check.
        if (!provisioning::is_presentable_version(server)) throw std::runtime_error("服务器返回的版本号无效");

        const std::string local = local_version(main_exe);
        // Only a strictly higher server version asks for an update; a newer local version gives -1
        // and an unparsable one 0.
        const bool needs_update = _compare_versions(server, local) == 1;
        std::cout << "[版本检查] 本地: " << local << ", 服务器: " << server
                  << ", 需要更新: " << (needs_update ? "True" : "False") << std::endl;
        return VersionVerdict{needs_update, local, server};
    } catch (const std::exception& e) {
        std::cout << "[版本检查失败] " << log_text(e) << std::endl;
        return kFailureVerdict;
    } catch (...) {
        std::cout << "[版本检查失败] 未知错误" << std::endl;
        return kFailureVerdict;
    }
}

}  // namespace velmora
