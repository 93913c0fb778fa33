#pragma once
// Small UTF-8 text files written in one go, with the platform's line breaks.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::textlog {

#ifdef _WIN32
inline constexpr std::string_view kNativeLineBreak = "\r\n";
#else
inline constexpr std::string_view kNativeLineBreak = "\n";
#endif

enum class Mode {
    Fresh,   // create the file or empty an existing one
    Append,  // add to the end, creating the file when missing
};

// The lines joined by single line breaks, none after the last. Line feeds
// inside a line (a multi-line trace) become line_break too.
std::string join_lines(const std::vector<std::string>& lines, std::string_view line_break = kNativeLineBreak);

// Fresh writes the joined lines; Append writes one line break, then the joined
// lines. Never throws: returns false when the file cannot be opened or written.
bool write_lines(const std::filesystem::path& file, const std::vector<std::string>& lines, Mode mode,
                 std::string_view line_break = kNativeLineBreak) noexcept;

}  // namespace velmora::textlog
