#pragma once
// Keeps the pages of a long inflation from one mapping into another in step
// with it: the target's pages are made ready ahead of the inflater, and pages
// behind it are given back, so that the memory held stays bounded however
// large the member.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

#include "core/zip/extract_files.h"

namespace velmora::zip {

class InflationPager {
public:
    // The target is written from its start onwards by one call the pager
    // cannot see into. With `window` > 0 a thread of its own populates the
    // target that many bytes at a time a few windows ahead, leaving the first
    // page of each for the inflater to fault in: the system's cache holding
    // that page tells how far the inflater has come. Where the system cannot
    // populate (or `window` is 0), it gives back every page of both mappings
    // every few milliseconds instead. Starts no thread, and gives nothing back,
    // when the system has no thread to spare.
    InflationPager(const Mapping& source, const Mapping& target, std::size_t window);
    ~InflationPager();  // stops the thread
    InflationPager(const InflationPager&) = delete;
    InflationPager& operator=(const InflationPager&) = delete;

    // Whether the target is being populated ahead (for tests).
    bool populating() const { return window_ != 0; }

private:
    void fill(std::size_t index);
    void run_ahead();
    void run_behind();
    bool stopping_for(std::unique_lock<std::mutex>& lock, std::chrono::microseconds period);

    const Mapping& source_;
    const Mapping& target_;
    std::size_t window_;
    std::size_t windows_ = 0;
    std::size_t filled_ = 0;  // windows [0, filled_) are populated
    bool failed_ = false;     // a fill failed: the rest is left to the inflater's own faults
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace velmora::zip
