/*
 * Decides how a byte-range request header is answered for a representation of a known size. A
 * header that is missing or does not parse falls back to the whole answer, while one that parses
 * but selects no byte gives Unsatisfiable.
 */
#include "service/http/byte_range.h"

#include <cctype>

#include "core/text/ascii_text.h"

namespace velmora::service {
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
        auto n = parse_decimal(b, 19);
        if (!n) return whole;
        if (*n == 0 || size == 0) {
            answer.kind = RangeKind::Unsatisfiable;
            return answer;
        }
        // Asking for more than there is gives everything: the last 500 of 200 bytes becomes first
        // 0, length 200.
        std::uint64_t len = *n < size ? *n : size;
        answer.kind = RangeKind::Partial;
        answer.range = {size - len, len};
        return answer;
    }
    auto first = parse_decimal(a, 19);
    if (!first) return whole;
    std::optional<std::uint64_t> last;
    if (!b.empty()) {
        last = parse_decimal(b, 19);
        if (!last || *last < *first) return whole;
    }
    // This also catches size 0, so size - 1 below cannot wrap.
    if (*first >= size) {
        answer.kind = RangeKind::Unsatisfiable;
        return answer;
    }
    // The end is inclusive and cut to the last byte: 900-2000 of 1000 bytes gives end 999, length
    // 100.
    std::uint64_t end = (last && *last < size - 1) ? *last : size - 1;
    answer.kind = RangeKind::Partial;
    answer.range = {*first, end - *first + 1};
    return answer;
}

}  // namespace velmora::service
