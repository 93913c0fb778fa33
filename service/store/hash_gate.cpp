/*
 * Hands out a fixed number of slots and lets a bounded number of callers wait for one. A Slot
 * gives its place back through leave() when destroyed; one mutex guards both counts.
 */
#include "service/store/hash_gate.h"

#include <sched.h>

#include <thread>

namespace velmora::service {

std::size_t usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<std::size_t>(CPU_COUNT(&set));
    // Used when the affinity cannot be read; it may itself return 0, hence the 1.
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
}

HashGate::HashGate(std::size_t slots, std::size_t waiting, std::chrono::milliseconds wait)
    : slots_(slots > 0 ? slots : 1), max_waiting_(waiting), wait_(wait) {}

HashGate::Slot::~Slot() {
    if (gate_) gate_->leave();
}

HashGate::Slot HashGate::enter() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (running_ < slots_ && waiting_ == 0) {
        ++running_;
        return Slot(this);
    }
    if (waiting_ >= max_waiting_) return Slot(nullptr);
    ++waiting_;
    // The mutex is released while waiting, and the condition is tested again on each wake-up, so a
    // spurious one takes no slot.
    const bool freed = freed_.wait_for(lock, wait_, [this] { return running_ < slots_; });
    --waiting_;
    if (!freed) return Slot(nullptr);
    ++running_;
    return Slot(this);
}

void HashGate::leave() {
    std::lock_guard<std::mutex> lock(mutex_);
    --running_;
    freed_.notify_one();
}

std::size_t HashGate::running() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_;
}

std::size_t HashGate::waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_;
}

}  // namespace velmora::service
