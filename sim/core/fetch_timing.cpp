#include "fetch_timing.h"

#include "chip.h"
#include "power_flash.h"

namespace sim {

void FetchTiming::block_cycles(const BlockCost& b, const FlashInterface& flash, BlockTiming& t) {
    t.start = previous_conditional_ && b.address == previous_target_ ? 1 : 0;  // the branch before was taken
    t.wait = 0;
    t.line_waits = false;
    const bool in_flash = b.address >= kFlashBase && b.address - kFlashBase < kFlashSize;
    if (in_flash) {
        const unsigned ws = flash.latency();
        if (ws != 0) {
            const bool sequential = b.address == previous_end_;
            const bool cached = b.first_line == lines_[0] || (flash.icache() && b.first_line == lines_[1]);
            if (!sequential && !cached) t.start += ws;  // a fetch outside the buffers
            t.wait = ws;
            t.line_waits = !flash.prefetch();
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

}  // namespace sim
