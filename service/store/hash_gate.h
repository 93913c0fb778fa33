#pragma once
// Bounds the password hashes that run at once, since each takes the whole
// Argon2id memory: a few more calls may wait a short while for a slot, and the
// rest are turned away at once.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace velmora::service {

// The cores this process may run on.
std::size_t usable_cores();

class HashGate {
public:
    HashGate(std::size_t slots, std::size_t waiting, std::chrono::milliseconds wait);

    // A slot, held until it goes out of scope; empty when none came free in time.
    class Slot {
    public:
        Slot(Slot&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        Slot& operator=(Slot&&) = delete;
        ~Slot();
        explicit operator bool() const { return gate_ != nullptr; }

    private:
        friend class HashGate;
        explicit Slot(HashGate* gate) : gate_(gate) {}
        HashGate* gate_;
    };
    Slot enter();

    std::size_t running() const;
    std::size_t waiting() const;

private:
    void leave();

    const std::size_t slots_, max_waiting_;
    const std::chrono::milliseconds wait_;
    mutable std::mutex mutex_;
    std::condition_variable freed_;
    std::size_t running_ = 0, waiting_ = 0;
};

}  // namespace velmora::service
