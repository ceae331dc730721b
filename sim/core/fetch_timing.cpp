#include "fetch_timing.h"

#include "chip.h"
#include "power_flash.h"

namespace sim {

uint64_t FetchTiming::block_cycles(const BlockCost& b, const FlashInterface& flash) {
    uint64_t cost = b.cycles;
    if (previous_conditional_ && b.address == previous_target_) cost += 1;  // the branch before was taken
    const bool in_flash = b.address >= kFlashBase && b.address - kFlashBase < kFlashSize;
    if (in_flash) {
        const unsigned ws = flash.latency();
        if (ws != 0) {
            const bool sequential = b.address == previous_end_;
            const bool cached = b.first_line == lines_[0] || (flash.icache() && b.first_line == lines_[1]);
            if (!sequential && !cached) cost += ws;  // a fetch outside the buffers
            if (!flash.prefetch()) cost += uint64_t{ws} * (b.last_line - b.first_line);
            cost += uint64_t{ws} * b.literal_loads;
        }
        if (b.last_line != lines_[0]) {
            lines_[1] = b.last_line == b.first_line ? lines_[0] : b.last_line - 1;
            lines_[0] = b.last_line;
        }
    }
    previous_end_ = b.address + b.size;
    previous_conditional_ = b.ends_conditional;
    previous_target_ = b.conditional_target;
    return cost;
}

}  // namespace sim
