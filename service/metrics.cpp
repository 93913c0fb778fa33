/*
 * Collects counts of answered requests and logins and renders them as Prometheus text. Requests
 * and their latencies are kept under one mutex, while login counts are atomics that need no lock.
 * Rendering reads both and then appends the samples passed in by the caller.
 */
#include "service/metrics.h"

#include <cstdio>
#include <sstream>

namespace velmora::service {
namespace {

// Nine significant digits without trailing zeros, so bucket limits print as written: 0.005 gives
// "0.005" and 10 gives "10".
std::string number(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.9g", v);
    return text;
}

void head(std::ostringstream& out, const std::string& name, const std::string& help, const std::string& type) {
    out << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n';
}

}  // namespace

void Metrics::answered(const std::string& route, int status, std::chrono::duration<double> took) {
    const double seconds = took.count();
    std::lock_guard<std::mutex> lock(mutex_);
    ++requests_[{route, status}];
    // A limit belongs to its own bucket. 0.03 s passes 0.005, 0.01 and 0.025 and lands in slot 3
    // (up to 0.05), as does exactly 0.05 s; 12 s ends in slot 11, the extra one.
    std::size_t bucket = 0;
    while (bucket < kBuckets.size() && seconds > kBuckets[bucket]) ++bucket;
    ++latency_[bucket];
    latency_sum_ += seconds;
    ++latency_count_;
}

void Metrics::login(LoginOutcome outcome) { ++logins_[static_cast<std::size_t>(outcome)]; }

// Folding paths into fixed patterns bounds the number of label values, whatever paths clients ask
// for.
std::string Metrics::route_of(const std::string& path) {
    for (const char* fixed : {"/api/auth/register", "/api/auth/login", "/api/auth/verify", "/api/auth/change-password",
                              "/api/auth/logout", "/api/version/check", "/api/version/root"})
        if (path == fixed) return fixed;
    // rfind() with position 0 can match only at the start, so this is a prefix test.
    if (path.rfind("/api/version/download/", 0) == 0) return "/api/version/download/{version}";
    if (path.rfind("/api/version/patch/", 0) == 0) return "/api/version/patch/{name}";
    if (path.rfind("/api/launcher/", 0) == 0) return "/api/launcher/{name}";
    return "other";
}

std::string Metrics::text(const std::vector<Sample>& more) const {
    std::ostringstream out;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        head(out, "velmora_requests_total", "Requests answered, by route and status.", "counter");
        for (const auto& [key, count] : requests_)
            out << "velmora_requests_total{route=\"" << key.first << "\",status=\"" << key.second << "\"} " << count
                << '\n';
        head(out, "velmora_request_duration_seconds", "Time from a request's first byte to the end of its answer.",
             "histogram");
        // Slots hold separate counts, but the format wants running totals: 2, 3, 1 is written as
        // 2, 5, 6. The +Inf line uses the total count, which includes the extra slot.
        std::uint64_t cumulative = 0;
        for (std::size_t i = 0; i < kBuckets.size(); ++i) {
            cumulative += latency_[i];
            out << "velmora_request_duration_seconds_bucket{le=\"" << number(kBuckets[i]) << "\"} " << cumulative
                << '\n';
        }
        out << "velmora_request_duration_seconds_bucket{le=\"+Inf\"} " << latency_count_ << '\n'
            << "velmora_request_duration_seconds_sum " << number(latency_sum_) << '\n'
            << "velmora_request_duration_seconds_count " << latency_count_ << '\n';
    }
    head(out, "velmora_logins_total", "Login calls by outcome (busy: no password hash free in time).", "counter");
    // Indexed by the value of LoginOutcome, so the order here must follow the enum.
    const char* const outcomes[] = {"ok", "wrong", "locked", "busy"};
    for (std::size_t i = 0; i < logins_.size(); ++i)
        out << "velmora_logins_total{outcome=\"" << outcomes[i] << "\"} " << logins_[i].load() << '\n';
    for (const Sample& s : more) {
        head(out, s.name, s.help, s.type);
        for (const auto& [labels, value] : s.values)
            out << s.name << (labels.empty() ? "" : "{" + labels + "}") << ' ' << number(value) << '\n';
    }
    return out.str();
}

}  // namespace velmora::service
