// The exception model the engine lacks (ARMv6-M B1.5): entry with stacking,
// tail-chaining, and return through EXC_RETURN, with their cycle overhead
// and the reports to the exception and cost observers.
#include <unicorn/unicorn.h>

#include <cstring>

#include "cortex_m0.h"
#include "power_flash.h"
#include "register_block.h"
#include "system_control.h"

namespace sim {

namespace {

// Cycle figures of the exception model. Entry is the core's 15-cycle latency;
// return and tail-chain are taken as the same (no separate figure exists).
// Each adds the flash wait states of fetching the first instruction.
constexpr uint64_t kEntryCycles = 15;
constexpr uint64_t kReturnCycles = 15;
constexpr uint64_t kTailChainCycles = 15;

constexpr uint32_t kExcReturnHandler = 0xFFFF'FFF1u;  // back to Handler mode, main stack
constexpr uint32_t kExcReturnThread = 0xFFFF'FFF9u;   // back to Thread mode, main stack
constexpr uint32_t kExcReturnThreadPsp = 0xFFFF'FFFDu;
constexpr uint32_t kXpsrAlignBit = 1u << 9;
constexpr uint32_t kXpsrThumb = 1u << 24;
constexpr uint32_t kFrameBytes = 32;

// Whether the 8-word frame at `sp` lies in RAM (computed in 64 bits: a frame
// near the top of the address space must not wrap into RAM).
bool frame_in_ram(uint32_t sp) {
    return (sp & 3u) == 0 && sp >= kRamBase && uint64_t{sp} + kFrameBytes <= uint64_t{kRamBase} + kRamSize;
}

}  // namespace

void CortexM0::enter_exception(int e) {
    // Push R0-R3, R12, LR, the return address and xPSR on the current
    // stack, the frame 8-byte aligned; if SP had to drop by 4 for that, bit
    // 9 of the stacked xPSR says so (B1.5.6).
    if (current_exception() == 0 && (register_value(UC_ARM_REG_CONTROL) & 2u)) {
        chip_->fault("exception entry from Thread mode on the process stack (PSP) is not modelled");
        return;
    }
    uint32_t sp = register_value(UC_ARM_REG_SP);
    uint32_t xpsr = register_value(UC_ARM_REG_XPSR);
    if (sp & 4u) {
        sp -= 4;
        xpsr |= kXpsrAlignBit;
    } else {
        xpsr &= ~kXpsrAlignBit;
    }
    sp -= kFrameBytes;  // may wrap below 0: the check below is made in 64 bits
    if (!frame_in_ram(sp)) {
        // A fault while stacking escalates to HardFault; stacking for
        // HardFault or NMI itself locks the core up (B1.5.15).
        const bool lockup = e == exc::kHardFault || e == exc::kNmi;
        chip_->fault("exception " + std::to_string(e) + ": stack frame at " + hex32(sp) + " lies outside RAM (" +
                     (lockup ? "a lock-up" : "a HardFault") + " on the chip)");
        return;
    }
    const std::string overflow = stack_.note(sp);
    if (!overflow.empty()) {
        chip_->fault(overflow + where());
        return;
    }
    const uint32_t return_address = next_pc_ & ~1u;
    const uint32_t frame[8] = {register_value(UC_ARM_REG_R0),  register_value(UC_ARM_REG_R1), register_value(UC_ARM_REG_R2),
                               register_value(UC_ARM_REG_R3),  register_value(UC_ARM_REG_R12), register_value(UC_ARM_REG_LR),
                               return_address, xpsr};
    std::memcpy(&chip_->ram()[sp - kRamBase], frame, sizeof frame);
    set_reg(UC_ARM_REG_SP, sp);

    // EXC_RETURN in LR says where the handler returns to (B1.5.8).
    const uint32_t exc_return = current_exception() != 0 ? kExcReturnHandler : kExcReturnThread;
    take_exception(e, exc_return, return_address, false, kEntryCycles + chip_->flash_interface().latency());
}

void CortexM0::take_exception(int e, uint32_t exc_return, uint32_t return_address, bool tail_chained, uint64_t overhead) {
    uint32_t vector = 0;
    if (!chip_->bus_read(chip_->scb().vtor() + 4u * static_cast<uint32_t>(e), 4, vector) || !(vector & 1u)) {
        chip_->fault("exception " + std::to_string(e) + ": vector " + hex32(vector) + " is not Thumb code (a lock-up on the chip)");
        return;
    }
    set_reg(UC_ARM_REG_IPSR, static_cast<uint32_t>(e));
    set_reg(UC_ARM_REG_LR, exc_return);
    next_pc_ = vector & ~1u;

    ExceptionState& ex = chip_->exceptions();
    ex.activate(e);
    active_.push_back({e, return_address});
    ex.current_exception = e;
    add_cycles(overhead);
    fetch_.jumped();
    const ExceptionEvent entered{e, return_address, chip_->now(), cycles_, tail_chained};
    for (ExceptionObserver* o : exception_observers_) o->exception_entered(entered);
    report_cost(next_pc_, 0, 0, overhead);
}

void CortexM0::exception_return(uint32_t exc_return) {
    // Only EXC_RETURN values naming a mode and stack consistent with the
    // active exceptions are legal (B1.5.8).
    if (active_.empty()) {
        chip_->fault("EXC_RETURN " + hex32(exc_return) + " loaded into PC in Thread mode");
        return;
    }
    const bool to_handler = exc_return == kExcReturnHandler;
    const bool to_thread = exc_return == kExcReturnThread;
    if (exc_return == kExcReturnThreadPsp) {
        chip_->fault("EXC_RETURN to the process stack (PSP) is not modelled");
        return;
    }
    if ((!to_handler && !to_thread) || (to_handler && active_.size() < 2) || (to_thread && active_.size() != 1)) {
        chip_->fault("illegal EXC_RETURN " + hex32(exc_return) + " from the handler of exception " +
                     std::to_string(active_.back().exception) + " (a HardFault on the chip)");
        return;
    }
    const Active returning = active_.back();
    active_.pop_back();
    ExceptionState& ex = chip_->exceptions();
    ex.deactivate(returning.exception);  // a level line still asserted pends again here
    const int back_to = current_exception();
    ex.current_exception = back_to;

    // Tail-chaining: if a pending exception would preempt the context being
    // returned to, it is entered at once on the same stack frame, with the
    // same EXC_RETURN, without unstacking and stacking again. The choice is
    // made on the state before the events due in the last cycles of the
    // returning block run (time then moves to its end).
    const int next = stepping_ ? 0 : ex.preempting(primask());  // a step holds exceptions off
    const uint32_t returning_block = current_ != nullptr ? current_->address : returning.return_address;
    const uint32_t returning_size = current_ != nullptr ? current_->size : 0;
    retire_block();
    const ExceptionEvent returned{returning.exception, returning.return_address, chip_->now(), cycles_, false};
    if (next != 0) {
        for (ExceptionObserver* o : exception_observers_) o->exception_returned(returned);
        take_exception(next, exc_return, returning.return_address, true, kTailChainCycles + chip_->flash_interface().latency());
        return;
    }

    // Unstack: the frame sits at SP; the stacked xPSR's bit 9 undoes the pad.
    uint32_t sp = register_value(UC_ARM_REG_SP);
    if (!frame_in_ram(sp)) {
        chip_->fault("exception return: stack frame at " + hex32(sp) + " lies outside RAM (a HardFault on the chip)");
        return;
    }
    uint32_t frame[8];
    std::memcpy(frame, &chip_->ram()[sp - kRamBase], sizeof frame);
    const uint32_t xpsr = frame[7];
    if (!(xpsr & kXpsrThumb)) {
        chip_->fault("exception return to a context with the Thumb bit clear (a HardFault on the chip)");
        return;
    }
    if (static_cast<int>(xpsr & 0x1FFu) != back_to) {
        chip_->fault("exception return: the stacked IPSR (" + std::to_string(xpsr & 0x1FFu) +
                     ") does not match the context returned to (" + std::to_string(back_to) + ")");
        return;
    }
    sp += kFrameBytes + ((xpsr & kXpsrAlignBit) ? 4u : 0u);
    static constexpr int kFrameRegs[6] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R12, UC_ARM_REG_LR};
    for (int i = 0; i < 6; ++i) set_reg(kFrameRegs[i], frame[i]);
    set_reg(UC_ARM_REG_SP, sp);
    set_reg(UC_ARM_REG_XPSR, xpsr & ~kXpsrAlignBit);
    set_reg(UC_ARM_REG_IPSR, xpsr & 0x1FFu);
    next_pc_ = frame[6] & ~1u;
    const uint64_t overhead = kReturnCycles + chip_->flash_interface().latency();
    add_cycles(overhead);
    fetch_.jumped();
    report_cost(returning_block, returning_size, 0, overhead);
    for (ExceptionObserver* o : exception_observers_) o->exception_returned(returned);
}

}  // namespace sim
