#include "test_env.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <random>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace velmora::test {

ScopedEnv::ScopedEnv(const std::string& name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name.c_str())) previous_ = old;
    if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (previous_)
        ::setenv(name_.c_str(), previous_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

TempDir::TempDir() {
    const fs::path base = fs::temp_directory_path();
    std::random_device device;
    std::mt19937_64 generator(device() ^ (static_cast<std::uint64_t>(::getpid()) << 32));
    for (int attempt = 0;; ++attempt) {
        fs::path candidate = base / ("velmora-test-" + std::to_string(generator()));
        if (fs::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
        if (attempt > 100) throw std::runtime_error("cannot create a temporary directory");
    }
}

TempDir::~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

CaptureStdout::CaptureStdout() : previous_(std::cout.rdbuf(buffer_.rdbuf())) {}

CaptureStdout::~CaptureStdout() { std::cout.rdbuf(previous_); }

std::vector<std::string> CaptureStdout::lines() const {
    std::vector<std::string> result;
    std::istringstream in(buffer_.str());
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

}  // namespace velmora::test
