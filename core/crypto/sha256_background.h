#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto/sha256.h"

namespace velmora::sha256 {

// SHA-256 of a stream of bytes, computed on a thread of its own so that the
// thread that receives the bytes does not wait for it. The bytes are copied;
// at most 4 MiB wait at a time, beyond that update() waits. One
// thread feeds it. Throws std::runtime_error.
class BackgroundHasher {
public:
    BackgroundHasher();
    ~BackgroundHasher();
    BackgroundHasher(const BackgroundHasher&) = delete;
    BackgroundHasher& operator=(const BackgroundHasher&) = delete;

    void update(const void* data, std::size_t size);
    // The first `length` bytes of the file, after everything fed before.
    void update_from_file(const std::filesystem::path& file, std::uint64_t length);
    // The digest of everything fed since the start or the last reset, once it has all been hashed.
    std::string finish();
    void reset();

private:
    void hand_over();  // the block being filled goes to the queue
    void drain();      // waits until the queue is hashed; rethrows the thread's failure
    void run();

    Hasher hasher_;
    std::string filling_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> queue_;
    std::vector<std::string> spare_;
    std::size_t queued_bytes_ = 0;
    bool busy_ = false;
    bool stop_ = false;
    std::exception_ptr failure_;
    std::thread thread_;
};

}  // namespace velmora::sha256
