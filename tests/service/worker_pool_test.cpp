// The service's connection threads: started on demand up to a limit, ended when idle.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "service/http/worker_pool.h"

using namespace std::chrono_literals;
using velmora::service::WorkerPool;

namespace {

// Jobs that hold their thread until the test lets them go.
class Gate {
public:
    void pass() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
        --waiting_;
    }
    // False when fewer than n jobs were held within a generous while.
    bool holds(int n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return waiting_ >= n; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_ = 0;
    bool open_ = false;
};

bool eventually(const std::function<bool()>& condition) {
    for (auto give_up = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < give_up;) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

// Jobs from several threads at once all run, never on more threads than the limit.
TEST(WorkerPool, RunsEveryJobFromManyThreadsWithinItsLimit) {
    constexpr int kProducers = 4, kJobsEach = 200;
    std::atomic<int> running{0}, most{0}, done{0};
    {
        WorkerPool pool(3, 1, 1ms);  // threads end and start again all along
        std::vector<std::thread> producers;
        for (int p = 0; p < kProducers; ++p) {
            producers.emplace_back([&] {
                for (int i = 0; i < kJobsEach; ++i) {
                    pool.enqueue([&, i] {
                        const int now = ++running;
                        for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
                        }
                        if (i % 16 == 0) std::this_thread::sleep_for(1ms);
                        --running;
                        ++done;
                    });
                    EXPECT_LE(pool.threads(), 3u);
                }
            });
        }
        for (std::thread& t : producers) t.join();
    }  // the destructor runs what is still queued
    EXPECT_EQ(done, kProducers * kJobsEach);
    EXPECT_LE(most, 3);
}

// At the limit the next jobs wait for a thread instead of starting one.
TEST(WorkerPool, JobsOverTheLimitWaitForAThread) {
    Gate gate;
    std::atomic<int> done{0};
    WorkerPool pool(3, 0, 10s);
    for (int i = 0; i < 5; ++i) {
        pool.enqueue([&] {
            gate.pass();
            ++done;
        });
    }
    ASSERT_TRUE(gate.holds(3));
    EXPECT_EQ(pool.threads(), 3u);
    EXPECT_EQ(done, 0);
    gate.open();
    pool.shutdown();
    EXPECT_EQ(done, 5);
    EXPECT_EQ(pool.threads(), 0u);
}

// Threads without work end after the idle time, down to the kept ones, and new work starts them again.
TEST(WorkerPool, IdleThreadsEndDownToTheKeptOnes) {
    Gate gate;
    WorkerPool pool(4, 1, 20ms);
    for (int i = 0; i < 4; ++i) pool.enqueue([&] { gate.pass(); });
    ASSERT_TRUE(gate.holds(4));
    gate.open();
    EXPECT_TRUE(eventually([&] { return pool.threads() == 1; })) << pool.threads() << " threads left";

    std::atomic<int> done{0};
    for (int i = 0; i < 8; ++i) pool.enqueue([&] { ++done; });
    EXPECT_TRUE(eventually([&] { return done == 8; }));
    EXPECT_LE(pool.threads(), 4u);
}

// Shutting down while jobs are queued behind a busy thread runs them all before it returns.
TEST(WorkerPool, ShutdownRunsWhatIsQueued) {
    Gate gate;
    std::atomic<int> done{0};
    WorkerPool pool(1, 1, 10s);
    pool.enqueue([&] { gate.pass(); });
    for (int i = 0; i < 10; ++i) pool.enqueue([&] { ++done; });
    ASSERT_TRUE(gate.holds(1));
    std::thread opener([&] {
        std::this_thread::sleep_for(50ms);
        gate.open();
    });
    pool.shutdown();
    EXPECT_EQ(done, 10);
    EXPECT_EQ(pool.threads(), 0u);
    opener.join();
}

}  // namespace
