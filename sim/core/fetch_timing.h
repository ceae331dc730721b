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

class FetchTiming {
public:
    // The cost of running block `b` now, and the fetch state after it.
    uint64_t block_cycles(const BlockCost& b, const FlashInterface& flash);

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
