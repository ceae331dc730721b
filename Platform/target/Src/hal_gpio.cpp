// Pin set-up and the external-interrupt dispatch of the pins.
#include "hal_internal.h"

using namespace regs;

namespace {
constexpr uint32_t MODE_FIELD = 0x3u;       // the MODER code within GPIO_MODE_x
constexpr uint32_t MODE_OPEN_DRAIN = 0x10u;  // output type bit within GPIO_MODE_x
constexpr unsigned PINS = 16;

// Port code of EXTICR: 0 = A, 1 = B, 2 = C, ...
uint32_t port_code(const GPIO_TypeDef* port) {
    return (reinterpret_cast<uintptr_t>(port) - addr::GPIOA_BASE) / gpio::PORT_STRIDE;
}
}  // namespace

void HAL_GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_Init) {
    if (GPIOx == nullptr || GPIO_Init == nullptr) {
        return;
    }
    const GPIO_InitTypeDef& init = *GPIO_Init;
    const uint32_t moder_code = init.Mode & MODE_FIELD;
    const bool drives = moder_code == gpio::MODE_OUTPUT || moder_code == gpio::MODE_ALTERNATE;
    for (unsigned pin = 0; pin < PINS; ++pin) {
        const uint32_t mask = 1u << pin;
        if ((init.Pin & mask) == 0u) {
            continue;
        }
        const RegField two = gpio::two_bits(pin);
        if (moder_code == gpio::MODE_ALTERNATE) {
            // Function first, so the pin never drives another function's signal.
            reg32& afr = GPIOx->AFR[pin >> 3];
            afr = gpio::af_field(pin).set(afr, init.Alternate);
        }
        if (drives) {
            GPIOx->OSPEEDR = two.set(GPIOx->OSPEEDR, init.Speed);
            GPIOx->OTYPER = (init.Mode & MODE_OPEN_DRAIN) != 0u ? (GPIOx->OTYPER | mask) : (GPIOx->OTYPER & ~mask);
        }
        GPIOx->PUPDR = two.set(GPIOx->PUPDR, init.Pull);
        GPIOx->MODER = two.set(GPIOx->MODER, moder_code);

        const bool rising = (init.Mode & GPIO_MODE_EXTI_RISING) != 0u;
        const bool falling = (init.Mode & GPIO_MODE_EXTI_FALLING) != 0u;
        if (rising || falling) {
            // The line takes this port's pin; edges from now on set its pending bits.
            reg32& exticr = EXTI->EXTICR[pin >> 2];
            exticr = exti::cr_field(pin).set(exticr, port_code(GPIOx));
            EXTI->RTSR1 = rising ? (EXTI->RTSR1 | mask) : (EXTI->RTSR1 & ~mask);
            EXTI->FTSR1 = falling ? (EXTI->FTSR1 | mask) : (EXTI->FTSR1 & ~mask);
            EXTI->IMR1 = EXTI->IMR1 | mask;
        }
    }
}

// The pending bits are write-1-to-clear: a plain store of the one bit, which
// leaves the other lines' pending edges alone.
void HAL_GPIO_EXTI_IRQHandler(uint16_t GPIO_Pin) {
    if ((EXTI->RPR1 & GPIO_Pin) != 0u) {
        EXTI->RPR1 = GPIO_Pin;
        HAL_GPIO_EXTI_Rising_Callback(GPIO_Pin);
    }
    if ((EXTI->FPR1 & GPIO_Pin) != 0u) {
        EXTI->FPR1 = GPIO_Pin;
        HAL_GPIO_EXTI_Falling_Callback(GPIO_Pin);
    }
}
