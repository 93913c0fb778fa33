#pragma once
// A full disk that even root meets: while in scope, no file this process writes
// may grow past a few bytes. SIGXFSZ is ignored meanwhile, so that a longer
// write fails (EFBIG) instead of ending the process. POSIX only: Windows has no
// such limit.
#ifndef _WIN32
#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <system_error>

namespace velmora::test {

class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) : old_handler_(std::signal(SIGXFSZ, SIG_IGN)) {
        rlimit small{};
        if (::getrlimit(RLIMIT_FSIZE, &old_limit_) == 0) {
            small = old_limit_;
            small.rlim_cur = bytes;
            if (::setrlimit(RLIMIT_FSIZE, &small) == 0) return;
        }
        const int error = errno;
        std::signal(SIGXFSZ, old_handler_);
        throw std::system_error(error, std::generic_category(), "cannot limit the file size");
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_limit_);
        std::signal(SIGXFSZ, old_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    void (*old_handler_)(int);
    rlimit old_limit_{};
};

}  // namespace velmora::test
#endif
