#pragma once
// What a failure says to the user and what it says to the log. The user reads
// Simplified Chinese; the log may add the English of a library or the system.

#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>

namespace velmora {

// A failure whose what() is written for the user and whose detail (libcurl's
// or zlib's words, an error code) is for the log only.
class DetailedError : public std::runtime_error {
public:
    DetailedError(const std::string& user_text, std::string detail)
        : std::runtime_error(user_text), detail_(std::move(detail)) {}
    const std::string& detail() const { return detail_; }

private:
    std::string detail_;
};

// An error code of the system or the standard library in words for the user,
// e.g. "没有访问权限"; a code without its own text is named by its number.
std::string system_error_text(const std::error_code& code);

// The failure's text for the user: what() for our own failures, the code in
// words for a file system or system error, "内存不足" for a failed allocation.
std::string user_text(const std::exception& e);

// The text for a diagnostic line: user_text, followed in brackets by the
// detail or the library's own description when there is one.
std::string log_text(const std::exception& e);

}  // namespace velmora
