/*
 * Tracks pending, active, enabled and line state as bit masks, the first two by exception number,
 * the others by IRQ number. A newly pending exception, a newly enabled interrupt, a priority write
 * and a return each call on_change. The choice itself is made only when asked, by highest_pending
 * and execution_priority.
 */
#include "exceptions.h"

namespace sim {

void ExceptionState::reset() {
    pending_ = 0;
    active_ = 0;
    enabled_ = 0;
    lines_ = 0;
    priority_.fill(0);
}

void ExceptionState::set_irq_line(int n, bool level) {
    uint32_t bit = 1u << n;
    bool was = (lines_ & bit) != 0;
    if (level) lines_ |= bit; else lines_ &= ~bit;
    // Only a rising line pends: a repeated high level changes nothing, and a falling one leaves
    // the pending bit set.
    if (level && !was) set_pending(exc::irq(n));
}

void ExceptionState::set_pending(int exception) {
    uint64_t bit = uint64_t{1} << exception;
    if (pending_ & bit) return;
    pending_ |= bit;
    changed();
}

void ExceptionState::clear_pending(int exception) {
    pending_ &= ~(uint64_t{1} << exception);
    // Clearing the pending state of a level line that is still asserted and
    // not active leaves it pending again at once.
    if (exception >= exc::kFirstIrq && irq_line(exception - exc::kFirstIrq) && !active(exception))
        pending_ |= uint64_t{1} << exception;
}

void ExceptionState::set_enabled(int n, bool on) {
    uint32_t bit = 1u << n;
    bool was = (enabled_ & bit) != 0;
    if (on) enabled_ |= bit; else enabled_ &= ~bit;
    if (on && !was) changed();
}

bool ExceptionState::enabled(int exception) const {
    if (exception < exc::kFirstIrq) return true;  // system exceptions have no enable bit on ARMv6-M
    return (enabled_ >> (exception - exc::kFirstIrq)) & 1u;
}

void ExceptionState::set_priority(int exception, uint8_t value) {
    // A write of 0xFF is kept as 0xC0, priority 192.
    priority_[static_cast<size_t>(exception)] = value & 0xC0u;  // two implemented bits
    changed();
}

int ExceptionState::priority(int exception) const {
    switch (exception) {
    case exc::kReset: return -3;
    case exc::kNmi: return -2;
    case exc::kHardFault: return -1;
    default: return priority_[static_cast<size_t>(exception)];
    }
}

int ExceptionState::highest_pending() const {
    // An active exception is not taken again until it returns, even if it is pending once more.
    uint64_t candidates = pending_ & ~active_;
    int best = 0;
    int best_priority = 1 << 30;
    while (candidates != 0) {
        int e = __builtin_ctzll(candidates);
        // Clears the lowest set bit, so exceptions are visited in ascending number.
        candidates &= candidates - 1;
        if (!enabled(e)) continue;
        int p = priority(e);
        if (p < best_priority) {  // strict: the lower number wins a tie
            best = e;
            best_priority = p;
        }
    }
    return best;
}

int ExceptionState::execution_priority(bool primask) const {
    int p = kThreadPriority;
    uint64_t a = active_;
    while (a != 0) {
        int e = __builtin_ctzll(a);
        a &= a - 1;
        if (priority(e) < p) p = priority(e);
    }
    // PRIMASK never lowers the urgency: with HardFault active p is -1 and stays so.
    if (primask && p > 0) p = 0;
    return p;
}

void ExceptionState::activate(int exception) {
    pending_ &= ~(uint64_t{1} << exception);
    active_ |= uint64_t{1} << exception;
}

void ExceptionState::deactivate(int exception) {
    active_ &= ~(uint64_t{1} << exception);
    if (exception >= exc::kFirstIrq && irq_line(exception - exc::kFirstIrq)) pending_ |= uint64_t{1} << exception;
    // Called even when nothing was pended again: the execution priority may have dropped, which
    // lets a waiting exception in.
    changed();
}

}  // namespace sim
