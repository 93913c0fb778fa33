/*
 * Writes each byte as two hex digits, high half first, and reads them back; one bad pair makes
 * decoding refuse the whole text rather than return a part.
 */
#include "core/text/hex.h"

namespace velmora::hex {

std::string encode(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const char ch : bytes) {
        // Through unsigned char, as a negative char would give a negative index after the shift:
        // byte 0xAF indexes 10 and 15, giving "af".
        const auto c = static_cast<unsigned char>(ch);
        hex += digits[c >> 4];
        hex += digits[c & 0x0f];
    }
    return hex;
}

std::optional<std::string> decode(const std::string& text) {
    if (text.size() % 2 != 0) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        bytes += static_cast<char>(hi * 16 + lo);
    }
    return bytes;
}

}  // namespace velmora::hex
