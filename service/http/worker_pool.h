#pragma once
// Threads for connections, started as connections arrive, up to a limit, and
// ended after a while without work. Each connection holds a thread until it ends,
// so the limit is how many connections are served at once; the rest wait.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace velmora::service {

class WorkerPool : public httplib::TaskQueue {
public:
    WorkerPool(std::size_t max_threads, std::size_t kept_threads, std::chrono::milliseconds idle_time);
    ~WorkerPool() override;

    void enqueue(std::function<void()> fn) override;
    // Runs what was queued, then waits for every thread to end.
    void shutdown() override;

    std::size_t threads() const;

private:
    void work();
    void run_first_job(std::unique_lock<std::mutex>& lock);  // with the lock let go meanwhile

    const std::size_t max_threads_, kept_threads_;
    const std::chrono::milliseconds idle_time_;
    mutable std::mutex mutex_;
    std::condition_variable work_ready_, all_ended_;
    std::deque<std::function<void()>> jobs_;
    std::size_t threads_ = 0, waiting_ = 0;
    bool shutting_down_ = false;
};

}  // namespace velmora::service
