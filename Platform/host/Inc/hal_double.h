// Test API of the host double: what the firmware asked of the platform, and
// the knobs tests turn (pin input levels, the tick, hooks run inside waits).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "stm32g0xx_hal.h"

namespace hal_double {

// One HAL_GPIO_WritePin call.
struct PinWrite {
    GPIO_TypeDef* port;
    uint16_t pin;
    GPIO_PinState state;
    bool operator==(const PinWrite&) const = default;
};

// One byte as the panel receives it: DC sampled at the eighth rising SCK edge.
struct LinkByte {
    bool data;  // DC high: display data; low: command
    uint8_t value;
    bool operator==(const LinkByte&) const = default;
};

// One call of a platform operation other than the pin writes, with its
// arguments rendered as text, for example "HAL_NVIC_SetPriority(7,1,0)".
const std::vector<std::string>& calls();

// Names of the calls only, in order ("HAL_NVIC_SetPriority").
std::vector<std::string> call_names();

const std::vector<PinWrite>& pin_writes();
// How many platform calls (calls()) had been recorded when pin write `index`
// happened: orders pin writes against the other calls.
size_t calls_before_pin_write(size_t index);
void clear_pin_writes();

// Called after each recorded pin write: lets a test act at an exact point of
// the firmware's traffic, as an interrupt arriving there would.
void on_pin_write(std::function<void(const PinWrite& write)> hook);

// Decodes the recorded pin writes as the panel's serial input would: at each
// rising edge of SCK (PA15) one MOSI (PB3) bit, MSB first; DC (PA6) is taken at
// the eighth edge. The lines start at their levels when the record began
// (reset or clear_pin_writes). A partial byte at the end is dropped.
std::vector<LinkByte> decode_link();
// Same, counting from write index `from` (use pin_writes().size() as a mark).
std::vector<LinkByte> decode_link(size_t from);

// Copies of the set-up structures handed to the platform, last call wins
// (GPIO and channel configuration keep every call).
struct GpioInit {
    GPIO_TypeDef* port;
    GPIO_InitTypeDef init;
};
struct NvicSetting {
    IRQn_Type irq;
    uint32_t priority;
    uint32_t sub_priority;
};
struct Recorded {
    std::vector<GpioInit> gpio_inits;
    std::vector<NvicSetting> nvic_priorities;
    std::vector<IRQn_Type> nvic_enabled;
    std::vector<ADC_ChannelConfTypeDef> adc_channels;
    ADC_HandleTypeDef adc{};           // as seen by HAL_ADC_Init
    DMA_HandleTypeDef dma{};           // as seen by HAL_DMA_Init
    TIM_HandleTypeDef tim_base{};      // as seen by HAL_TIM_Base_Init
    TIM_ClockConfigTypeDef tim_clock{};
    TIM_MasterConfigTypeDef tim_master{};
    TIM_OC_InitTypeDef tim_oc{};
    uint32_t tim_oc_channel = 0xFFFFFFFF;
    RCC_OscInitTypeDef osc{};
    RCC_ClkInitTypeDef clk{};
    uint32_t flash_latency = 0xFFFFFFFF;
    RCC_PeriphCLKInitTypeDef periph_clk{};
    uint32_t voltage_scaling = 0xFFFFFFFF;
    uint16_t* adc_dma_buffer = nullptr;
    uint32_t adc_dma_length = 0;
};
const Recorded& recorded();

// Status returned by the next set-up call named `name` (for example
// "HAL_ADC_Init"); HAL_OK when not set.
void fail_next(const std::string& name, HAL_StatusTypeDef status = HAL_ERROR);

// Input levels read by HAL_GPIO_ReadPin (default: high, buttons released).
void set_input(GPIO_TypeDef* port, uint16_t pin, GPIO_PinState level);

// The 1 ms tick. HAL_Delay(ms) advances it by ms + 1, one tick at a time,
// calling the tick hook after each tick with the new tick count.
uint32_t tick();
void on_tick(std::function<void(uint32_t tick)> hook);

// Masking all interrupts is how the firmware stops for good (its error path
// spins afterwards). Armed, __disable_irq throws Halted so a test can see the
// stop instead of hanging in the spin.
struct Halted {};
void throw_on_disable_irq(bool armed);

// Sets up everything afresh: logs, recorded structures, inputs, tick, hooks,
// peripheral structs zeroed except the output levels of the panel link
// (D/C, SCK, MOSI high, as the lines idle).
void reset();

}  // namespace hal_double
