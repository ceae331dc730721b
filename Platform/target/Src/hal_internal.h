// Shared between the register-level platform files, not part of the interface.
#pragma once

#include <cstdint>

#include "stm32g0xx_hal.h"

namespace hal_internal {

// Bound of every poll on a hardware flag. One poll is a register read and a
// loop, some 8 to 12 core cycles: 100 000 polls last 12 ms or more at 64 MHz,
// 50 ms or more at 16 MHz, far beyond the slowest wait here (the PLL lock and
// the regulator, tens of microseconds).
inline constexpr uint32_t POLL_LIMIT = 100000u;

// Polls until ready() holds; false once the bound is spent.
template <typename Ready>
inline bool poll(Ready ready) {
    for (uint32_t left = POLL_LIMIT; left != 0u; --left) {
        if (ready()) {
            return true;
        }
    }
    return ready();
}

// Busy-waits at least `us` microseconds at the current core clock. A turn of
// the loop takes four cycles or more (nop, subtract, taken branch); counting
// three leaves a third to spare.
inline void delay_us(uint32_t us) {
    uint32_t turns = (SystemCoreClock / 1000000u) * us / 3u + 1u;
    while (turns-- != 0u) {
        __NOP();
    }
}

// (Re)starts the 1 ms tick from SystemCoreClock at the tick's priority.
HAL_StatusTypeDef tick_start(void);

// Recomputes SystemCoreClock from the clock registers and re-times the tick.
HAL_StatusTypeDef core_clock_update(void);

// DMA transfer with interrupts on the handle's channel, and its stop. Used by
// the ADC's DMA mode.
HAL_StatusTypeDef dma_start_it(DMA_HandleTypeDef* hdma, uint32_t src, uint32_t dst, uint32_t length);
void dma_stop(DMA_HandleTypeDef* hdma);

}  // namespace hal_internal
