// Pending, enabled, active and priority state of every exception of the
// Cortex-M0+ (ARMv6-M): the NVIC's part of the core. The CPU side (stacking,
// EXC_RETURN) lives with the CPU; this file holds the selection rules.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

namespace sim {

namespace exc {
inline constexpr int kReset = 1;
inline constexpr int kNmi = 2;
inline constexpr int kHardFault = 3;
inline constexpr int kSvCall = 11;
inline constexpr int kPendSv = 14;
inline constexpr int kSysTick = 15;
inline constexpr int kFirstIrq = 16;
inline constexpr int kCount = 48;  // 16 system exceptions + 32 interrupt lines
inline constexpr int irq(int n) { return kFirstIrq + n; }
}  // namespace exc

// Priority with no exception active: below every configurable level.
inline constexpr int kThreadPriority = 256;

class ExceptionState {
public:
    ExceptionState() { reset(); }
    void reset();

    // Interrupt request line n (0..31) of a peripheral. STM32 peripheral lines
    // are level requests: a rising line sets pending; a line still high when
    // its handler returns pends it again (ARMv6-M B3.4.1 level-sensitive
    // interrupt behaviour).
    void set_irq_line(int n, bool level);
    bool irq_line(int n) const { return (lines_ >> n) & 1u; }

    void set_pending(int exception);
    void clear_pending(int exception);
    bool pending(int exception) const { return (pending_ >> exception) & 1u; }

    void set_enabled(int n, bool on);  // IRQ n
    bool enabled(int exception) const;
    uint32_t irq_enabled_mask() const { return enabled_; }
    uint32_t irq_pending_mask() const { return static_cast<uint32_t>(pending_ >> exc::kFirstIrq); }

    // Priority byte as software wrote it; only bits [7:6] exist (four levels).
    void set_priority(int exception, uint8_t value);
    uint8_t priority_byte(int exception) const { return priority_[static_cast<size_t>(exception)]; }
    // Effective priority: Reset -3, NMI -2, HardFault -1, others 0..192.
    int priority(int exception) const;

    // The pending, enabled exception to take next: the most urgent priority,
    // and among equal priorities the lowest exception number (ARMv6-M B1.5.4).
    // 0 when none is pending.
    int highest_pending() const;

    // Execution priority: the most urgent priority among the active
    // exceptions; PRIMASK = 1 raises it to 0 (B1.5.4), so only NMI and
    // HardFault can then preempt.
    int execution_priority(bool primask) const;

    // A pending exception preempts only if its priority is strictly more
    // urgent than the execution priority: equal priority never preempts.
    int preempting(bool primask) const {
        int e = highest_pending();
        return e != 0 && priority(e) < execution_priority(primask) ? e : 0;
    }

    // Entry: the exception becomes active and its pending bit clears.
    void activate(int exception);
    // Return: no longer active; a level line still high pends it again.
    void deactivate(int exception);
    bool active(int exception) const { return (active_ >> exception) & 1u; }
    bool any_active() const { return active_ != 0; }

    // The exception the CPU is executing (IPSR), kept by the CPU.
    int current_exception = 0;

    // Called whenever something changes that may make an exception takeable.
    std::function<void()> on_change;

private:
    void changed() {
        if (on_change) on_change();
    }
    uint64_t pending_ = 0;
    uint64_t active_ = 0;
    uint32_t enabled_ = 0;
    uint32_t lines_ = 0;
    std::array<uint8_t, exc::kCount> priority_{};
};

}  // namespace sim
