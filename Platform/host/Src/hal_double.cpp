// Host double of the platform interface. Records every call so tests can check
// what the firmware asked for, and stands in for the chip where the firmware
// waits (the tick) or reads (input pins, pending interrupt flags).
#include "hal_double.h"

#include <cstring>
#include <map>

namespace hal_double {

// Turns platform calls into records held in one state object, while register effects that the
// firmware or a test may look at land in these plain structs. Tests arm it first through inputs,
// one-shot failures and hooks, then run firmware code, then read the records or decode the pin
// traffic into bytes. Interrupts do not arrive by themselves: a test sets a pending flag here and
// runs the handler, which clears the flag and calls the firmware's callback. reset() starts the
// next test from a known state, and must come before arming because it drops whatever was armed.
Peripherals periph;

namespace {

// Everything reset() has to forget lives here, so a new log or knob added as a member is reset
// without further code.
struct State {
    std::vector<std::string> calls;
    std::vector<PinWrite> writes;
    // Parallel to writes: entry i belongs to writes[i], so both are pushed and cleared together.
    std::vector<size_t> calls_before_write;
    Recorded recorded;
    // Armed failures by function name; status_of removes an entry when it is used.
    std::map<std::string, HAL_StatusTypeDef> failures;
    std::map<std::pair<GPIO_TypeDef*, uint16_t>, GPIO_PinState> inputs;
    uint32_t tick = 0;
    std::function<void(uint32_t)> tick_hook;
    std::function<void(const PinWrite&)> pin_write_hook;
    bool throw_on_disable_irq = false;
    // Levels of the link lines when the record of pin writes began.
    bool start_sck = true, start_mosi = true, start_dc = true;
};

// The object is built on first use, so a platform call made during static initialisation of
// another source file still finds it ready.
State& state() {
    static State s;
    return s;
}

// Builds the text from the name and comma-separated arguments: 7, 1, 0 give "(7,1,0)" and no
// arguments give "()". Arguments go through std::to_string, so they must be numbers or convert to
// them; ports are passed as an index for that reason.
template <typename... Args>
void record(const char* name, Args... args) {
    std::string text = name;
    text += '(';
    bool first = true;
    ((text += (first ? "" : ","), text += std::to_string(args), first = false), ...);
    text += ')';
    state().calls.push_back(text);
}

// Consumes the armed status: the first call after fail_next gets it, the one after that gets
// HAL_OK again. Callers record the call and its arguments first, so a failing call still shows up
// in the log.
HAL_StatusTypeDef status_of(const std::string& name) {
    auto& failures = state().failures;
    auto it = failures.find(name);
    if (it == failures.end()) {
        return HAL_OK;
    }
    HAL_StatusTypeDef status = it->second;
    failures.erase(it);
    return status;
}

// Gives ports a stable number for the log, 0 to 2 for A to C, since addresses would differ between
// runs. A pointer to anything else gives -1.
int port_index(GPIO_TypeDef* port) {
    for (int i = 0; i < 3; ++i) {
        if (port == &periph.gpio[i]) {
            return i;
        }
    }
    return -1;
}

}  // namespace

// The reference follows later calls, and reset() empties what it refers to; copy the vector to
// keep a snapshot.
const std::vector<std::string>& calls() { return state().calls; }

std::vector<std::string> call_names() {
    std::vector<std::string> names;
    for (const auto& c : state().calls) {
        // record() puts a '(' in each entry, so the cut always finds the end of the name.
        names.push_back(c.substr(0, c.find('(')));
    }
    return names;
}

const std::vector<PinWrite>& pin_writes() { return state().writes; }
// Takes the current output levels as the new starting point, because the writes that produced them
// are being discarded. Without this, decode_link could miss or invent a first rising edge: if SCK
// is low here, the next high write must count as one.
void clear_pin_writes() {
    state().writes.clear();
    state().calls_before_write.clear();
    state().start_dc = (periph.gpio[0].ODR & GPIO_PIN_6) != 0;
    state().start_sck = (periph.gpio[0].ODR & GPIO_PIN_15) != 0;
    state().start_mosi = (periph.gpio[1].ODR & GPIO_PIN_3) != 0;
}

// An index past the last write throws std::out_of_range.
size_t calls_before_pin_write(size_t index) { return state().calls_before_write.at(index); }
void on_pin_write(std::function<void(const PinWrite&)> hook) { state().pin_write_hook = std::move(hook); }

std::vector<LinkByte> decode_link() { return decode_link(0); }

// Replays all writes from the start even when `from` is later, since the line levels at the mark
// depend on what came before; edges before the mark just contribute no bits. Byte framing
// therefore starts at the mark, which should sit on a byte boundary.
std::vector<LinkByte> decode_link(size_t from) {
    // Levels of the three link lines as the panel sees them, from where the record begins.
    bool sck = state().start_sck, mosi = state().start_mosi, dc = state().start_dc;
    unsigned shift = 0, bits = 0;
    std::vector<LinkByte> bytes;
    const auto& writes = state().writes;
    for (size_t i = 0; i < writes.size(); ++i) {
        const PinWrite& w = writes[i];
        const bool level = w.state != GPIO_PIN_RESET;
        // Pins are matched by equality, so a write naming several pins at once is not seen as a
        // link line.
        if (w.port == &periph.gpio[0] && w.pin == GPIO_PIN_6) {
            dc = level;
        } else if (w.port == &periph.gpio[1] && w.pin == GPIO_PIN_3) {
            mosi = level;
        } else if (w.port == &periph.gpio[0] && w.pin == GPIO_PIN_15) {
            // Writing high to a clock that is already high is no edge and shifts nothing.
            const bool rising = level && !sck;
            sck = level;
            if (rising && i >= from) {
                // Earlier bits move up as each new one enters at the bottom: 1,0,1,0,0,1,0,1 ends
                // as 0xA5.
                shift = (shift << 1) | (mosi ? 1u : 0u);
                if (++bits == 8) {
                    bytes.push_back({dc, static_cast<uint8_t>(shift & 0xFF)});
                    shift = 0;
                    bits = 0;
                }
            }
        }
    }
    return bytes;
}

const Recorded& recorded() { return state().recorded; }

// Arming the same name twice before it is used keeps the later status.
void fail_next(const std::string& name, HAL_StatusTypeDef status) { state().failures[name] = status; }

void set_input(GPIO_TypeDef* port, uint16_t pin, GPIO_PinState level) { state().inputs[{port, pin}] = level; }

uint32_t tick() { return state().tick; }
void on_tick(std::function<void(uint32_t)> hook) { state().tick_hook = std::move(hook); }

void throw_on_disable_irq(bool armed) { state().throw_on_disable_irq = armed; }

// The order matters: the memset would wipe the idle levels if they were set before it. Those
// levels must match the start_ defaults in State, because the decoder begins from the latter and
// clear_pin_writes from the former.
void reset() {
    state() = State{};
    std::memset(static_cast<void*>(&periph), 0, sizeof periph);
    // The panel link idles high, as decode_link assumes and as the board
    // set-up leaves it.
    periph.gpio[0].ODR = GPIO_PIN_6 | GPIO_PIN_15;
    periph.gpio[1].ODR = GPIO_PIN_3;
}

}  // namespace hal_double

