/*
 * Counts values in an ordered map, which switches for good to rounded keys once it outgrows its
 * limit; the median walks it in order.
 */
#include "board/cycle_histogram.h"

#include <algorithm>
#include <bit>

namespace sim {

uint64_t CycleHistogram::rounded(uint64_t v) {
    const int width = std::bit_width(v);
    // 5003 has 13 bits, so 2 are dropped and it becomes 5000; values below 2048 are unchanged.
    const int drop = std::max(0, width - kKeptBits);
    return v >> drop << drop;
}

void CycleHistogram::add(uint64_t cycles) {
    min_ = count_ == 0 ? cycles : std::min(min_, cycles);
    max_ = count_ == 0 ? cycles : std::max(max_, cycles);
    ++count_;
    ++counts_[coarse_ ? rounded(cycles) : cycles];
    if (!coarse_ && counts_.size() > kExactValues) {
        coarse_ = true;
        std::map<uint64_t, uint64_t> merged;
        for (const auto& [value, n] : counts_) merged[rounded(value)] += n;
        counts_ = std::move(merged);
    }
}

uint64_t CycleHistogram::median() const {
    if (count_ == 0) return 0;
    const uint64_t rank = (count_ - 1) / 2;  // 0-based: the lower middle
    uint64_t seen = 0;
    for (const auto& [value, n] : counts_) {
        seen += n;
        // Rounding down can put a key below the true minimum, hence the clamp.
        if (seen > rank) return std::clamp(value, min_, max_);
    }
    return max_;
}

}  // namespace sim
