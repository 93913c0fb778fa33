/*
 * Checks text as UTF-8 one sequence at a time, and reads a file whole before applying that check;
 * a missing, unreadable or invalid file gives the same nullopt.
 */
#include "core/text/utf8.h"

#include <fstream>
#include <iterator>
#include <system_error>

namespace velmora::utf8 {

bool is_valid(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        // The range for the first byte after the lead. Some leads narrow it: E0 needs at least A0,
        // so the overlong E0 80 80 fails, and ED stops at 9F, before the surrogates.
        unsigned char low = 0x80, high = 0xBF;
        if (c < 0x80) {
            ++i;
            continue;
        }
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            if (c == 0xE0) low = 0xA0;
            if (c == 0xED) high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        // The sequence ends at i + extra: a three-byte lead at index 4 of a 6-byte text needs
        // index 6 and fails.
        if (i + extra >= n) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const unsigned char d = static_cast<unsigned char>(text[i + k]);
            const unsigned char lo = (k == 1) ? low : 0x80;
            const unsigned char hi = (k == 1) ? high : 0xBF;
            if (d < lo || d > hi) return false;
        }
        i += extra + 1;
    }
    return true;
}

std::optional<std::string> read_file(const std::filesystem::path& file) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !is_valid(text)) return std::nullopt;
    return text;
}

}  // namespace velmora::utf8
