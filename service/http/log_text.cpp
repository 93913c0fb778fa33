/*
 * Escapes text for a log by walking it one UTF-8 sequence at a time: each step copies the sequence
 * or replaces it with a hexadecimal escape, and then moves past it.
 */
#include "service/http/log_text.h"

#include <cstdint>

namespace velmora::service {
namespace {

const char* const kHex = "0123456789abcdef";

// The length of the valid UTF-8 sequence at text[i] (2 to 4) and its code point; 0 when there is none.
std::size_t sequence_at(const std::string& text, std::size_t i, std::uint32_t& code_point) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code_point = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code_point = lead & 0x0Fu;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code_point = lead & 0x07u;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    // Checked before any later byte is read, so a sequence cut off by the end of the text counts
    // as invalid.
    if (i + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        const unsigned char c = byte(k);
        if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) return 0;
        // Each later byte adds six bits: E2 82 AC starts as 2, becomes 0x82 and ends as 0x20AC.
        code_point = (code_point << 6) | (c & 0x3Fu);
    }
    return length;
}

bool hidden_control(std::uint32_t c) {
    return (c >= 0x80 && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029;
}

}  // namespace

std::string log_escaped(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::uint32_t code_point = 0;
        // A length of 0 marks a byte that starts no valid sequence; it is escaped alone and the
        // walk resumes at the very next byte, so valid text after it is kept.
        const std::size_t length = c < 0x80 ? 1 : sequence_at(text, i, code_point);
        if (length == 1 && c >= 0x20 && c != 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else if (length <= 1) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else if (hidden_control(code_point)) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code_point >> shift) & 0xF];
        } else {
            out.append(text, i, length);
        }
        i += length > 0 ? length : 1;
    }
    return out;
}

}  // namespace velmora::service
