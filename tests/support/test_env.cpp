/*
 * Takes over parts of the test process's surroundings and gives them back: each class saves or
 * creates something in its constructor and undoes it in its destructor. Environment values travel
 * as UTF-8 strings on both platforms, with nullopt for an unset variable, so that restoring can
 * unset it again. The environment and std::cout belong to the whole process, so nested scopes must
 * end in the reverse order of their start.
 */
#include "test_env.h"

#ifdef _WIN32
#include <process.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <random>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace velmora::test {
namespace {

#ifdef _WIN32
std::wstring wide(const std::string& text) {
    if (text.empty()) return {};
    // A null output with size 0 only asks for the length. Empty text has returned by now, since a
    // source length of 0 is an error for this call.
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring result(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), n);
    return result;
}

std::string narrow(const wchar_t* text) {
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    // The -1 makes n count the terminator: "abc" gives n = 4 and a string of 3; a failure gives n
    // = 0 and an empty string.
    std::string result(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
    if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), n, nullptr, nullptr);
    return result;
}
#endif

std::optional<std::string> get_variable(const std::string& name) {
#ifdef _WIN32
    if (const wchar_t* value = ::_wgetenv(wide(name).c_str())) return narrow(value);
#else
    if (const char* value = std::getenv(name.c_str())) return std::string(value);
#endif
    return std::nullopt;
}

// Through the C runtime, which keeps its copy (getenv) and the process's in step.
void set_variable(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
    // Wide, so that UTF-8 values outside the ANSI code page survive; an empty value removes it.
    ::_wputenv_s(wide(name).c_str(), value ? wide(*value).c_str() : L"");
#else
    if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name.c_str());
#endif
}

int process_id() {
#ifdef _WIN32
    return ::_getpid();
#else
    return ::getpid();
#endif
}

}  // namespace

const char* home_variable() {
#ifdef _WIN32
    return "USERPROFILE";
#else
    return "HOME";
#endif
}

ScopedEnv::ScopedEnv(const std::string& name, const std::optional<std::string>& value) : name_(name) {
    // Must be read before the new value replaces it.
    previous_ = get_variable(name);
    set_variable(name, value);
}

ScopedEnv::~ScopedEnv() { set_variable(name_, previous_); }

TempDir::TempDir() {
    const fs::path base = fs::temp_directory_path();
    std::random_device device;
    // The process id fills the upper 32 bits, so two running processes get different seeds even if
    // the device gives both the same number.
    std::mt19937_64 generator(device() ^ (static_cast<std::uint64_t>(process_id()) << 32));
    for (int attempt = 0;; ++attempt) {
        fs::path candidate = base / ("velmora-test-" + std::to_string(generator()));
        // False means that the name is taken, and another number is drawn; other failures throw
        // from here.
        if (fs::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
        if (attempt > 100) throw std::runtime_error("cannot create a temporary directory");
    }
}

TempDir::~TempDir() {
    // The overload with an error code, as a throw from a destructor would end the process.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

CaptureStdout::CaptureStdout() : previous_(std::cout.rdbuf(buffer_.rdbuf())) {}

// Comes before buffer_ is destroyed; std::cout would otherwise write into a dead buffer.
CaptureStdout::~CaptureStdout() { std::cout.rdbuf(previous_); }

std::vector<std::string> CaptureStdout::lines() const {
    std::vector<std::string> result;
    std::istringstream in(buffer_.str());
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

}  // namespace velmora::test
