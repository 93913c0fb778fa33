// The member-name rule of extraction, kept apart from libzip so that it builds
// and is tested on its own.
#include "core/zip/zip_member_name.h"

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::zip {

namespace {

// Both characters separate on every platform, so "a\b" gives the same two parts everywhere.
bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool starts_with_unc_prefix(std::string_view name) {
    static const char prefix[] = "//?/UNC/";
    if (name.size() < 8) return false;
    for (std::size_t i = 0; i < 8; ++i) {
        const char c = name[i];
        if (prefix[i] == '/' ? !is_separator(c) : std::toupper(static_cast<unsigned char>(c)) != prefix[i])
            return false;
    }
    return true;
}

// Length of a leading drive ("C:") or share ("//server/share", "//?/UNC/server/share",
// "//./device") prefix, 0 when there is none.
std::size_t prefix_length(std::string_view name) {
    // For "//server/share/a.txt" first stops at 8 and second at 14, leaving "/a.txt", whose empty
    // first part safe_member_path drops. "//server" alone is all prefix and leaves nothing.
    if (name.size() >= 2 && is_separator(name[0]) && is_separator(name[1])) {
        const std::size_t start = starts_with_unc_prefix(name) ? 8 : 2;
        std::size_t first = start;
        while (first < name.size() && !is_separator(name[first])) ++first;
        if (first >= name.size()) return name.size();
        std::size_t second = first + 1;
        while (second < name.size() && !is_separator(name[second])) ++second;
        return second;
    }
    // No separator is needed after the colon: "C:a.txt" leaves "a.txt".
    if (name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == ':') return 2;
    return 0;
}

#ifdef _WIN32
// Windows opens CON, NUL, COM1 and their kin as devices in any folder and with
// any extension, so such a member would be written to a device, not a file.
bool is_device_name(const std::string& part) {
    // Only the text before the first dot counts, less its trailing blanks: "nul .tar.gz" is tested
    // as "NUL".
    std::string stem = part.substr(0, part.find('.'));
    const auto end = stem.find_last_not_of(' ');
    stem.erase(end == std::string::npos ? 0 : end + 1);
    for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" || stem == "CONIN$" || stem == "CONOUT$")
        return true;
    return stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) && stem[3] >= '1' &&
           stem[3] <= '9';
}

// The device test comes last, on the name as it will be written: "con. " is first cut to "con" and
// then becomes "_con". A part of dots and blanks alone comes back empty.
std::string windows_part(std::string part) {
    for (char& c : part) {
        switch (c) {
            case ':':
            case '<':
            case '>':
            case '|':
            case '"':
            case '?':
            case '*':
                c = '_';
                break;
            default:
                break;
        }
    }
    const auto last = part.find_last_not_of(" .");
    part.erase(last == std::string::npos ? 0 : last + 1);
    return is_device_name(part) ? "_" + part : part;
}
#endif

}  // namespace

std::filesystem::path safe_member_path(std::string_view stored_name) {
    std::filesystem::path result;
    std::size_t pos = prefix_length(stored_name);
    // pos may equal the size, as after "a/", which gives one empty part that is skipped; the next
    // step goes past the end and stops the loop.
    while (pos <= stored_name.size()) {
        std::size_t end = pos;
        while (end < stored_name.size() && !is_separator(stored_name[end])) ++end;
        std::string part(stored_name.substr(pos, end - pos));
        pos = end + 1;
        // ".." is dropped, not resolved, so "a/../b" gives "a/b" and no name can climb out of the
        // destination.
        if (part.empty() || part == "." || part == "..") continue;
#ifdef _WIN32
        part = windows_part(std::move(part));
        // Catches parts such as ". ." that passed the test above and were emptied by windows_part.
        if (part.empty()) continue;
#endif
        result /= std::filesystem::u8path(part);
    }
    return result;
}

// ".Velmora-Staging. /x" matches and ".velmora-staging2/x" does not. The generic form has "/" on
// every platform, so the first part can be cut at it.
bool in_staging_folder(const std::filesystem::path& relative) {
    const std::string text = relative.generic_u8string();
    std::string first = text.substr(0, text.find('/'));
    const auto last = first.find_last_not_of(" .");
    first.erase(last == std::string::npos ? 0 : last + 1);
    for (char& c : first) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return first == kStagingFolderName;
}

}  // namespace velmora::zip