using namespace hal_double;

uint32_t SystemCoreClock = 16000000;

void SystemInit(void) { record("SystemInit"); }

// Pin writes go to their own log and not to calls(); the size of calls() stored beside each one is
// what relates the two orders. ODR is updated before the hook runs, so the hook sees the new
// level.
void HAL_GPIO_WritePin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState) {
    state().writes.push_back({GPIOx, GPIO_Pin, PinState});
    state().calls_before_write.push_back(state().calls.size());
    if (PinState != GPIO_PIN_RESET) {
        GPIOx->ODR = GPIOx->ODR | GPIO_Pin;
    } else {
        GPIOx->ODR = GPIOx->ODR & ~uint32_t{GPIO_Pin};
    }
    if (state().pin_write_hook) {
        // Copied because the hook may clear the log or cause further pin writes, either of which
        // would invalidate a reference into the vector.
        const PinWrite write = state().writes.back();
        state().pin_write_hook(write);
    }
}

// Levels come from set_input alone; what the firmware wrote to ODR does not affect them.
GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) {
    record("HAL_GPIO_ReadPin", port_index(GPIOx), GPIO_Pin);
    auto it = state().inputs.find({GPIOx, GPIO_Pin});
    return it == state().inputs.end() ? GPIO_PIN_SET : it->second;
}

