// What the image fuzz targets share: load a parsed image into a fresh chip
// and run it for a bounded stretch of virtual time.
#pragma once

#include <cstdint>
#include <string>

#include "m0_core.h"

namespace fuzz {

// At 16 MHz (the reset clock) 200 us is 3,200 cycles; idle loops skip ahead.
inline constexpr sim::Picos kRunFor = 200 * sim::kPicosPerUs;

inline void run_image(sim::ElfImage image) {
    std::string error;
    auto machine = sim::M0Core::create(std::move(image), error);
    if (!machine) return;
    const sim::RunResult result = machine->run_until(kRunFor);
    if (result.reason != sim::StopReason::Fault && machine->now() < kRunFor) __builtin_trap();  // stopped early
    (void)machine->stats();
}

}  // namespace fuzz
