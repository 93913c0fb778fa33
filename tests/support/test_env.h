#pragma once
// The test's surroundings: environment variables, temporary folders, captured
// output, the timing values, and waiting for a condition.

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "provisioning/settings/timing.h"

namespace velmora::test {

// The variable that names the user's home folder: HOME, or USERPROFILE on Windows.
const char* home_variable();

// Sets or clears an environment variable for its lifetime (UTF-8 names and values).
class ScopedEnv {
public:
    ScopedEnv(const std::string& name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

// A fresh directory, removed with its contents at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / std::filesystem::u8path(name); }

private:
    std::filesystem::path path_;
};

// Captures what std::cout receives (through its stream buffer) while in scope.
class CaptureStdout {
public:
    CaptureStdout();
    ~CaptureStdout();
    CaptureStdout(const CaptureStdout&) = delete;
    CaptureStdout& operator=(const CaptureStdout&) = delete;
    std::string text() const { return buffer_.str(); }
    std::vector<std::string> lines() const;

private:
    std::ostringstream buffer_;
    std::streambuf* previous_;
};

// Puts timing() back as it was when made, whatever the test changed.
class ScopedTiming {
public:
    ScopedTiming() : saved_(timing()) {}
    ~ScopedTiming() { timing() = saved_; }
    ScopedTiming(const ScopedTiming&) = delete;
    ScopedTiming& operator=(const ScopedTiming&) = delete;

private:
    Timing saved_;
};

// Asks done every 10 ms for up to 30 s; true as soon as it says so.
template <typename Done>
bool eventually(Done done) {
    for (int i = 0; i < 3000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace velmora::test