void __NOP(void) {}
void __disable_irq(void) {
    // Recorded before the throw, so the stop is visible in calls() as well.
    record("__disable_irq");
    if (state().throw_on_disable_irq) {
        throw Halted{};
    }
}
void __enable_irq(void) { record("__enable_irq"); }

HAL_StatusTypeDef HAL_Init(void) {
    record("HAL_Init");
    HAL_MspInit();
    return status_of("HAL_Init");
}

// Advances the tick without running the tick hook, unlike HAL_Delay.
void HAL_IncTick(void) { ++state().tick; }
uint32_t HAL_GetTick(void) { return state().tick; }

void HAL_Delay(uint32_t Delay) {
    record("HAL_Delay", Delay);
    // The inclusive bound gives the extra tick: a delay of 0 advances by one, a delay of 10 by
    // eleven. The hook runs inside the loop, so it can change inputs or raise flags midway through
    // a wait.
    for (uint32_t i = 0; i <= Delay; ++i) {
        ++state().tick;
        if (state().tick_hook) {
            state().tick_hook(state().tick);
        }
    }
}

HAL_StatusTypeDef HAL_PWREx_ControlVoltageScaling(uint32_t VoltageScaling) {
    record("HAL_PWREx_ControlVoltageScaling", VoltageScaling);
    state().recorded.voltage_scaling = VoltageScaling;
    return status_of("HAL_PWREx_ControlVoltageScaling");
}

HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef* RCC_OscInitStruct) {
    record("HAL_RCC_OscConfig");
    // Copied by value, since the caller's structure may be a local that is gone when the test
    // looks.
    state().recorded.osc = *RCC_OscInitStruct;
    return status_of("HAL_RCC_OscConfig");
}

HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef* RCC_ClkInitStruct, uint32_t FLatency) {
    record("HAL_RCC_ClockConfig", FLatency);
    state().recorded.clk = *RCC_ClkInitStruct;
    state().recorded.flash_latency = FLatency;
    HAL_StatusTypeDef status = status_of("HAL_RCC_ClockConfig");
    if (status == HAL_OK) {
        // A fixed value, not worked out from the structures passed in. An armed failure leaves the
        // previous clock in place.
        SystemCoreClock = 64000000;
    }
    return status;
}

HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef* PeriphClkInit) {
    record("HAL_RCCEx_PeriphCLKConfig");
    state().recorded.periph_clk = *PeriphClkInit;
    return status_of("HAL_RCCEx_PeriphCLKConfig");
}

void HAL_GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_Init) {
    record("HAL_GPIO_Init", port_index(GPIOx), GPIO_Init->Pin);
    state().recorded.gpio_inits.push_back({GPIOx, *GPIO_Init});
}

void HAL_GPIO_EXTI_IRQHandler(uint16_t GPIO_Pin) {
    record("HAL_GPIO_EXTI_IRQHandler", GPIO_Pin);
    if ((EXTI->FPR1 & GPIO_Pin) != 0u) {
        // The flag is plain memory here, so it is cleared by masking, where the chip clears it on
        // writing a one. With 0x0021 pending and pin 0x0020, 0x0001 stays pending. Clearing before
        // the callback keeps an edge raised inside it pending for the next run.
        EXTI->FPR1 = EXTI->FPR1 & ~uint32_t{GPIO_Pin};
        HAL_GPIO_EXTI_Falling_Callback(GPIO_Pin);
    }
    if ((EXTI->RPR1 & GPIO_Pin) != 0u) {
        EXTI->RPR1 = EXTI->RPR1 & ~uint32_t{GPIO_Pin};
        HAL_GPIO_EXTI_Rising_Callback(GPIO_Pin);
    }
}

