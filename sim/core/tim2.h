// TIM2 as an up-counting, edge-aligned PWM timer on channel 2: prescaler and
// (with ARPE) auto-reload buffered to the update event, CCR2 buffered with
// OC2PE, update and compare flags, and the channel-2 output level in PWM
// mode 1 or 2 (or forced). Times of the next update and the next compare are
// computed, not ticked: the counter value is derived from the time since the
// last update.
#pragma once

#include <optional>

#include "event_queue.h"
#include "register_block.h"

namespace sim {

class Tim2 : public Peripheral {
public:
    static constexpr uint32_t kBase = 0x4000'0000u;
    enum Offset : uint32_t {
        CR1 = 0x00, CR2 = 0x04, SMCR = 0x08, DIER = 0x0C, SR = 0x10, EGR = 0x14, CCMR1 = 0x18, CCMR2 = 0x1C,
        CCER = 0x20, CNT = 0x24, PSC = 0x28, ARR = 0x2C, CCR1 = 0x34, CCR2 = 0x38, CCR3 = 0x3C, CCR4 = 0x40,
        DCR = 0x48, DMAR = 0x4C, OR1 = 0x50, AF1 = 0x60, TISEL = 0x68,
    };
    static constexpr int kIrq = 15;
    // TIM2_CH2 is alternate function 2 of PA1.
    static constexpr Pin kChannel2Pin{'A', 1};
    static constexpr unsigned kChannel2Af = 2;

    Tim2(Chip& chip, ClockGate gate);

    // The level channel 2 drives (after polarity), or nullopt while CC2E = 0.
    std::optional<bool> channel2_output() const;

protected:
    uint32_t on_read(const RegisterInfo& info, uint32_t stored) override;
    void on_write(const RegisterInfo& info, uint32_t old_value, uint32_t written) override;
    void on_reset() override;
    void update_interrupts() override;

private:
    Picos chip_now() const;
    bool running() const;
    Picos tick() const;
    uint32_t counter_at(Picos t) const;
    void rebase(Picos t, uint32_t count);  // the counter holds `count` from time t
    void schedule();
    void on_update(Picos when);
    void on_compare(Picos when);
    void update_event();  // preloads to active registers
    bool ref_at_count(uint32_t count) const;
    void set_ref(bool ref, Picos when);

    Timer update_;
    Timer compare_;
    Picos base_time_ = 0;
    uint32_t base_count_ = 0;
    uint32_t psc_ = 0, arr_ = 0xFFFF'FFFFu, ccr2_ = 0;  // active copies
    Picos tick_ = 0;
    bool ref_ = false;  // OC2REF
    int channel2_route_;  // handle in the chip's alternate-function table
};

}  // namespace sim
