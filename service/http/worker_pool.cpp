/*
 * Runs queued jobs on detached threads that are started on demand and end themselves after an idle
 * spell. The queue and both thread counts share one mutex, which is let go while a job runs.
 * Shutdown waits for the thread count to reach zero, since detached threads can't be joined.
 */
#include "service/http/worker_pool.h"

#include <thread>

namespace velmora::service {

WorkerPool::WorkerPool(std::size_t max_threads, std::size_t kept_threads, std::chrono::milliseconds idle_time)
    : max_threads_(max_threads ? max_threads : 1), kept_threads_(kept_threads), idle_time_(idle_time) {}

WorkerPool::~WorkerPool() { shutdown(); }

void WorkerPool::enqueue(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(fn));
    // The new job is already counted: with 2 threads waiting and 3 jobs queued, 2 >= 3 fails and
    // another thread starts if the limit allows.
    if (waiting_ >= jobs_.size() || threads_ >= max_threads_) {
        work_ready_.notify_one();
        return;
    }
    // Counted here rather than in work(), so shutdown() can't see zero while a started thread has
    // yet to take the lock.
    ++threads_;
    try {
        std::thread([this] { work(); }).detach();
    } catch (const std::system_error&) {
        --threads_;  // out of threads: the job waits for a running one
        work_ready_.notify_one();
    }
}

void WorkerPool::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        ++waiting_;
        bool woke = work_ready_.wait_for(lock, idle_time_, [this] { return !jobs_.empty() || shutting_down_; });
        --waiting_;
        // Checked before shutting_down_, so the queue is drained before a thread ends.
        if (!jobs_.empty()) {
            run_first_job(lock);
            continue;
        }
        if (shutting_down_ || (!woke && threads_ > kept_threads_)) break;
    }
    --threads_;
    // Notified under the lock: once shutdown() sees zero, no thread touches the pool again.
    all_ended_.notify_all();
}

void WorkerPool::shutdown() {
    std::unique_lock<std::mutex> lock(mutex_);
    shutting_down_ = true;
    work_ready_.notify_all();
    all_ended_.wait(lock, [this] { return threads_ == 0; });
    // Only when no thread could be started for them.
    while (!jobs_.empty()) run_first_job(lock);
}

void WorkerPool::run_first_job(std::unique_lock<std::mutex>& lock) {
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
}

std::size_t WorkerPool::threads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
}

}  // namespace velmora::service
