#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace velmora::service {

// One satisfiable byte range of a representation: [first, first + length).
struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t length = 0;
};

enum class RangeKind {
    Whole,          // no Range header, or one we ignore: answer 200 with everything
    Partial,        // answer 206 with `range`
    Unsatisfiable,  // answer 416
};

struct RangeAnswer {
    RangeKind kind = RangeKind::Whole;
    ByteRange range;
};

// Reads a "Range" header for a representation of `size` bytes. Only a single
// "bytes=" range is served partially; several ranges, other units and
// malformed values are ignored (the whole representation is sent), which the
// HTTP rules allow.
RangeAnswer parse_range(const std::optional<std::string>& header, std::uint64_t size);

}  // namespace velmora::service
