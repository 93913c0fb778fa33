#pragma once
// The service's counters for operators, written in the Prometheus text format:
// requests by route and status, their latency, logins by outcome, and what the
// caller adds at the time of writing (connections, password hashes, refusals).
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace velmora::service {

enum class LoginOutcome { Ok, Wrong, Locked, Busy };

class Metrics {
public:
    // One answered request; route is one of a few fixed names (route_of).
    void answered(const std::string& route, int status, std::chrono::duration<double> took);
    void login(LoginOutcome outcome);

    // A gauge or counter read when the text is written: name, help, type and its values by label.
    struct Sample {
        std::string name, help, type;
        std::vector<std::pair<std::string, double>> values;  // label text such as reason="deadline", or empty
    };
    std::string text(const std::vector<Sample>& more) const;

    // The route of a path: the pattern it is served by, "other" for anything else.
    static std::string route_of(const std::string& path);

private:
    static constexpr std::array<double, 11> kBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

    mutable std::mutex mutex_;
    std::map<std::pair<std::string, int>, std::uint64_t> requests_;
    std::array<std::uint64_t, kBuckets.size() + 1> latency_{};  // the last one: above every bucket
    double latency_sum_ = 0;
    std::uint64_t latency_count_ = 0;
    std::array<std::atomic<std::uint64_t>, 4> logins_{};
};

}  // namespace velmora::service
