// The exception model of ARMv6-M (B1.5): entry with stacking on the main or
// the process stack, tail-chaining, return through EXC_RETURN, SVC, the
// special registers, and the text of the core's faults. Each entry, return
// and tail-chain costs 15 cycles plus the wait states of its first fetch.
#include <cstdio>
#include <cstring>

#include "m0_core.h"
#include "power_flash.h"
#include "register_block.h"
#include "system_control.h"

namespace sim {

namespace {

constexpr uint64_t kEntryCycles = 15;
constexpr uint64_t kReturnCycles = 15;
constexpr uint64_t kTailChainCycles = 15;

constexpr uint32_t kExcReturnHandler = 0xFFFF'FFF1u;    // back to Handler mode, main stack
constexpr uint32_t kExcReturnThread = 0xFFFF'FFF9u;     // back to Thread mode, main stack
constexpr uint32_t kExcReturnThreadPsp = 0xFFFF'FFFDu;  // back to Thread mode, process stack
constexpr uint32_t kXpsrAlignBit = 1u << 9;
constexpr uint32_t kXpsrThumb = 1u << 24;
constexpr uint32_t kFrameBytes = 32;

// Whether the 8-word frame at `sp` lies in RAM (computed in 64 bits: a frame
// near the top of the address space must not wrap into RAM).
bool frame_in_ram(uint32_t sp) {
    return (sp & 3u) == 0 && sp >= kRamBase && uint64_t{sp} + kFrameBytes <= uint64_t{kRamBase} + kRamSize;
}

}  // namespace

bool M0Core::fault(const std::string& message) {
    chip_->fault(message);
    return false;
}

std::string M0Core::at_instruction(const m0::Op& op) const { return " at " + hex32(op.pc); }

std::string M0Core::encoding_of(const m0::Op& op) const {
    uint16_t hw[2] = {};
    const auto bytes = chip_->copy_memory(op.pc < kFlashSize ? op.pc + kFlashBase : op.pc, op.size);
    std::memcpy(hw, bytes.data(), bytes.size());
    char text[24];
    if (op.size == 4) std::snprintf(text, sizeof text, "0x%04X 0x%04X", hw[0], hw[1]);
    else std::snprintf(text, sizeof text, "0x%04X", hw[0]);
    return text;
}

void M0Core::exceptions_may_change() {
    check_exceptions_ = true;
    stop_cycle_ = 0;
}

// ------------------------------------------------------------------ entry

bool M0Core::enter_exception(int e, uint32_t return_address, bool synchronous) {
    // Push R0-R3, R12, LR, the return address and xPSR on the stack in use,
    // the frame 8-byte aligned; if SP had to drop by 4 for that, bit 9 of
    // the stacked xPSR says so (B1.5.6).
    if (!cost_observers_.empty()) end_run(pc());
    if (tracer_ != nullptr) {
        tracer_->block_end(state(), trace_instructions_, synchronous ? CoreTracer::End::Exception : CoreTracer::End::Flow);
        trace_instructions_ = 0;
    }
    uint32_t sp = r_[13];
    uint32_t frame_xpsr = xpsr();
    if (sp & 4u) {
        sp -= 4;
        frame_xpsr |= kXpsrAlignBit;
    }
    sp -= kFrameBytes;  // may wrap below 0: the check below is made in 64 bits
    if (!frame_in_ram(sp)) {
        // A fault while stacking escalates to HardFault; stacking for
        // HardFault or NMI itself locks the core up (B1.5.15).
        const bool lockup = e == exc::kHardFault || e == exc::kNmi;
        return fault("exception " + std::to_string(e) + ": stack frame at " + hex32(sp) + " lies outside RAM (" +
                     (lockup ? "a lock-up" : "a HardFault") + " on the chip)");
    }
    if (!note_sp(sp)) return false;
    const uint32_t frame[8] = {r_[0], r_[1], r_[2], r_[3], r_[12], r_[14], return_address & ~1u, frame_xpsr};
    std::memcpy(ram_ + (sp - kRamBase), frame, sizeof frame);
    if (ram_lines_[(sp - kRamBase) >> 5] || ram_lines_[(sp - kRamBase + kFrameBytes - 1) >> 5]) drop_ram_code(sp - kRamBase, kFrameBytes);
    r_[13] = sp;

    // EXC_RETURN in LR says where the handler returns to (B1.5.8).
    const uint32_t exc_return = ipsr_ != 0 ? kExcReturnHandler : sp_is_psp_ ? kExcReturnThreadPsp : kExcReturnThread;
    use_stack(false);  // the handler runs on the main stack
    control_ &= ~2u;
    take_exception(e, exc_return, return_address & ~1u, false, kEntryCycles + chip_->flash_interface().latency(), pc());
    return !chip_->faulted();
}

void M0Core::take_exception(int e, uint32_t exc_return, uint32_t return_address, bool tail_chained, uint64_t overhead,
                            uint32_t end) {
    uint32_t vector = 0;
    if (!chip_->bus_read(chip_->scb().vtor() + 4u * static_cast<uint32_t>(e), 4, vector) || !(vector & 1u)) {
        fault("exception " + std::to_string(e) + ": vector " + hex32(vector) + " is not Thumb code (a lock-up on the chip)");
        return;
    }
    ipsr_ = static_cast<uint32_t>(e);
    r_[14] = exc_return;
    const uint32_t handler = vector & ~1u;
    ExceptionState& ex = chip_->exceptions();
    ex.activate(e);
    active_.push_back({e, return_address});
    ex.current_exception = e;
    add_cycles(overhead);
    ip_ = code_at(handler);
    const ExceptionEvent entered{e, return_address, chip_->now(), cycles_, tail_chained};
    for (ExceptionObserver* o : exception_observers_) o->exception_entered(entered);
    report_cost(handler, 0, 0, overhead);
    report_start_ = handler;
    // The handler's first fetch, with the buffers the interrupted run left.
    first_fetch_after_exception(end, handler);
}

void M0Core::first_fetch_after_exception(uint32_t end, uint32_t target) {
    const uint64_t wait = jump_wait(end, target, false);
    if (!cost_observers_.empty()) {
        run_instructions_ = 0;
        run_cycles_start_ = cycles_;
    }
    add_cycles(wait);
    event_ = true;
    exceptions_may_change();
    if (tracer_ != nullptr) tracer_->state_set(state(), chip_->ram());
}

bool M0Core::supervisor_call(const m0::Op& op) {
    // SVC is taken at once if it can preempt; otherwise it escalates to HardFault.
    ExceptionState& ex = chip_->exceptions();
    if (ex.priority(exc::kSvCall) >= ex.execution_priority(primask_ & 1u))
        return fault("SVC #" + std::to_string(op.imm) + " where the SVCall exception cannot preempt (a HardFault on the chip)" +
                     at_instruction(op));
    return enter_exception(exc::kSvCall, op.pc + 2, true);
}

// ------------------------------------------------------------------ return

bool M0Core::exception_return(uint32_t exc_return, uint32_t end) {
    // Only EXC_RETURN values naming a mode and stack consistent with the
    // active exceptions are legal (B1.5.8).
    const bool to_handler = exc_return == kExcReturnHandler;
    const bool to_thread = exc_return == kExcReturnThread || exc_return == kExcReturnThreadPsp;
    if (active_.empty() || (!to_handler && !to_thread) || (to_handler && active_.size() < 2) || (to_thread && active_.size() != 1))
        return fault("illegal EXC_RETURN " + hex32(exc_return) + " from the handler of exception " + std::to_string(ipsr_) +
                     " (a HardFault on the chip)");
    const Active returning = active_.back();
    active_.pop_back();
    ExceptionState& ex = chip_->exceptions();
    ex.deactivate(returning.exception);  // a level line still asserted pends again here
    const int back_to = active_.empty() ? 0 : active_.back().exception;
    ex.current_exception = back_to;

    // Tail-chaining: a pending exception that would preempt the context
    // being returned to is entered at once on the same stack frame, with the
    // same EXC_RETURN, without unstacking and stacking again. The events due
    // by the end of the returning instruction run first.
    sync_clock();
    const uint32_t returning_run = report_start_;
    const ExceptionEvent returned{returning.exception, returning.return_address, chip_->now(), cycles_, false};
    const int next = stepping_ ? 0 : ex.preempting(primask_ & 1u);  // a step holds exceptions off
    if (next != 0) {
        for (ExceptionObserver* o : exception_observers_) o->exception_returned(returned);
        ipsr_ = static_cast<uint32_t>(back_to);
        take_exception(next, exc_return, returning.return_address, true, kTailChainCycles + chip_->flash_interface().latency(), end);
        return !chip_->faulted();
    }

    // Unstack: the frame sits at the SP of the stack returned to; the stacked
    // xPSR's bit 9 undoes the pad.
    const bool psp = exc_return == kExcReturnThreadPsp;
    uint32_t sp = psp ? other_sp_ : r_[13];
    if (!frame_in_ram(sp))
        return fault("exception return: stack frame at " + hex32(sp) + " lies outside RAM (a HardFault on the chip)");
    uint32_t frame[8];
    std::memcpy(frame, ram_ + (sp - kRamBase), sizeof frame);
    const uint32_t frame_xpsr = frame[7];
    if (!(frame_xpsr & kXpsrThumb)) return fault("exception return to a context with the Thumb bit clear (a HardFault on the chip)");
    if (static_cast<int>(frame_xpsr & 0x3Fu) != back_to)
        return fault("exception return: the stacked IPSR (" + std::to_string(frame_xpsr & 0x1FFu) +
                     ") does not match the context returned to (" + std::to_string(back_to) + ")");
    sp += kFrameBytes + ((frame_xpsr & kXpsrAlignBit) ? 4u : 0u);
    r_[0] = frame[0];
    r_[1] = frame[1];
    r_[2] = frame[2];
    r_[3] = frame[3];
    r_[12] = frame[4];
    r_[14] = frame[5];
    set_flags(frame_xpsr);
    ipsr_ = frame_xpsr & 0x3Fu;
    if (psp) {
        other_sp_ = sp;
        control_ |= 2u;
        use_stack(true);
    } else {
        r_[13] = sp;
    }
    const uint64_t overhead = kReturnCycles + chip_->flash_interface().latency();
    add_cycles(overhead);
    const uint32_t target = frame[6] & ~1u;
    ip_ = code_at(target);
    report_cost(returning_run, end - returning_run, 0, overhead);
    report_start_ = target;
    for (ExceptionObserver* o : exception_observers_) o->exception_returned(returned);
    first_fetch_after_exception(end, target);
    return true;
}

// ------------------------------------------------------------------ special registers

bool M0Core::privileged() const { return ipsr_ != 0 || !(control_ & 1u); }

uint32_t M0Core::read_special(uint32_t sysm) const {
    switch (sysm) {
    case 0: case 1: case 2: case 3: case 5: case 6: case 7: {
        uint32_t v = 0;
        if (sysm & 1u) v |= ipsr_;
        if (!(sysm & 4u)) v |= xpsr() & 0xF000'0000u;
        return v;
    }
    case 8: return privileged() ? (sp_is_psp_ ? other_sp_ : r_[13]) : 0;  // the stack pointers read 0 unprivileged
    case 9: return privileged() ? (sp_is_psp_ ? r_[13] : other_sp_) : 0;
    case 16: return primask_ & 1u;
    case 20: return control_ & 3u;
    default: return 0;
    }
}

bool M0Core::write_special(uint32_t sysm, uint32_t value) {
    switch (sysm) {
    case 0: case 1: case 2: case 3:  // APSR: the flags
        set_flags(value);
        return true;
    case 8:
    case 9: {
        if (!privileged()) return true;
        const bool current = (sysm == 9) == sp_is_psp_;
        (current ? r_[13] : other_sp_) = value & ~3u;
        return !current || note_sp(value & ~3u);
    }
    case 16:
        if (privileged()) {
            primask_ = value & 1u;
            exceptions_may_change();
        }
        return true;
    case 20:
        if (!privileged()) return true;
        // SPSEL can be changed in Thread mode only; nPRIV in either.
        control_ = (control_ & 2u) | (value & 1u);
        if (ipsr_ == 0) {
            control_ = (control_ & 1u) | (value & 2u);
            use_stack((control_ & 2u) != 0);
        }
        return true;
    default: return true;  // unpredictable: ignored
    }
}

}  // namespace sim
