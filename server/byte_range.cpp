/*
 * Turns an HTTP Range header and a file size into an offset and length. Missing, malformed or
 * multi-range headers give the default answer, while well-formed ranges that select no bytes give
 * Unsatisfiable.
 */
#include "server/byte_range.h"

#include <cctype>

#include "platform/ascii_text.h"

namespace velmora::service {
namespace {

// Digits only, no sign; absent on overflow or anything else.
std::optional<std::uint64_t> parse_number(const std::string& s) {
    // Nineteen digits stay below 2^64, so the sum cannot wrap.
    if (s.empty() || s.size() > 19) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

}  // namespace

RangeAnswer parse_range(const std::optional<std::string>& header, std::uint64_t size) {
    RangeAnswer whole;
    if (!header) return whole;
    std::string value = trim(*header, kSpaceAndTab);
    const std::string unit = "bytes=";
    if (value.size() < unit.size()) return whole;
    for (std::size_t i = 0; i < unit.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(value[i])) != unit[i]) return whole;
    std::string set = trim(value.substr(unit.size()), kSpaceAndTab);
    if (set.find(',') != std::string::npos) return whole;
    auto dash = set.find('-');
    if (dash == std::string::npos) return whole;
    std::string a = trim(set.substr(0, dash), kSpaceAndTab), b = trim(set.substr(dash + 1), kSpaceAndTab);

    RangeAnswer answer;
    if (a.empty()) {  // suffix range: the last N bytes
        auto n = parse_number(b);
        if (!n) return whole;
        if (*n == 0 || size == 0) {
            answer.kind = RangeKind::Unsatisfiable;
            return answer;
        }
        // For 1000 bytes, "bytes=-200" gives offset 800 and length 200; a suffix longer than the
        // file selects it whole.
        std::uint64_t len = *n < size ? *n : size;
        answer.kind = RangeKind::Partial;
        answer.range = {size - len, len};
        return answer;
    }
    auto first = parse_number(a);
    if (!first) return whole;
    std::optional<std::uint64_t> last;
    if (!b.empty()) {
        last = parse_number(b);
        if (!last || *last < *first) return whole;
    }
    // Also catches an empty file, so size - 1 below cannot wrap.
    if (*first >= size) {
        answer.kind = RangeKind::Unsatisfiable;
        return answer;
    }
    // The end is inclusive and capped at the last byte: "bytes=900-2000" of 1000 bytes ends at
    // 999, length 100.
    std::uint64_t end = (last && *last < size - 1) ? *last : size - 1;
    answer.kind = RangeKind::Partial;
    answer.range = {*first, end - *first + 1};
    return answer;
}

}  // namespace velmora::service