void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority) {
    record("HAL_NVIC_SetPriority", static_cast<int>(IRQn), PreemptPriority, SubPriority);
    state().recorded.nvic_priorities.push_back({IRQn, PreemptPriority, SubPriority});
}

void HAL_NVIC_EnableIRQ(IRQn_Type IRQn) {
    record("HAL_NVIC_EnableIRQ", static_cast<int>(IRQn));
    state().recorded.nvic_enabled.push_back(IRQn);
}

HAL_StatusTypeDef HAL_ADC_Init(ADC_HandleTypeDef* hadc) {
    record("HAL_ADC_Init");
    // The MSP callback runs before the snapshot, so the recorded handle includes what the firmware
    // filled in there, but not yet the ready state set below.
    HAL_ADC_MspInit(hadc);
    state().recorded.adc = *hadc;
    HAL_StatusTypeDef status = status_of("HAL_ADC_Init");
    if (status == HAL_OK) {
        hadc->State = HAL_ADC_STATE_READY;
    }
    return status;
}

HAL_StatusTypeDef HAL_ADC_ConfigChannel(ADC_HandleTypeDef*, ADC_ChannelConfTypeDef* sConfig) {
    record("HAL_ADC_ConfigChannel", sConfig->Channel, sConfig->Rank, sConfig->SamplingTime);
    state().recorded.adc_channels.push_back(*sConfig);
    return status_of("HAL_ADC_ConfigChannel");
}

HAL_StatusTypeDef HAL_ADC_Start_DMA(ADC_HandleTypeDef* hadc, uint16_t* pData, uint32_t Length) {
    record("HAL_ADC_Start_DMA", Length);
    // The address is kept, not the contents, so a test can place samples in the firmware's own
    // buffer before raising transfer complete.
    state().recorded.adc_dma_buffer = pData;
    state().recorded.adc_dma_length = Length;
    hadc->State = HAL_ADC_STATE_BUSY;
    return status_of("HAL_ADC_Start_DMA");
}

HAL_StatusTypeDef HAL_ADC_Stop_DMA(ADC_HandleTypeDef* hadc) {
    record("HAL_ADC_Stop_DMA");
    hadc->State = HAL_ADC_STATE_READY;
    return status_of("HAL_ADC_Stop_DMA");
}

HAL_StatusTypeDef HAL_DMA_Init(DMA_HandleTypeDef* hdma) {
    record("HAL_DMA_Init");
    state().recorded.dma = *hdma;
    HAL_StatusTypeDef status = status_of("HAL_DMA_Init");
    if (status == HAL_OK) {
        hdma->State = HAL_DMA_STATE_READY;
    }
    return status;
}

// Transfer complete (DMA1 ISR TCIF1) reaches the ADC's completion callback.
void HAL_DMA_IRQHandler(DMA_HandleTypeDef* hdma) {
    record("HAL_DMA_IRQHandler");
    constexpr uint32_t TCIF1 = 1u << 1;
    if ((DMA1->ISR & TCIF1) != 0u) {
        DMA1->ISR = DMA1->ISR & ~TCIF1;
        // Parent must already point to the ADC handle when this runs, because it is passed on as
        // one.
        HAL_ADC_ConvCpltCallback(static_cast<ADC_HandleTypeDef*>(hdma->Parent));
    }
}

HAL_StatusTypeDef HAL_TIM_Base_Init(TIM_HandleTypeDef* htim) {
    record("HAL_TIM_Base_Init");
    HAL_TIM_Base_MspInit(htim);
    state().recorded.tim_base = *htim;
    HAL_StatusTypeDef status = status_of("HAL_TIM_Base_Init");
    if (status == HAL_OK) {
        htim->State = HAL_TIM_STATE_READY;
        // Prescaler and period reach the registers only on success, so after an armed failure the
        // timer keeps its earlier values.
        htim->Instance->PSC = htim->Init.Prescaler;
        htim->Instance->ARR = htim->Init.Period;
    }
    return status;
}

