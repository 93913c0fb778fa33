#pragma once
// An exclusive lock that one holder at a time takes on a file. The system
// releases it when its holder ends, however it ends: a lock left by a killed
// process is free again at once, and taking it is the takeover. The file
// itself stays; it is only where the lock lives.
#include <filesystem>
#include <optional>

namespace velmora {

class FileLock {
public:
    // Takes the lock on `file` (created when missing, never through a link)
    // unless another holder has it, in this process or another: then absent.
    // Throws std::system_error when the file cannot be opened or locked.
    static std::optional<FileLock> try_take(const std::filesystem::path& file);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();  // releases

private:
    FileLock() = default;
    void release() noexcept;
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

}  // namespace velmora
