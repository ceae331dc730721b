/*
 * Copies the flash latency, cache and prefetch settings that block_cycles then charges by.
 */
#include "fetch_timing.h"

#include "chip.h"
#include "power_flash.h"

namespace sim {

void FetchTiming::configure(const FlashInterface& flash) {
    wait_ = flash.latency();
    icache_ = flash.icache();
    prefetch_ = flash.prefetch();
}

}  // namespace sim
