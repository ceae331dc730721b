// Start of the platform, the 1 ms tick and the interrupt controller.
#include "hal_internal.h"

using namespace regs;

namespace {
// The tick: counted by SysTick_Handler through HAL_IncTick, at the most urgent
// priority so that HAL_Delay works inside every other handler.
constexpr uint32_t TICK_PRIORITY = 0;
constexpr uint32_t TICK_HZ = 1000;
volatile uint32_t tick_count = 0;
}  // namespace

namespace hal_internal {

HAL_StatusTypeDef tick_start(void) {
    const uint32_t reload = SystemCoreClock / TICK_HZ - 1u;
    if (SystemCoreClock < TICK_HZ || reload > systick::LOAD_MAX) {
        return HAL_ERROR;
    }
    SysTick->LOAD = reload;
    SysTick->VAL = 0;  // any write clears the count
    HAL_NVIC_SetPriority(SysTick_IRQn, TICK_PRIORITY, 0);
    SysTick->CTRL = systick::CTRL_CLKSOURCE | systick::CTRL_TICKINT | systick::CTRL_ENABLE;
    return HAL_OK;
}

}  // namespace hal_internal

HAL_StatusTypeDef HAL_Init(void) {
    // Prefetch of the next flash line; the instruction cache is on from reset.
    FLASH->ACR = FLASH->ACR | flash::ACR_PRFTEN;
    if (hal_internal::tick_start() != HAL_OK) {
        return HAL_ERROR;
    }
    HAL_MspInit();
    return HAL_OK;
}

void HAL_IncTick(void) { tick_count = tick_count + 1u; }

uint32_t HAL_GetTick(void) { return tick_count; }

// Waits Delay + 1 ticks: the tick in progress at the call counts for nothing,
// so the wait is never shorter than Delay milliseconds.
void HAL_Delay(uint32_t Delay) {
    const uint32_t start = HAL_GetTick();
    uint32_t wait = Delay;
    if (wait < UINT32_MAX) {
        wait += 1u;
    }
    while (HAL_GetTick() - start < wait) {
    }
}

// Four levels in bits [7:6] of each priority byte. Priority registers take
// word accesses only on this core: read-modify-write of the whole word. The
// sub-priority does not exist on this core and is ignored.
void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t /*SubPriority*/) {
    const uint32_t level = PreemptPriority & (nvic::PRIO_LEVELS - 1u);
    const int irq = static_cast<int>(IRQn);
    if (irq >= 0) {
        const unsigned n = static_cast<unsigned>(irq);
        reg32& ipr = NVIC->IPR[n >> 2];
        ipr = nvic::prio_field(n).set(ipr, level);
    } else {
        // System handlers: exception number 11 (SVCall) in SHPR2, 14 and 15
        // (PendSV, SysTick) in SHPR3; byte = exception number mod 4.
        const unsigned exception = static_cast<unsigned>(irq + 16);
        if (exception < 11u) {
            return;  // fixed priority or no priority byte
        }
        reg32& shpr = exception < 12u ? SCB->SHPR2 : SCB->SHPR3;
        shpr = nvic::prio_field(exception).set(shpr, level);
    }
}

void HAL_NVIC_EnableIRQ(IRQn_Type IRQn) {
    const int irq = static_cast<int>(IRQn);
    if (irq >= 0 && irq < static_cast<int>(nvic::IRQ_COUNT)) {
        NVIC->ISER = 1u << static_cast<unsigned>(irq);  // write 1 enables; 0 leaves others
    }
}
