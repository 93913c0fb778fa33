/*
 * Converts bytes to base64 and back, three bytes to four characters, by way of a 24-bit number
 * filled from the top. decode accepts only what encode would write, so no two texts give the same
 * bytes.
 */
#include "core/text/base64.h"

#include <cstdint>

namespace velmora::base64 {
namespace {
// A character's place is its 6-bit value. value_of is the inverse, so the two must agree.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value_of(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    // "=" lands here too, which is how decode refuses padding in a wrong place.
    return -1;
}
}  // namespace

std::string encode(const std::string& bytes) {
    std::string out;
    // Rounded up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // "Man" becomes 0x4D616E, whose four 6-bit parts 19, 22, 5 and 46 spell "TWFu". The casts
        // to unsigned char keep bytes above 127 from being sign-extended over their neighbours.
        const std::uint32_t n = (std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16) |
                                (std::uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                                std::uint32_t(static_cast<unsigned char>(bytes[i + 2]));
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        // One byte fills the first character and two bits of the second; the other four bits are
        // zero. "M" gives "TQ==".
        const std::uint32_t n = std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16;
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t n = (std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16) |
                                (std::uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

std::optional<std::string> decode(const std::string& text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int pad = 0;
        // Padding is looked for in the last group only. In "ab=c" the last character is no "=", so
        // pad stays 0 and value_of refuses the third.
        if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
        std::uint32_t n = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            int v = 0;
            if (static_cast<int>(k) < 4 - pad) {
                v = value_of(static_cast<unsigned char>(text[i + k]));
                if (v < 0) return std::nullopt;
            }
            // A padded place shifts in six zero bits, so the bytes sit at the same positions in
            // every group.
            n = (n << 6) | static_cast<std::uint32_t>(v);
        }
        out += static_cast<char>((n >> 16) & 0xFF);
        if (pad == 2) {
            // Bits below the only byte must be zero: "TR==" would also decode to "M", but leaves
            // 0x1000 here and is refused.
            if (n & 0xFFFF) return std::nullopt;
            break;
        }
        out += static_cast<char>((n >> 8) & 0xFF);
        if (pad == 1) {
            // The same for two bytes: "TWF=" leaves 0x40, while "TWE=" passes as "Ma".
            if (n & 0xFF) return std::nullopt;
            break;
        }
        out += static_cast<char>(n & 0xFF);
    }
    return out;
}

}  // namespace velmora::base64
