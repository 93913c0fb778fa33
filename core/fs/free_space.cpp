/*
 * Works out how much room a write needs, how much its volume offers, and the message for when that
 * is too little. fitting() searches with with_margin() itself, so it relies on that function never
 * decreasing.
 */
#include "core/fs/free_space.h"

#include <system_error>

#include "core/text/size_text.h"

namespace velmora {

namespace {

constexpr std::uint64_t kFixedMargin = 4ull * 1024 * 1024;

}  // namespace

std::uint64_t with_margin(std::uint64_t bytes) {
    // For 160 MiB the margin is 10 + 4 MiB, 174 MiB in all; a sum past 64 bits becomes UINT64_MAX
    // instead of wrapping.
    const std::uint64_t margin = bytes / 16 + kFixedMargin;
    return bytes > UINT64_MAX - margin ? UINT64_MAX : bytes + margin;
}

std::uint64_t fitting(std::uint64_t available) {
    if (available <= kFixedMargin) return 0;
    // with_margin only grows with its argument: the largest value that fits, found by halving.
    std::uint64_t low = 0, high = available - kFixedMargin;
    while (low < high) {
        // Rounding up matters: with low 5 and high 6, rounding down would try 5 again forever.
        const std::uint64_t mid = low + (high - low + 1) / 2;
        if (with_margin(mid) <= available)
            low = mid;
        else
            high = mid - 1;
    }
    return low;
}

std::optional<std::uint64_t> available_space(const std::filesystem::path& path) {
    std::filesystem::path at = path;
    for (;;) {
        std::error_code error;
        const std::filesystem::space_info space = std::filesystem::space(at, error);
        if (!error) return space.available;
        // An error moves the query one folder up, until no parent is left to try.
        if (!at.has_relative_path() || at.parent_path() == at) return std::nullopt;
        at = at.parent_path();
    }
}

std::string no_space_text(const std::string& what, std::uint64_t needed, const std::filesystem::path& path,
                          std::uint64_t available) {
    return "磁盘空间不足: " + what + "需要 " + mb_text(static_cast<double>(needed)) + " MB，" + path.u8string() +
           " 所在的磁盘只有 " + mb_text(static_cast<double>(available)) + " MB 可用";
}

}  // namespace velmora
