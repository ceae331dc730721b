// The Cortex-M0+ system peripherals: SysTick, the NVIC registers and the
// system control block. They sit in the private peripheral space and present
// the exception state (exceptions.h) to software.
#pragma once

#include "event_queue.h"
#include "register_block.h"

namespace sim {

// The 24-bit down-counter behind the 1 ms tick. The counter value is
// computed from the time since the last reload rather than ticked.
class SysTick : public Peripheral {
public:
    static constexpr uint32_t kBase = 0xE000'E010u;
    enum Offset : uint32_t { CSR = 0x0, RVR = 0x4, CVR = 0x8, CALIB = 0xC };
    explicit SysTick(Chip& chip);

protected:
    uint32_t on_read(const RegisterInfo& info, uint32_t stored) override;
    void on_write(const RegisterInfo& info, uint32_t old_value, uint32_t written) override;
    void on_reset() override;

private:
    Picos chip_now() const;
    Picos tick() const;
    bool running() const { return peek(CSR) & 1u; }
    uint32_t value_at(Picos t) const;
    void rebase(Picos t);  // new base at the last counter edge at or before t
    void schedule();
    void on_zero(Picos when);

    Timer zero_;
    Picos base_time_ = 0;
    uint32_t base_value_ = 0;
    Picos tick_ = 0;
};

class Nvic : public Peripheral {
public:
    static constexpr uint32_t kBase = 0xE000'E100u;
    enum Offset : uint32_t { ISER = 0x000, ICER = 0x080, ISPR = 0x100, ICPR = 0x180, IPR0 = 0x300 };
    explicit Nvic(Chip& chip);

protected:
    uint32_t on_read(const RegisterInfo& info, uint32_t stored) override;
    void on_write(const RegisterInfo& info, uint32_t old_value, uint32_t written) override;
};

class Scb : public Peripheral {
public:
    static constexpr uint32_t kBase = 0xE000'ED00u;
    enum Offset : uint32_t { CPUID = 0x00, ICSR = 0x04, VTOR = 0x08, AIRCR = 0x0C, SCR = 0x10, CCR = 0x14, SHPR2 = 0x1C, SHPR3 = 0x20 };
    explicit Scb(Chip& chip);

    uint32_t vtor() const { return peek(VTOR); }

protected:
    uint32_t on_read(const RegisterInfo& info, uint32_t stored) override;
    void on_write(const RegisterInfo& info, uint32_t old_value, uint32_t written) override;
};

}  // namespace sim
