/*
 * Both conversions call the system twice, once for the length and once to fill a string of that
 * size. system_message sends its text through to_utf8 and falls back on the bare number.
 */
#pragma once
// UTF-8 <-> UTF-16 for the Windows layers, and the text of a system error.
#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <climits>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmora::win {

// Throws std::runtime_error on text that is not valid UTF-8.
inline std::wstring to_wide(std::string_view utf8) {
    // The system call answers 0 for a zero length, which below would count as a failure.
    if (utf8.empty()) return {};
    if (utf8.size() > static_cast<std::size_t>(INT_MAX)) throw std::runtime_error("text too long");
    // With no output buffer the call returns the length needed. The input length is explicit, so
    // no terminator is counted.
    const int n =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    if (n <= 0) throw std::runtime_error("invalid UTF-8 text");
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
    return wide;
}

// Unpaired surrogates become U+FFFD.
inline std::string to_utf8(std::wstring_view wide) {
    if (wide.empty()) return {};
    if (wide.size() > static_cast<std::size_t>(INT_MAX)) throw std::runtime_error("text too long");
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0) throw std::runtime_error("text cannot be converted to UTF-8");
    std::string utf8(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), n, nullptr, nullptr);
    return utf8;
}

// The system's description of an error code, in the user's language, as UTF-8.
inline std::string system_message(DWORD code) {
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address in buffer, hence
    // the cast; LocalFree must release it. IGNORE_INSERTS leaves marks such as %1 alone, as no
    // arguments are passed for them.
    const DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text;
    if (n && buffer) text.assign(buffer, n);
    if (buffer) LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
    std::string result;
    // A failed conversion must not replace the error being described, so it only leaves result
    // empty.
    try {
        result = to_utf8(text);
    } catch (const std::exception&) {
    }
    if (result.empty()) return "Windows 错误 " + std::to_string(code);
    return result + " (" + std::to_string(code) + ")";
}

}  // namespace velmora::win

#endif  // _WIN32