HAL_StatusTypeDef HAL_TIM_ConfigClockSource(TIM_HandleTypeDef*, TIM_ClockConfigTypeDef* sClockSourceConfig) {
    record("HAL_TIM_ConfigClockSource");
    state().recorded.tim_clock = *sClockSourceConfig;
    return status_of("HAL_TIM_ConfigClockSource");
}

HAL_StatusTypeDef HAL_TIM_PWM_Init(TIM_HandleTypeDef* htim) {
    record("HAL_TIM_PWM_Init");
    HAL_TIM_PWM_MspInit(htim);
    return status_of("HAL_TIM_PWM_Init");
}

HAL_StatusTypeDef HAL_TIMEx_MasterConfigSynchronization(TIM_HandleTypeDef*, TIM_MasterConfigTypeDef* sMasterConfig) {
    record("HAL_TIMEx_MasterConfigSynchronization");
    state().recorded.tim_master = *sMasterConfig;
    return status_of("HAL_TIMEx_MasterConfigSynchronization");
}

HAL_StatusTypeDef HAL_TIM_PWM_ConfigChannel(TIM_HandleTypeDef* htim, TIM_OC_InitTypeDef* sConfig, uint32_t Channel) {
    record("HAL_TIM_PWM_ConfigChannel", Channel);
    state().recorded.tim_oc = *sConfig;
    state().recorded.tim_oc_channel = Channel;
    // Channel 2 is the one whose pulse is mirrored into a compare register; other channels are
    // just recorded.
    if (Channel == TIM_CHANNEL_2) {
        htim->Instance->CCR2 = sConfig->Pulse;
    }
    return status_of("HAL_TIM_PWM_ConfigChannel");
}

HAL_StatusTypeDef HAL_TIM_PWM_Start_IT(TIM_HandleTypeDef* htim, uint32_t Channel) {
    record("HAL_TIM_PWM_Start_IT", Channel);
    htim->State = HAL_TIM_STATE_BUSY;
    return status_of("HAL_TIM_PWM_Start_IT");
}

// A channel-2 compare event (SR.CC2IF with DIER.CC2IE) reaches the pulse-finished callback.
void HAL_TIM_IRQHandler(TIM_HandleTypeDef* htim) {
    record("HAL_TIM_IRQHandler");
    constexpr uint32_t CC2IF = 1u << 2;
    if ((htim->Instance->SR & CC2IF) != 0u) {
        htim->Instance->SR = htim->Instance->SR & ~CC2IF;
        // Set only around the callback, which can read it to tell which channel fired.
        htim->Channel = HAL_TIM_ACTIVE_CHANNEL_2;
        HAL_TIM_PWM_PulseFinishedCallback(htim);
        htim->Channel = HAL_TIM_ACTIVE_CHANNEL_CLEARED;
    }
}

// Empty defaults; the firmware overrides the ones it uses.
__attribute__((weak)) void HAL_MspInit(void) {}
// Weak, so a firmware definition of the same name replaces it at link time, and a test that links
// without one still builds.
__attribute__((weak)) void HAL_ADC_MspInit(ADC_HandleTypeDef*) {}
__attribute__((weak)) void HAL_TIM_Base_MspInit(TIM_HandleTypeDef*) {}
__attribute__((weak)) void HAL_TIM_PWM_MspInit(TIM_HandleTypeDef*) {}
__attribute__((weak)) void HAL_ADC_ConvCpltCallback(ADC_HandleTypeDef*) {}
__attribute__((weak)) void HAL_ADC_ConvHalfCpltCallback(ADC_HandleTypeDef*) {}
__attribute__((weak)) void HAL_ADC_ErrorCallback(ADC_HandleTypeDef*) {}
__attribute__((weak)) void HAL_GPIO_EXTI_Falling_Callback(uint16_t) {}
__attribute__((weak)) void HAL_GPIO_EXTI_Rising_Callback(uint16_t) {}
__attribute__((weak)) void HAL_TIM_PWM_PulseFinishedCallback(TIM_HandleTypeDef*) {}
