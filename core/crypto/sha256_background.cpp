#include "core/crypto/sha256_background.h"

namespace velmora::sha256 {

namespace {

// Blocks this large keep the hand-overs (each a wake-up of the other thread)
// few. The queue is bounded, so memory stays the same whatever the package's
// size, but deep enough to ride out the hashing thread waiting for a CPU on a
// busy machine: with a few 64 KiB blocks, every such wait stalled the download
// itself, several times over under load.
constexpr std::size_t kBlock = 1024 * 1024;
constexpr std::size_t kMaxQueued = 4 * kBlock;

}  // namespace

BackgroundHasher::BackgroundHasher() {
    filling_.reserve(kBlock);
    thread_ = std::thread([this] { run(); });
}

BackgroundHasher::~BackgroundHasher() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void BackgroundHasher::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;
        std::string block = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        lock.unlock();
        std::exception_ptr failed;
        try {
            hasher_.update(block.data(), block.size());
        } catch (...) {
            failed = std::current_exception();
        }
        lock.lock();
        busy_ = false;
        queued_bytes_ -= block.size();
        if (failed && !failure_) failure_ = failed;
        block.clear();
        spare_.push_back(std::move(block));
        changed_.notify_all();
    }
}

void BackgroundHasher::hand_over() {
    if (filling_.empty()) return;
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return queued_bytes_ < kMaxQueued; });
    queued_bytes_ += filling_.size();
    queue_.push_back(std::move(filling_));
    if (spare_.empty()) {
        filling_ = std::string();
        filling_.reserve(kBlock);
    } else {
        filling_ = std::move(spare_.back());
        spare_.pop_back();
    }
    lock.unlock();
    changed_.notify_all();
}

void BackgroundHasher::update(const void* data, std::size_t size) {
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
        const std::size_t room = kBlock - filling_.size();
        const std::size_t piece = size < room ? size : room;
        filling_.append(at, piece);
        at += piece;
        size -= piece;
        if (filling_.size() == kBlock) hand_over();
    }
}

// After this the hashing thread waits, so the hasher is the caller's until the next hand-over.
void BackgroundHasher::drain() {
    hand_over();
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return queue_.empty() && !busy_; });
    if (failure_) {
        const std::exception_ptr failure = failure_;
        failure_ = nullptr;
        std::rethrow_exception(failure);
    }
}

void BackgroundHasher::update_from_file(const std::filesystem::path& file, std::uint64_t length) {
    drain();
    hasher_.update_from_file(file, length);
}

std::string BackgroundHasher::finish() {
    drain();
    return hasher_.finish();
}

void BackgroundHasher::reset() {
    drain();
    hasher_.reset();
}

}  // namespace velmora::sha256
