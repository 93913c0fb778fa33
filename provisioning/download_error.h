#pragma once
#include <functional>
#include <stdexcept>
#include <string>

namespace velmora {

// Reports of provisioning: (current, total, status). Total is always 100.
using ProgressCallback = std::function<void(int current, int total, const std::string& status)>;

// Passes (current, 100, status) on when there is a callback.
inline void report(const ProgressCallback& progress_callback, int current, const std::string& status) {
    if (progress_callback) progress_callback(current, 100, status);
}

// The one failure of provisioning; its message is written for the user.
class DownloadError : public std::runtime_error {
public:
    explicit DownloadError(const std::string& message) : std::runtime_error(message) {}
};

// Raised by a cancelled worker's progress callback. Every handler in
// provisioning lets it pass with `catch (const CancelledError&) { throw; }`.
class CancelledError : public DownloadError {
public:
    CancelledError() : DownloadError("已取消更新") {}
};

}  // namespace velmora
