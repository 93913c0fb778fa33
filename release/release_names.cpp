/*
 * Builds and reads the file names of packages and rotation files, and orders version numbers. The
 * name builders join their pieces unchecked, while the parsers cut off a fixed prefix and suffix
 * and accept the rest only if its version or number is well formed. Versions in parsed names pass
 * is_release_version, so they can go straight to compare_release_versions. No state is kept, and a
 * refused name comes back as an empty optional.
 */
#include "release/release_names.h"

#include <vector>

namespace velmora::release {
namespace {

// Splits at the dots and strips leading zeros: "1.02.0" gives "1", "2", "0". Starting with one
// empty part lets back() work from the first character.
std::vector<std::string> parts_of(const std::string& v) {
    std::vector<std::string> parts(1);
    for (char c : v) {
        if (c == '.')
            parts.emplace_back();
        else
            parts.back() += c;
    }
    for (auto& p : parts) {
        // Stops one short of the end so that a part made of zeros keeps a digit: "000" becomes
        // "0".
        std::size_t z = 0;
        while (z + 1 < p.size() && p[z] == '0') ++z;
        p.erase(0, z);
    }
    return parts;
}

bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

bool is_release_version(const std::string& text) {
    if (text.empty() || text.size() > 64) return false;
    // A dot needs a digit before it, which refuses ".1" and "1..2"; the value left at the end
    // refuses "1.".
    bool digit_before = false;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            digit_before = true;
        } else if (c == '.' && digit_before) {
            digit_before = false;
        } else {
            return false;
        }
    }
    return digit_before;
}

// Compares digits as text, so a part too long for an integer type still orders correctly. "1.10"
// beats "1.9" because "10" is longer than "9", and "1.0" equals "1.0.0" after padding.
int compare_release_versions(const std::string& a, const std::string& b) {
    auto pa = parts_of(a), pb = parts_of(b);
    std::size_t n = pa.size() > pb.size() ? pa.size() : pb.size();
    pa.resize(n, "0");
    pb.resize(n, "0");
    for (std::size_t i = 0; i < n; ++i) {
        // Without leading zeros, a longer number is the larger one.
        if (pa[i].size() != pb[i].size()) return pa[i].size() > pb[i].size() ? 1 : -1;
        int c = pa[i].compare(pb[i]);
        if (c != 0) return c > 0 ? 1 : -1;
    }
    return 0;
}

std::string full_package_name(const std::string& version) { return "Velmora-" + version + ".zip"; }

std::string patch_package_name(const std::string& from, const std::string& to) {
    return "patch-" + from + "-to-" + to + ".zip";
}

std::string delta_package_name(const std::string& from, const std::string& to) {
    return "delta-" + from + "-to-" + to + ".vdelta";
}

std::optional<std::string> parse_full_package_name(const std::string& file_name) {
    const std::string prefix = "Velmora-", suffix = ".zip";
    // Strictly longer than both fixed pieces, so at least one character stands between them and
    // they cannot overlap.
    if (file_name.size() <= prefix.size() + suffix.size() || file_name.compare(0, prefix.size(), prefix) != 0 ||
        !ends_with(file_name, suffix))
        return std::nullopt;
    std::string v = file_name.substr(prefix.size(), file_name.size() - prefix.size() - suffix.size());
    if (!is_release_version(v)) return std::nullopt;
    return v;
}

namespace {

// Shared by the patch and delta parsers. "patch-1.0.0-to-1.1.0.zip" is reduced to "1.0.0-to-1.1.0"
// and cut at index 5. The order of the two versions is not checked.
std::optional<std::pair<std::string, std::string>> parse_pair_name(const std::string& file_name,
                                                                   const std::string& prefix,
                                                                   const std::string& suffix) {
    const std::string middle = "-to-";
    if (file_name.size() <= prefix.size() + middle.size() + suffix.size() ||
        file_name.compare(0, prefix.size(), prefix) != 0 || !ends_with(file_name, suffix))
        return std::nullopt;
    std::string inner = file_name.substr(prefix.size(), file_name.size() - prefix.size() - suffix.size());
    // A second separator would end up in the right half, where is_release_version refuses its
    // letters and dashes.
    auto at = inner.find(middle);
    if (at == std::string::npos) return std::nullopt;
    std::string from = inner.substr(0, at), to = inner.substr(at + middle.size());
    if (!is_release_version(from) || !is_release_version(to)) return std::nullopt;
    return std::make_pair(from, to);
}

}  // namespace

std::optional<std::pair<std::string, std::string>> parse_patch_package_name(const std::string& file_name) {
    return parse_pair_name(file_name, "patch-", ".zip");
}

std::optional<std::pair<std::string, std::string>> parse_delta_package_name(const std::string& file_name) {
    return parse_pair_name(file_name, "delta-", ".vdelta");
}

bool is_launcher_platform(const std::string& text) { return text == "win64" || text == "linux"; }

std::string launcher_package_name(const std::string& version, const std::string& platform) {
    return "velmora-launcher-" + version + "-" + platform + ".zip";
}

std::optional<std::pair<std::string, std::string>> parse_launcher_package_name(const std::string& file_name) {
    const std::string prefix = "velmora-launcher-", suffix = ".zip";
    if (file_name.size() <= prefix.size() + suffix.size() || file_name.compare(0, prefix.size(), prefix) != 0 ||
        !ends_with(file_name, suffix))
        return std::nullopt;
    const std::string inner = file_name.substr(prefix.size(), file_name.size() - prefix.size() - suffix.size());
    // "1.2.0-win64" is cut at index 5 into "1.2.0" and "win64".
    const auto dash = inner.rfind('-');
    if (dash == std::string::npos) return std::nullopt;
    std::string version = inner.substr(0, dash), platform = inner.substr(dash + 1);
    if (!is_release_version(version) || !is_launcher_platform(platform)) return std::nullopt;
    return std::make_pair(version, platform);
}

std::string launcher_path(const std::string& file_name) { return "/api/launcher/" + file_name; }

std::string patch_path(const std::string& file_name) { return "/api/version/patch/" + file_name; }

std::string rotation_file_name(std::uint64_t version) { return "root-" + std::to_string(version) + ".json"; }

std::optional<std::uint64_t> parse_rotation_file_name(const std::string& file_name) {
    const std::string prefix = "root-", suffix = ".json";
    if (file_name.size() <= prefix.size() + suffix.size() || file_name.compare(0, prefix.size(), prefix) != 0 ||
        !ends_with(file_name, suffix))
        return std::nullopt;
    const std::string digits = file_name.substr(prefix.size(), file_name.size() - prefix.size() - suffix.size());
    // Eighteen digits fit in 64 bits, so stoull cannot overflow. Refusing a leading zero leaves
    // one spelling per version and rules out 0.
    if (digits.size() > 18 || digits[0] == '0' || digits.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoull(digits);
}

}  // namespace velmora::release
