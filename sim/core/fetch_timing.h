// What the flash interface adds to a block's zero-wait-state cost: the taken
// conditional branch that led to it, wait states for a fetch that misses the
// two-line instruction buffer (the prefetch buffer and, with ICEN, the cache
// line before it), for sequential line fetches with prefetch off, and for
// literal loads from flash. It remembers what the previous block left in the
// buffers.
#pragma once

#include <array>
#include <cstdint>

#include "cycle_model.h"

namespace sim {

class FlashInterface;

// A block's cost at the flash settings it runs with, and where inside it
// the wait states fall: the taken branch and a fetch outside the buffers at
// its start, a literal load's at the load, a new line's (prefetch off) where
// the line begins.
struct BlockTiming {
    uint64_t cycles = 0;
    uint32_t start = 0;      // cycles before its first instruction
    uint32_t wait = 0;       // wait states of one flash access (0 outside flash)
    bool line_waits = false;  // each new line waits (prefetch off)

    // Cycles from the block's start to the data phase of access `a`.
    uint64_t offset_of(const BlockCost::Access& a) const {
        return start + a.cycles + uint64_t{wait} * (a.literals + (line_waits ? a.lines : 0u));
    }
};

class FetchTiming {
public:
    // The cost of running block `b` now (into `t`), and the fetch state after it.
    void block_cycles(const BlockCost& b, const FlashInterface& flash, BlockTiming& t);

    // The flow jumped (an exception entry or return): the next block is
    // neither sequential nor the target of a conditional branch.
    void jumped() {
        previous_end_ = 0;
        previous_conditional_ = false;
    }

private:
    uint32_t previous_end_ = 0;
    bool previous_conditional_ = false;
    uint32_t previous_target_ = 0;
    std::array<uint32_t, 2> lines_{{0xFFFF'FFFFu, 0xFFFF'FFFFu}};  // 8-byte line numbers, [0] most recent
};

}  // namespace sim
