#include "core/zip/inflation_pager.h"

#include <algorithm>
#include <chrono>
#include <system_error>

namespace velmora::zip {

namespace {

// How often all pages are given back when nothing tells how far the inflater
// is: at a gigabyte a second or so, a few megabytes stay mapped at any time.
constexpr std::chrono::microseconds kReleasePeriod{5000};
// How often the pager looks for the inflater's progress once it is far enough ahead.
constexpr std::chrono::microseconds kPollPeriod{200};
// Windows populated beyond the one the inflater is in.
constexpr std::size_t kAhead = 2;

}  // namespace

InflationPager::InflationPager(const Mapping& source, const Mapping& target, std::size_t window)
    : source_(source), target_(target), window_(window) {
    const std::size_t page = memory_page_size();
    if (window_ != 0) {
        window_ = std::max(page, window_ / page * page);
        windows_ = (target_.size() + window_ - 1) / window_;
    }
    if (windows_ >= 2) {
        // The inflater faults in the first window itself while the thread
        // starts. The second is populated here, before the inflater runs, to
        // learn whether its first page really stays out of memory (it would
        // not where the system reads around a fault).
        fill(1);
        if (failed_ || target_.resident(window_)) window_ = 0;
        filled_ = 2;
    } else {
        window_ = 0;
    }
    try {
        thread_ = std::thread([this] {
            if (window_ != 0) run_ahead();
            run_behind();
        });
    } catch (const std::system_error&) {
    }
}

InflationPager::~InflationPager() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void InflationPager::fill(std::size_t index) {
    const std::size_t from = index * window_ + memory_page_size();
    const std::size_t to = std::min(target_.size(), (index + 1) * window_);
    if (from < to && !target_.populate(from, to - from)) failed_ = true;
}

bool InflationPager::stopping_for(std::unique_lock<std::mutex>& lock, std::chrono::microseconds period) {
    return wake_.wait_for(lock, period, [this] { return done_; });
}

void InflationPager::run_ahead() {
    using Clock = std::chrono::steady_clock;
    std::size_t at = 0;        // the window the inflater has reached
    std::size_t released = 0;  // windows [0, released) are given back
    Clock::time_point source_released = Clock::now();
    std::unique_lock<std::mutex> lock(mutex_);
    while (!done_) {
        lock.unlock();
        while (at + 1 < windows_ && target_.resident((at + 1) * window_)) ++at;
        // The window before the inflater's stays: it reads back into it.
        if (at >= 2 && released < at - 1) {
            target_.release_pages(released * window_, (at - 1 - released) * window_);
            released = at - 1;
        }
        if (Clock::now() - source_released >= kReleasePeriod) {
            source_.release_pages();
            source_released = Clock::now();
        }
        filled_ = std::max(filled_, at + 1);
        const bool more = filled_ < windows_ && filled_ <= at + kAhead;
        if (more) fill(filled_++);
        lock.lock();
        // From the last window on, and after a failure, the inflater's own
        // faults bring in the rest and everything is given back periodically.
        if (failed_ || filled_ == windows_) return;
        if (!more && stopping_for(lock, kPollPeriod)) return;
    }
}

void InflationPager::run_behind() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_for(lock, kReleasePeriod)) {
        source_.release_pages();
        target_.release_pages();
    }
}

}  // namespace velmora::zip
