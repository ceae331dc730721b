// What the flash interface adds to a block's zero-wait-state cost: the taken
// conditional branch that led to it, wait states for a fetch that misses the
// two-line instruction buffer (the prefetch buffer and, with ICEN, the cache
// line before it), for sequential line fetches with prefetch off, and for
// literal loads from flash. It remembers what the previous block left in the
// buffers.
#pragma once

#include <array>
#include <cstdint>

#include "chip.h"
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
    // The flash interface's settings (FLASH_ACR), taken again after each write of its registers.
    void configure(const FlashInterface& flash);

    // The cost of running block `b` now (into `t`), and the fetch state after it.
    void block_cycles(const BlockCost& b, BlockTiming& t) {
        t.start = previous_conditional_ && b.address == previous_target_ ? 1 : 0;  // the branch before was taken
        t.wait = 0;
        t.line_waits = false;
        if (b.address - kFlashBase < kFlashSize) {
            if (wait_ != 0) {
                const bool sequential = b.address == previous_end_;
                const bool cached = b.first_line == lines_[0] || (icache_ && b.first_line == lines_[1]);
                if (!sequential && !cached) t.start += wait_;  // a fetch outside the buffers
                t.wait = wait_;
                t.line_waits = !prefetch_;
            }
            if (b.last_line != lines_[0]) {
                lines_[1] = b.last_line == b.first_line ? lines_[0] : b.last_line - 1;
                lines_[0] = b.last_line;
            }
        }
        previous_end_ = b.address + b.size;
        previous_conditional_ = b.ends_conditional;
        previous_target_ = b.conditional_target;
        t.cycles = t.start + b.cycles + uint64_t{t.wait} * (b.literal_loads + (t.line_waits ? b.last_line - b.first_line : 0u));
    }

    // The flow jumped (an exception entry or return): the next block is
    // neither sequential nor the target of a conditional branch.
    void jumped() {
        previous_end_ = 0;
        previous_conditional_ = false;
    }

private:
    uint32_t wait_ = 0;
    bool icache_ = false, prefetch_ = false;
    uint32_t previous_end_ = 0;
    bool previous_conditional_ = false;
    uint32_t previous_target_ = 0;
    std::array<uint32_t, 2> lines_{{0xFFFF'FFFFu, 0xFFFF'FFFFu}};  // 8-byte line numbers, [0] most recent
};

}  // namespace sim
