/*
 * Builds the whole text in memory, then writes it with one call in binary mode, so that the stream
 * does not translate the line breaks again.
 */
#include "core/fs/text_log.h"

#include <fstream>

namespace velmora::textlog {

// With "\r\n", the lines "a\nb" and "c" give "a\r\nb\r\nc".
std::string join_lines(const std::vector<std::string>& lines, std::string_view line_break) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += line_break;
        for (char c : lines[i]) {
            if (c == '\n')
                out += line_break;
            else
                out += c;
        }
    }
    return out;
}

bool write_lines(const std::filesystem::path& file, const std::vector<std::string>& lines, Mode mode,
                 std::string_view line_break) noexcept {
    try {
        std::string text = join_lines(lines, line_break);
        // Files written here end without a line break, so an append has to start with one.
        if (mode == Mode::Append) text.insert(0, line_break);
        const auto flags = std::ios::binary | (mode == Mode::Append ? std::ios::app : std::ios::trunc);
        std::ofstream out(file, flags);
        if (!out) return false;
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        // Closing flushes the buffer, so a late write error still shows in fail().
        out.close();
        return !out.fail();
    } catch (...) {
        return false;
    }
}

}  // namespace velmora::textlog
