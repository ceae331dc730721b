#include "chip.h"

#include <cstdio>
#include <cstring>

#include "adc.h"
#include "dma.h"
#include "exti.h"
#include "gpio.h"
#include "power_flash.h"
#include "rcc.h"
#include "system_control.h"
#include "tim2.h"

namespace sim {

Chip::Chip() {
    flash_.fill(0xFF);  // erased flash
    rcc_ = std::make_unique<Rcc>(*this);
    pwr_ = std::make_unique<Pwr>(*this);
    flash_if_ = std::make_unique<FlashInterface>(*this);
    syscfg_ = std::make_unique<Syscfg>(*this);
    gpioa_ = std::make_unique<Gpio>(*this, 'A');
    gpiob_ = std::make_unique<Gpio>(*this, 'B');
    gpioc_ = std::make_unique<Gpio>(*this, 'C');
    exti_ = std::make_unique<Exti>(*this);
    adc_ = std::make_unique<Adc>(*this);
    dma_ = std::make_unique<Dma>(*this);
    dmamux_ = std::make_unique<Dmamux>(*this);
    tim2_ = std::make_unique<Tim2>(*this);
    systick_ = std::make_unique<SysTick>(*this);
    nvic_ = std::make_unique<Nvic>(*this);
    scb_ = std::make_unique<Scb>(*this);
    peripherals_ = {rcc_.get(),  pwr_.get(),    flash_if_.get(), syscfg_.get(), gpioa_.get(),   gpiob_.get(),
                    gpioc_.get(), exti_.get(),  adc_.get(),      dma_.get(),    dmamux_.get(),  tim2_.get(),
                    systick_.get(), nvic_.get(), scb_.get()};
}

Chip::~Chip() = default;

Gpio& Chip::gpio(char port) {
    switch (port) {
    case 'A': return *gpioa_;
    case 'B': return *gpiob_;
    default: return *gpioc_;
    }
}

Peripheral* Chip::peripheral_at(uint32_t address) {
    for (Peripheral* p : peripherals_)
        if (p->contains(address)) return p;
    return nullptr;
}

bool Chip::bus_read(uint32_t address, unsigned size, uint32_t& value) {
    current_access_address = address;
    if (address >= kRamBase && address - kRamBase + size <= kRamSize) {
        value = 0;
        std::memcpy(&value, &ram_[address - kRamBase], size);
        return true;
    }
    uint32_t flash_offset = address >= kFlashBase ? address - kFlashBase : address;  // boot alias at 0
    if ((address >= kFlashBase || address < kFlashSize) && flash_offset + size <= kFlashSize) {
        value = 0;
        std::memcpy(&value, &flash_[flash_offset], size);
        return true;
    }
    if (Peripheral* p = peripheral_at(address)) {
        value = p->read(address - p->base(), size);
        return true;
    }
    return false;
}

bool Chip::bus_write(uint32_t address, unsigned size, uint32_t value) {
    current_access_address = address;
    if (address >= kRamBase && address - kRamBase + size <= kRamSize) {
        std::memcpy(&ram_[address - kRamBase], &value, size);
        return true;
    }
    if (Peripheral* p = peripheral_at(address)) {
        p->write(address - p->base(), size, value);
        notify_register_write(address, value);
        return true;
    }
    return false;
}

uint32_t Chip::read32(uint32_t address) {
    uint32_t v = 0;
    if (!bus_read(address, 4, v)) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "read of unmapped address 0x%08X", address);
        fault(buf);
    }
    return v;
}

void Chip::write32(uint32_t address, uint32_t value) {
    if (!bus_write(address, 4, value)) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "write to unmapped address 0x%08X", address);
        fault(buf);
    }
}

void Chip::advance_to(Picos t) {
    // Each event runs with the clock at its own time, so that what it
    // schedules and reports is exact even when it is handled late.
    while (events_.next_time() <= t && !faulted()) {
        Picos when = events_.next_time();
        if (when > now_) now_ = when;
        events_.run_due(when);
    }
    if (t > now_) now_ = t;
}

void Chip::set_clocks(const ClockTree& tree) {
    const bool same = tree.sysclk == clocks_.sysclk && tree.hclk == clocks_.hclk && tree.pclk == clocks_.pclk &&
                      tree.timpclk == clocks_.timpclk && tree.pllp == clocks_.pllp && tree.pllq == clocks_.pllq;
    if (same) return;
    clocks_ = tree;
    for (auto& listener : clock_listeners_) listener();
}

void Chip::fault(const std::string& message) {
    if (!fault_.empty()) return;
    fault_ = message;
    if (describe_access && in_cpu_access) fault_ += describe_access(current_access_address);
}

void Chip::notify_pin(Pin pin, bool level, Picos when) {
    for (PinObserver* o : observers_) o->pin_changed(pin, level, when);
}

void Chip::report_register_write(uint32_t address, uint32_t value) {
    const RegisterWrite write{address, value, now_, exceptions_.current_exception};
    for (const auto& [watched, observer] : register_observers_)
        if (watched == address) observer->register_written(write);
}

void Chip::drive_input(Pin pin, bool level, Picos when) {
    if (pin.port < 'A' || pin.port > 'C' || pin.number < 0 || pin.number > 15) {
        fault("drive_input: no pin P" + std::string(1, pin.port) + std::to_string(pin.number) + " on this chip model");
        return;
    }
    if (when < now_) when = now_;
    events_.schedule(when, [this, pin, level](Picos t) { gpio(pin.port).set_external(pin.number, level, t); });
}

void Chip::set_board_pull(Pin pin, bool up) {
    if (pin.port < 'A' || pin.port > 'C' || pin.number < 0 || pin.number > 15) {
        fault("set_board_pull: no pin P" + std::string(1, pin.port) + std::to_string(pin.number) + " on this chip model");
        return;
    }
    gpio(pin.port).set_board_pull_up(pin.number, up, now_);
}

void Chip::set_analog_input(int channel, AnalogInput source) {
    if (channel < 0 || channel >= static_cast<int>(analog_.size())) return;
    analog_[static_cast<size_t>(channel)] = std::move(source);
}

double Chip::analog_volts(int channel, Picos when) const {
    if (channel < 0 || channel >= static_cast<int>(analog_.size())) return 0.0;
    const AnalogInput& source = analog_[static_cast<size_t>(channel)];
    return source ? source(when) : 0.0;
}

bool Chip::dma_request(int request_id) {
    if (!rcc_->ahb_enabled(0)) return false;  // an unclocked DMA serves nothing
    const int channel = dmamux_->channel_for(request_id);
    if (channel == 0) return false;
    return dma_->request(channel);
}

}  // namespace sim
