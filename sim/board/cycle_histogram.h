// Cycle counts of a handler's activations in bounded memory: a count per
// distinct value, exact while there are at most kExactValues of them (a
// firmware's handler takes a few hundred distinct figures at most); past
// that, each value is kept to its 11 leading bits, so the median is within
// 0.1 % and the memory stays a few thousand entries however long the run.
// The count, the minimum and the maximum are always exact.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>

namespace sim {

class CycleHistogram {
public:
    static constexpr size_t kExactValues = 4096;
    static constexpr int kKeptBits = 11;

    CycleHistogram() = default;
    CycleHistogram(std::initializer_list<uint64_t> values) {
        for (uint64_t v : values) add(v);
    }

    void add(uint64_t cycles);
    uint64_t count() const { return count_; }
    uint64_t min() const { return min_; }
    uint64_t max() const { return max_; }
    // The lower middle of an even count; 0 when empty.
    uint64_t median() const;
    // Whether the median is exact (no value was rounded).
    bool exact() const { return !coarse_; }
    // Distinct entries kept (the memory used).
    size_t entries() const { return counts_.size(); }

private:
    static uint64_t rounded(uint64_t v);

    std::map<uint64_t, uint64_t> counts_;
    uint64_t count_ = 0, min_ = 0, max_ = 0;
    bool coarse_ = false;
};

}  // namespace sim
