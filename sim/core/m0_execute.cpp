// The interpreter: one handler per kind of decoded instruction, each adding
// its cycles and jumping straight to the next instruction's handler, with
// aligned RAM accesses and the single-cycle port's stores done inline. The
// next instruction and the cycle count live in locals (registers) and go
// back to the core's members around anything out of line.
//
// The checked form (a template parameter) also reports every access and
// every straight run, checks watchpoints and ends a step after one
// instruction; the plain form pays for none of that.
#include <bit>
#include <cstring>

#include "debug_registers.h"
#include "m0_core.h"
#include "register_block.h"
#include "system_control.h"

namespace sim {

using m0::Kind;
using m0::Op;

// Runs decoded Thumb instructions on the core's registers, RAM and bus until something stops the
// core, and says why with an Exit. Control enters at execute, which jumps through a table of label
// addresses; the handlers move data with read, write and transfer, set flags through the add and
// subtract helpers and change flow with jump. Aligned RAM accesses finish inline, and the others
// go to slower core calls after access_pc_ is set. The locals ip, cycles and retired stand in for
// ip_, cycles_ and instructions_, so they must be saved before a call that reads those members and
// reloaded after one that changes them.
static_assert(std::endian::native == std::endian::little, "RAM is copied to and from registers as host words");

namespace {
// The cast to int8_t makes bit 7 the sign, and widening copies it upwards: 0x80 becomes
// 0xFFFFFF80, 0x7F stays 0x7F.
constexpr uint32_t sign8(uint32_t v) { return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(v))); }
constexpr uint32_t sign16(uint32_t v) { return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(v))); }
// read already hands back bytes and halfwords with the upper bits clear, so this changes nothing;
// it fills the `extend` slot of M0_LOAD_OP for the unsigned and word loads.
constexpr uint32_t zero_extended(uint32_t v) { return v; }
// The bits a store of `size` bytes writes.
constexpr uint32_t lanes(unsigned size) { return size >= 4 ? 0xFFFF'FFFFu : (1u << (8 * size)) - 1; }
}  // namespace

// ------------------------------------------------------------------ data accesses

// A load of kSize bytes by the instruction at `pc` whose bus cycles are
// `cost` (the single-cycle port takes one); `cycles` is the count at the
// instruction's start and grows by the cost.
template <bool kChecked, unsigned kSize>
[[gnu::always_inline]] inline bool M0Core::read(uint32_t address, uint32_t& value, uint32_t pc, unsigned cost, uint64_t& cycles) {
    // Unsigned subtraction folds two range checks into one: an address below kRamBase wraps to a
    // huge offset and fails the `< kRamSize` test.
    const uint32_t offset = address - kRamBase;
    if (offset < kRamSize && (address & (kSize - 1)) == 0) [[likely]] {
        if constexpr (kSize == 4) {
            std::memcpy(&value, ram_ + offset, 4);
        } else if constexpr (kSize == 2) {
            uint16_t h;
            std::memcpy(&h, ram_ + offset, 2);
            value = h;
        } else {
            value = ram_[offset];
        }
        cycles += cost;
    } else {
        access_pc_ = pc;
        // The access falls one cycle after the instruction's start. On failure neither `cycles`
        // nor the caller's destination register has changed.
        if (!load(address, kSize, value, cycles + 1)) return false;
        // Addresses 0x50000000 to 0x5FFFFFFF cost one cycle whatever `cost` says, since their top
        // nibble is 5.
        cycles += (address >> 28) == 5 ? 1u : cost;  // the single-cycle port
    }
    // Reported after the access has succeeded, so the value passed on is the one really read.
    if constexpr (kChecked) checked_access(address, kSize, value, false);
    return true;
}

// Tries three routes in order: plain RAM, the quick port path for words, then the general store. A
// route that declines must leave no trace, because the next one performs the same store again from
// the start.
template <bool kChecked, unsigned kSize>
[[gnu::always_inline]] inline bool M0Core::write(uint32_t address, uint32_t value, uint32_t pc, unsigned cost, uint64_t& cycles) {
    const uint32_t offset = address - kRamBase;
    if (offset < kRamSize && (address & (kSize - 1)) == 0) [[likely]] {
        // Copies the low kSize bytes of `value`, which come first in memory on a little-endian
        // host.
        std::memcpy(ram_ + offset, &value, kSize);
        // ram_lines_ has one entry per 32 bytes, so offset 0x47 looks at entry 2. An aligned
        // access of up to four bytes cannot cross a line, so one look is enough. Without the drop,
        // code decoded from the old bytes would go on running.
        if (ram_lines_[offset >> 5]) [[unlikely]] drop_ram_code(offset, kSize);
        cycles += cost;
    } else if (kSize == 4 && (address >> 28) == 5 && port_store(address, value, cycles + 1)) {
        cycles += 1;
    } else {
        access_pc_ = pc;
        if (!store(address, kSize, value, cycles + 1)) return false;
        cycles += (address >> 28) == 5 ? 1u : cost;
    }
    if constexpr (kChecked) checked_access(address, kSize, value, true);
    return true;
}

// True means the store is finished. False means the latch is as it was, and write passes the same
// store on to the general path. The caller has already checked that the top nibble is 5, so the
// subtraction below cannot wrap.
[[gnu::always_inline]] inline bool M0Core::port_store(uint32_t address, uint32_t value, uint64_t at) {
    // BSRR, BRR or ODR of GPIOA..C, word-wide: the new latch is recorded for
    // the pins, and the register changes at once.
    const uint32_t offset = address - 0x5000'0000u;
    // Each port takes a block of 0x400 bytes: address 0x50000418 gives port 1 and register 0x18.
    // Blocks beyond the table are left to the general path.
    if (offset >= 0x400u * port_fast_.size()) return false;
    const uint32_t port = offset >> 10;
    PortFast& fast = port_fast_[port];
    // `fast` is a reference into port_fast_, so the second look at `ok` sees what
    // refresh_port_fast has just stored. With port_dirty_ clear, a refresh is not tried.
    if (!fast.ok) [[unlikely]] {
        if (!port_dirty_) return false;
        refresh_port_fast();
        if (!fast.ok) return false;
    }
    const uint16_t latch = static_cast<uint16_t>(*fast.latch);
    uint16_t next;
    const uint32_t reg = offset & 0x3FFu;
    if (reg == 0x18) {  // BSRR: set wins
        // The high half clears and the low half sets. With latch 0x000F and value 0x00030001, bits
        // 0 and 1 are cleared, then bit 0 is set again, giving 0x000D.
        next = static_cast<uint16_t>((latch & ~(value >> 16)) | (value & 0xFFFFu));
    } else if ((reg == 0x28 || reg == 0x14) && (value >> 16) == 0) {  // BRR, ODR (reserved bits: the model reports them)
        next = static_cast<uint16_t>(reg == 0x28 ? latch & ~value : value);
    } else {
        return false;
    }
    // Only pins that change matter here: next ^ latch has a 1 for each of them, and one that is
    // also armed sends the whole store the other way.
    if ((next ^ latch) & fast.armed) return false;  // an edge EXTI would see: at once, the slow way
    // Nothing moves on the pins, so the store is done without using up a record entry.
    if (next == latch) return true;
    // The record comes before the latch changes. If it is refused, the general path still finds
    // the old latch and can work out the same change itself.
    if (!chip_->record_port_write(port, next, time_at(at))) return false;  // the record is full
    *fast.latch = next;
    return true;
}

// Loads or stores the `n` registers of `list` (bit 14 the LR, bit 15 the
// PC) at ascending words from `address`, the accesses one cycle apart from
// `cycles` + 1 on; the caller counts the instruction's cycles.
template <bool kChecked>
bool M0Core::transfer(uint32_t address, uint32_t list, unsigned n, bool load_them, uint32_t pc, uint64_t cycles, uint32_t* loaded) {
    // Checking the first address is enough, as the later ones follow in steps of four. A
    // misaligned block moves no word at all.
    if ((address & 3u) != 0) {
        access_pc_ = pc;
        return unaligned(address, 4, !load_them);
    }
    const uint32_t offset = address - kRamBase;
    // Written as a subtraction so that it cannot overflow near the end of RAM. The whole block
    // must fit: three registers need 12 bytes left, and a block that runs over the end goes word
    // by word through the bus below.
    if (offset < kRamSize && kRamSize - offset >= 4 * n) [[likely]] {
        // `left &= left - 1` removes the lowest set bit, so registers go in ascending order to
        // ascending addresses. List 0x4011 puts R0 at the base, R4 at +4 and LR at +8.
        for (uint32_t left = list; left != 0; left &= left - 1, address += 4) {
            const unsigned r = static_cast<unsigned>(std::countr_zero(left));
            uint8_t* at = ram_ + (address - kRamBase);
            if (load_them) {
                // Loads go to the caller's buffer, not to r_, so a transfer that fails half-way
                // leaves the registers as they were.
                std::memcpy(&loaded[r], at, 4);
                if constexpr (kChecked) checked_access(address, 4, loaded[r], false);
            } else {
                std::memcpy(at, &r_[r], 4);
                if constexpr (kChecked) checked_access(address, 4, r_[r], true);
            }
        }
        // Looking at the first and last line covers the block: the longest list, eight low
        // registers and LR or PC, is 36 bytes, and from a word boundary that touches at most two
        // 32-byte lines. It runs after the loop, when the new bytes are in place.
        if (!load_them && (ram_lines_[offset >> 5] | ram_lines_[(offset + 4 * n - 1) >> 5])) drop_ram_code(offset, 4 * n);
        return true;
    }
    access_pc_ = pc;
    // Outside RAM each word is an access of its own, with its own time. If a later word of a store
    // fails, the earlier ones have already been written.
    uint64_t at = cycles + 1;
    for (uint32_t left = list; left != 0; left &= left - 1, address += 4, ++at) {
        const unsigned r = static_cast<unsigned>(std::countr_zero(left));
        uint32_t value = load_them ? 0u : r_[r];
        if (load_them ? !load(address, 4, value, at) : !store(address, 4, value, at)) return false;
        if (load_them) loaded[r] = value;
        if constexpr (kChecked) checked_access(address, 4, value, !load_them);
    }
    return true;
}

// ------------------------------------------------------------------ flags and conditions

[[gnu::always_inline]] inline uint32_t M0Core::add_flags(uint32_t a, uint32_t b, uint32_t carry) {
    // Used where a carry comes in. The sum is made in 64 bits so that bit 32 is the carry out,
    // even when b + carry alone would wrap.
    const uint64_t wide = uint64_t{a} + b + carry;
    const uint32_t r = static_cast<uint32_t>(wide);
    c_ = (wide >> 32) != 0;
    // Signed overflow: both operands have the same sign and the result has the other. 0x7FFFFFFF +
    // 1 gives 0x80000000, so V is set while C stays clear.
    v_ = ((~(a ^ b) & (a ^ r)) >> 31) != 0;
    set_nz(r);
    return r;
}

// a + b and a - b with their flags, as the host's own adder gives them.
[[gnu::always_inline]] inline uint32_t M0Core::add_nzcv(uint32_t a, uint32_t b) {
    uint32_t r;
    int32_t signed_r;
    // The unsigned overflow of the same addition is C and the signed one is V: 0xFFFFFFFF + 1 sets
    // C but not V, as it is -1 + 1 when signed.
    c_ = __builtin_add_overflow(a, b, &r);
    v_ = __builtin_add_overflow(static_cast<int32_t>(a), static_cast<int32_t>(b), &signed_r);
    set_nz(r);
    return r;
}

// C is the inverse of the borrow, as the conditions after a compare expect: 5 - 5 gives C set with
// a zero result, and 3 - 5 gives C clear with 0xFFFFFFFE.
[[gnu::always_inline]] inline uint32_t M0Core::sub_nzcv(uint32_t a, uint32_t b) {
    uint32_t r;
    int32_t signed_r;
    c_ = !__builtin_sub_overflow(a, b, &r);  // carry: no borrow
    v_ = __builtin_sub_overflow(static_cast<int32_t>(a), static_cast<int32_t>(b), &signed_r);
    set_nz(r);
    return r;
}

// One stored word serves both flags, so an instruction that sets N and Z costs a single write. C
// and V are separate and are not touched here.
[[gnu::always_inline]] inline void M0Core::set_nz(uint32_t r) { nz_ = static_cast<int32_t>(r); }

// ------------------------------------------------------------------ changes of flow

// The branch `op` to `target` (bit 0 clear) has counted its own cycles;
// `extra` is what the taken branch adds (a conditional one: 1). Returns
// the target's slot.
template <bool kChecked>
[[gnu::always_inline]] inline Op* M0Core::jump(const Op* op, uint32_t target, unsigned extra, uint64_t& cycles) {
    // The address just past the branch. It closes the straight run and also tells jump_wait where
    // fetching had got to.
    const uint32_t end = op->pc + op->size;
    if constexpr (kChecked) {
        // end_run works on the members, so cycles_ must be current first. The run closes before
        // `extra` and the fetch wait are added.
        cycles_ = cycles;
        end_run(end);
    }
    // The wait depends on both ends of the jump, so it is worked out for each taken branch and
    // cannot be part of the decoded cost.
    cycles += extra + jump_wait(end, target, true);
    Op* next = code_at(target);
    if constexpr (kChecked) {
        report_start_ = target;
        if (tracer_ != nullptr) {
            // state() reads the core's members, so the tracer sees the block end with the PC
            // already at the target and the fetch wait counted.
            ip_ = next;
            cycles_ = cycles;
            tracer_->block_end(state(), trace_instructions_, CoreTracer::End::Flow);
        }
        // Back to zero even with no tracer attached, which also keeps the per-instruction trace in
        // `checked` from closing this block a second time.
        trace_instructions_ = 0;
    }
    return next;
}

// ------------------------------------------------------------------ cold paths

[[gnu::cold]] bool M0Core::fault_instruction(const Op& op) {
    // NoCode has a case here because its table entry is the `undefined` handler, which calls this
    // function for the message.
    switch (op.kind) {
    case Kind::NoCode: return fault("instruction fetch from " + hex32(op.pc) + ", where there is no code");
    case Kind::Bkpt:
        return fault("BKPT #" + std::to_string(op.imm) + " with no debugger attached (a HardFault on the chip)" + at_instruction(op));
    default: return fault("undefined instruction " + encoding_of(op) + " (a HardFault on the chip)" + at_instruction(op));
    }
}

// Bit 0 of a branch target selects Thumb state, and this core has no other. The message shows the
// target as the register held it.
[[gnu::cold]] bool M0Core::fault_arm_state(const Op& op, uint32_t target) {
    return fault("a branch to " + hex32(target) + " with bit 0 clear (ARM state, a HardFault on the chip)" + at_instruction(op));
}

// ------------------------------------------------------------------ the interpreter

template <bool kChecked>
M0Core::Exit M0Core::execute() {
    // Label addresses belong to one instance of the function, so the plain and the checked form
    // each have a table of their own, filled on their first call.
    static const void* table[static_cast<size_t>(Kind::Count)];
    static bool table_ready = false;
    if (!table_ready) {
        const auto at = [](Kind k) { return static_cast<size_t>(k); };
        table[at(Kind::Undecoded)] = &&undecoded;
        table[at(Kind::LslImm)] = &&lsl_imm;
        table[at(Kind::LsrImm)] = &&lsr_imm;
        table[at(Kind::AsrImm)] = &&asr_imm;
        table[at(Kind::MovsReg)] = &&movs_reg;
        table[at(Kind::AddReg)] = &&add_reg;
        table[at(Kind::SubReg)] = &&sub_reg;
        table[at(Kind::AddImm3)] = &&add_imm3;
        table[at(Kind::SubImm3)] = &&sub_imm3;
        table[at(Kind::MovImm)] = &&mov_imm;
        table[at(Kind::CmpImm)] = &&cmp_imm;
        table[at(Kind::AddImm8)] = &&add_imm8;
        table[at(Kind::SubImm8)] = &&sub_imm8;
        table[at(Kind::And)] = &&and_;
        table[at(Kind::Eor)] = &&eor;
        table[at(Kind::LslReg)] = &&lsl_reg;
        table[at(Kind::LsrReg)] = &&lsr_reg;
        table[at(Kind::AsrReg)] = &&asr_reg;
        table[at(Kind::Adc)] = &&adc;
        table[at(Kind::Sbc)] = &&sbc;
        table[at(Kind::RorReg)] = &&ror_reg;
        table[at(Kind::Tst)] = &&tst;
        table[at(Kind::Rsb)] = &&rsb;
        table[at(Kind::Cmp)] = &&cmp;
        table[at(Kind::Cmn)] = &&cmn;
        table[at(Kind::Orr)] = &&orr;
        table[at(Kind::Mul)] = &&mul;
        table[at(Kind::Bic)] = &&bic;
        table[at(Kind::Mvn)] = &&mvn;
        table[at(Kind::AddHi)] = &&add_hi;
        table[at(Kind::CmpHi)] = &&cmp_hi;
        table[at(Kind::MovHi)] = &&mov_hi;
        table[at(Kind::AddPc)] = &&add_pc;
        table[at(Kind::MovPc)] = &&mov_pc;
        table[at(Kind::Bx)] = &&bx;
        table[at(Kind::Blx)] = &&blx;
        table[at(Kind::LdrLit)] = &&ldr_lit;
        table[at(Kind::LdrLitRam)] = &&ldr_lit_ram;
        table[at(Kind::StrReg)] = &&str_reg;
        table[at(Kind::StrhReg)] = &&strh_reg;
        table[at(Kind::StrbReg)] = &&strb_reg;
        table[at(Kind::LdrsbReg)] = &&ldrsb_reg;
        table[at(Kind::LdrReg)] = &&ldr_reg;
        table[at(Kind::LdrhReg)] = &&ldrh_reg;
        table[at(Kind::LdrbReg)] = &&ldrb_reg;
        table[at(Kind::LdrshReg)] = &&ldrsh_reg;
        table[at(Kind::StrImm)] = &&str_imm;
        table[at(Kind::LdrImm)] = &&ldr_imm;
        table[at(Kind::StrbImm)] = &&strb_imm;
        table[at(Kind::LdrbImm)] = &&ldrb_imm;
        table[at(Kind::StrhImm)] = &&strh_imm;
        table[at(Kind::LdrhImm)] = &&ldrh_imm;
        table[at(Kind::StrSp)] = &&str_sp;
        table[at(Kind::LdrSp)] = &&ldr_sp;
        table[at(Kind::Adr)] = &&adr;
        table[at(Kind::AddRdSp)] = &&add_rd_sp;
        table[at(Kind::AddSp)] = &&add_sp;
        table[at(Kind::SubSp)] = &&sub_sp;
        table[at(Kind::Sxth)] = &&sxth;
        table[at(Kind::Sxtb)] = &&sxtb;
        table[at(Kind::Uxth)] = &&uxth;
        table[at(Kind::Uxtb)] = &&uxtb;
        table[at(Kind::Rev)] = &&rev;
        table[at(Kind::Rev16)] = &&rev16;
        table[at(Kind::Revsh)] = &&revsh;
        table[at(Kind::Push)] = &&push;
        table[at(Kind::Pop)] = &&pop;
        // Shares the handler with Pop, which tests the kind again to decide whether the PC is in
        // the list.
        table[at(Kind::PopPc)] = &&pop;
        table[at(Kind::Stm)] = &&stm;
        table[at(Kind::Ldm)] = &&ldm;
        table[at(Kind::BEq)] = &&b_eq;
        table[at(Kind::BNe)] = &&b_ne;
        table[at(Kind::BCs)] = &&b_cs;
        table[at(Kind::BCc)] = &&b_cc;
        table[at(Kind::BMi)] = &&b_mi;
        table[at(Kind::BPl)] = &&b_pl;
        table[at(Kind::BVs)] = &&b_vs;
        table[at(Kind::BVc)] = &&b_vc;
        table[at(Kind::BHi)] = &&b_hi;
        table[at(Kind::BLs)] = &&b_ls;
        table[at(Kind::BGe)] = &&b_ge;
        table[at(Kind::BLt)] = &&b_lt;
        table[at(Kind::BGt)] = &&b_gt;
        table[at(Kind::BLe)] = &&b_le;
        table[at(Kind::B)] = &&b;
        table[at(Kind::Bl)] = &&bl;
        table[at(Kind::Svc)] = &&svc;
        table[at(Kind::Bkpt)] = &&bkpt;
        table[at(Kind::Udf)] = &&undefined;
        table[at(Kind::Undefined)] = &&undefined;
        table[at(Kind::Cps)] = &&cps;
        table[at(Kind::Msr)] = &&msr;
        table[at(Kind::Mrs)] = &&mrs;
        // Takes the wide handler because the instruction is 32 bits long and must step over two
        // slots, not one.
        table[at(Kind::Barrier)] = &&wide_nop;
        table[at(Kind::Nop)] = &&nop;
        table[at(Kind::Yield)] = &&nop;
        table[at(Kind::Wfe)] = &&wfe;
        table[at(Kind::Wfi)] = &&wfi;
        table[at(Kind::Sev)] = &&sev;
        table[at(Kind::Breakpoint)] = &&breakpoint;
        table[at(Kind::NoCode)] = &&undefined;
        // A kind added to the enumeration but not to the table would be a jump to null in the
        // middle of a run. This stops at the first call instead.
        for (const void* handler : table) {
            if (handler == nullptr) std::abort();  // a kind without a handler
        }
        table_ready = true;
    }

    // The next instruction and the cycle count, in locals; `retired` counts
    // the instructions run since they were last written back.
    Op* ip = ip_;
    uint64_t cycles = cycles_;
    // M0_SAVE adds this to instructions_ and zeroes it, so two saves in a row, as when `checked`
    // saves and then goes to `leave`, do not count an instruction twice.
    uint64_t retired = 0;
    // Null until the first dispatch. The early way out through `leave` does not use it; the fault
    // exits do, and they are reached from handlers.
    const Op* op = nullptr;
    // Stays Stop when the loop ends because the cycle limit was reached; the other endings set it
    // or return Fault directly.
    Exit exit = Exit::Stop;

    // Writes the locals back to the core (before anything out of line that
    // reads or changes them), and reads them again after it.
#define M0_SAVE() (ip_ = ip, cycles_ = cycles, instructions_ += retired, retired = 0)
// `retired` is not reloaded, since M0_SAVE has just left it at zero.
#define M0_LOAD() (ip = ip_, cycles = cycles_)
    // Counts the instruction in `op` as not run (it halts or faults first).
#define M0_UNCOUNT()                         \
    do {                                     \
        --retired;                           \
        if constexpr (kChecked) {            \
            --run_instructions_;             \
            --trace_instructions_;           \
        }                                    \
    } while (0)
    // Goes on with the instruction at `ip`.
#define M0_NEXT()                                                          \
    do {                                                                   \
        if constexpr (kChecked) goto checked;                              \
        if (cycles >= stop_cycle_) [[unlikely]] goto leave;                \
        op = ip;                                                           \
        ++retired;                                                         \
        goto* table[static_cast<size_t>(op->kind)];                        \
    } while (0)
    // The usual ending: a 16-bit instruction of `c` cycles that does not branch.
#define M0_STEP(c)   \
    do {             \
        cycles += c; \
        ++ip;        \
        M0_NEXT();   \
    } while (0)

    // Nothing runs if the limit has already passed. exceptions_may_change uses this test too: it
    // sets stop_cycle_ to 0, which any count reaches, so the loop ends before its next
    // instruction.
    if (cycles >= stop_cycle_) goto leave;
    op = ip;
    ++retired;
    // The first instruction does not come through `checked`, so its run and trace counts are added
    // here.
    if constexpr (kChecked) {
        ++run_instructions_;
        ++trace_instructions_;
    }
    goto* table[static_cast<size_t>(op->kind)];

// M0_NEXT arrives here in the checked form with `op` still on the instruction just run and `ip` on
// the next one. In the plain form nothing jumps to the label, hence the attribute.
checked:
    __attribute__((unused));
    // After each instruction of the checked form: a fault, a watchpoint's
    // halt or the end of a step.
    if constexpr (kChecked) {
        // Flash without prefetch: an instruction fetched in sequence from a
        // new line waits for it.
        if (wait_ != 0 && !prefetch_ && ip->pc == op->pc + op->size && ip->pc - kFlashBase < kFlashSize &&
            (ip->pc >> 3) != ((op->pc + op->size - 1) >> 3))
            cycles += wait_;
        // state() and pc() below read the members, and the fetch wait just added has to be in
        // cycles_ as well.
        M0_SAVE();
        // With trace_each_ each instruction is a block. A count of zero means that the handler has
        // already closed the block, as jump does.
        if (tracer_ != nullptr && trace_each_ && trace_instructions_ != 0 && !chip_->faulted()) {
            tracer_->block_end(state(), trace_instructions_, CoreTracer::End::Flow);
            trace_instructions_ = 0;
        }
        // The order of the tests decides which reason is reported: a fault comes before a halt,
        // and a halt set by an access comes before the end of a step.
        if (chip_->faulted()) {
            exit = Exit::Fault;
            goto leave;
        }
        if (halt_) {
            exit = Exit::Halt;
            goto leave;
        }
        if (stepping_) {
            // pc() is that of the next instruction, as `ip` was moved on and saved before this
            // point.
            halt_ = DebugHalt{HaltReason::Step, pc(), {}};
            exit = Exit::Halt;
            goto leave;
        }
        if (cycles >= stop_cycle_) goto leave;
        op = ip;
        ++retired;
        ++run_instructions_;
        ++trace_instructions_;
        goto* table[static_cast<size_t>(op->kind)];
    }

    // ------------------------------------------------------------------ shifts, add, subtract, move, compare
lsl_imm : {
    const uint32_t x = r_[op->b];
    // C is the last bit shifted out: 0x80000001 shifted by 1 gives 2 with C set. The immediate
    // must be 1 to 31, as a host shift by 32 is undefined. LSL #0 is the encoding of MOVS, and
    // movs_reg leaves C alone.
    c_ = (x >> (32 - op->imm)) & 1u;
    set_nz(r_[op->a] = x << op->imm);
    M0_STEP(1);
}
movs_reg:
    set_nz(r_[op->a] = r_[op->b]);
    M0_STEP(1);
lsr_imm : {
    const uint32_t x = r_[op->b];
    // The immediate runs from 1 to 32. At 32, C is bit 31 and the result is written as 0, because
    // the host cannot shift by 32.
    c_ = (x >> (op->imm - 1)) & 1u;
    set_nz(r_[op->a] = op->imm == 32 ? 0 : x >> op->imm);
    M0_STEP(1);
}
asr_imm : {
    const uint32_t x = r_[op->b];
    c_ = (x >> (op->imm - 1)) & 1u;
    // A shift of 32 leaves nothing but copies of the sign, which a host shift by 31 gives as well:
    // 0x80000000 becomes 0xFFFFFFFF.
    set_nz(r_[op->a] = static_cast<uint32_t>(static_cast<int32_t>(x) >> (op->imm == 32 ? 31 : op->imm)));
    M0_STEP(1);
}
add_reg:
    r_[op->a] = add_nzcv(r_[op->b], r_[op->c]);
    M0_STEP(1);
sub_reg:
    r_[op->a] = sub_nzcv(r_[op->b], r_[op->c]);
    M0_STEP(1);
add_imm3:
    r_[op->a] = add_nzcv(r_[op->b], op->imm);
    M0_STEP(1);
sub_imm3:
    r_[op->a] = sub_nzcv(r_[op->b], op->imm);
    M0_STEP(1);
mov_imm:
    set_nz(r_[op->a] = op->imm);
    M0_STEP(1);
cmp_imm:
    sub_nzcv(r_[op->a], op->imm);
    M0_STEP(1);
add_imm8:
    r_[op->a] = add_nzcv(r_[op->a], op->imm);
    M0_STEP(1);
sub_imm8:
    r_[op->a] = sub_nzcv(r_[op->a], op->imm);
    M0_STEP(1);

    // ------------------------------------------------------------------ data processing: Rdn = Rdn op Rm
and_:
    // This group, with MUL and TST, writes N and Z and leaves C and V as they were.
    set_nz(r_[op->a] &= r_[op->b]);
    M0_STEP(1);
eor:
    set_nz(r_[op->a] ^= r_[op->b]);
    M0_STEP(1);
orr:
    set_nz(r_[op->a] |= r_[op->b]);
    M0_STEP(1);
bic:
    set_nz(r_[op->a] &= ~r_[op->b]);
    M0_STEP(1);
mvn:
    set_nz(r_[op->a] = ~r_[op->b]);
    M0_STEP(1);
mul:
    set_nz(r_[op->a] *= r_[op->b]);
    M0_STEP(1);
tst:
    set_nz(r_[op->a] & r_[op->b]);
    M0_STEP(1);
adc:
    r_[op->a] = add_flags(r_[op->a], r_[op->b], c_);
    M0_STEP(1);
sbc:
    // a + ~b + C equals a - b - 1 + C. For 5 and 3 with C clear, 5 + 0xFFFFFFFC is 0x100000001:
    // result 1, and C set for no borrow.
    r_[op->a] = add_flags(r_[op->a], ~r_[op->b], c_);
    M0_STEP(1);
rsb:
    r_[op->a] = sub_nzcv(0, r_[op->b]);
    M0_STEP(1);
cmp:
    sub_nzcv(r_[op->a], r_[op->b]);
    M0_STEP(1);
cmn:
    add_nzcv(r_[op->a], r_[op->b]);
    M0_STEP(1);
lsl_reg : {
    // The low byte of the register is the shift count: 0x100 shifts by nothing and keeps C. Both
    // operands are copied first, as the two registers may be the same.
    const uint32_t s = r_[op->b] & 0xFFu, x = r_[op->a];
    uint32_t r = x;
    if (s != 0) {
        // At 32 the last bit out is bit 0 and the result is 0; from 33 on C is 0 too. The tests
        // also keep the host's shifts below 32.
        c_ = s <= 32 ? (s == 32 ? x & 1u : (x >> (32 - s)) & 1u) : 0;
        r = s < 32 ? x << s : 0;
    }
    set_nz(r_[op->a] = r);
    M0_STEP(1);
}
lsr_reg : {
    const uint32_t s = r_[op->b] & 0xFFu, x = r_[op->a];
    uint32_t r = x;
    if (s != 0) {
        // A shift of 32 puts bit 31 in C, and a longer one clears it.
        c_ = s <= 32 ? (x >> (s - 1)) & 1u : 0;
        r = s < 32 ? x >> s : 0;
    }
    set_nz(r_[op->a] = r);
    M0_STEP(1);
}
asr_reg : {
    const uint32_t s = r_[op->b] & 0xFFu, x = r_[op->a];
    uint32_t r = x;
    if (s != 0) {
        // Any count above 32 acts like 32: C and all bits of the result become the sign bit.
        const uint32_t k = s < 32 ? s : 32;
        c_ = (x >> (k - 1)) & 1u;
        r = static_cast<uint32_t>(static_cast<int32_t>(x) >> (k == 32 ? 31 : k));
    }
    set_nz(r_[op->a] = r);
    M0_STEP(1);
}
ror_reg : {
    const uint32_t s = r_[op->b] & 0xFFu, x = r_[op->a];
    uint32_t r = x;
    if (s != 0) {
        // A count of 32 or 64 rotates by 0 and leaves the value alone, yet C still takes bit 31.
        // Only a count of 0 keeps the old C.
        r = std::rotr(x, static_cast<int>(s & 31u));
        c_ = r >> 31;
    }
    set_nz(r_[op->a] = r);
    M0_STEP(1);
}

    // ------------------------------------------------------------------ high registers (PC reads as its address + 4)
add_hi : {
    // The flags do not change in the high-register ADD. A write to SP drops bits 0 and 1 and goes
    // through sp_written to be checked.
    const uint32_t value = (op->a == 15 ? op->pc + 4 : r_[op->a]) + (op->b == 15 ? op->pc + 4 : r_[op->b]);
    if (op->a != 13) {
        r_[op->a] = value;
        M0_STEP(1);
    }
    r_[13] = value & ~3u;
    goto sp_written;
}
mov_hi : {
    const uint32_t value = op->b == 15 ? op->pc + 4 : r_[op->b];
    if (op->a != 13) {
        r_[op->a] = value;
        M0_STEP(1);
    }
    r_[13] = value & ~3u;
    goto sp_written;
}
sp_written:
    // A new SP from a register: the peak stack figure, and the overflow check.
    if (!note_sp(r_[13])) goto fault_here;
    M0_STEP(op->cycles);
cmp_hi:
    sub_nzcv(op->a == 15 ? op->pc + 4 : r_[op->a], op->b == 15 ? op->pc + 4 : r_[op->b]);
    M0_STEP(1);
add_pc:
    cycles += op->cycles;
    // Bit 0 of the sum is dropped without a test here and in mov_pc; BX and BLX are the ones that
    // fault when it is clear.
    ip = jump<kChecked>(op, (op->pc + 4 + (op->b == 15 ? op->pc + 4 : r_[op->b])) & ~1u, 0, cycles);
    M0_NEXT();
mov_pc:
    cycles += op->cycles;
    ip = jump<kChecked>(op, (op->b == 15 ? op->pc + 4 : r_[op->b]) & ~1u, 0, cycles);
    M0_NEXT();
bx : {
    cycles += op->cycles;
    const uint32_t target = op->b == 15 ? op->pc + 4 : r_[op->b];
    // Only in Handler mode does a value with top nibble 0xF mean a return, such as 0xFFFFFFF9; in
    // Thread mode it is an ordinary target. Which exact values are legal is left to
    // exception_return.
    if (ipsr_ != 0 && (target >> 28) == 0xF) goto exception_return_to;
    if (!(target & 1u)) [[unlikely]] {
        fault_arm_state(*op, target);
        goto fault_here;
    }
    ip = jump<kChecked>(op, target & ~1u, 0, cycles);
    M0_NEXT();
}
blx : {
    // BLX does not return from an exception: an EXC_RETURN value is a plain
    // (faulting) branch target.
    const uint32_t target = op->b == 15 ? op->pc + 4 : r_[op->b];
    cycles += op->cycles;
    if (!(target & 1u)) [[unlikely]] {
        fault_arm_state(*op, target);
        goto fault_here;
    }
    // Written after the target has been read, so that BLX LR jumps to the old LR. BLX is two bytes
    // long: at 0x08000100 it leaves 0x08000103, with bit 0 marking Thumb.
    r_[14] = (op->pc + 2) | 1u;
    ip = jump<kChecked>(op, target & ~1u, 0, cycles);
    M0_NEXT();
}

    // ------------------------------------------------------------------ loads and stores
ldr_lit:
    // The decoded instruction already holds the literal's value, so no memory is read here.
    r_[op->a] = op->imm;
    // Rebuilds the literal's address for the report: at pc 0x102 with op->b 2, 0x106 is rounded
    // down to 0x104, and two words on is 0x10C.
    if constexpr (kChecked) checked_access(((op->pc + 4) & ~3u) + op->b * 4u, 4, op->imm, false);
    M0_STEP(op->cycles + wait_);  // the literal comes from flash
// Here op->imm is the literal's address, not its value, because RAM can change between two runs of
// the instruction.
ldr_lit_ram : {
    uint32_t v;
    if (!read<kChecked, 4>(op->imm, v, op->pc, op->cycles, cycles)) goto fault_here;
    r_[op->a] = v;
    ++ip;
    M0_NEXT();
}
    // Loads: the value of kSize bytes at `address` into Rt, extended by `extend`.
#define M0_LOAD_OP(label, size, address, extend)                                         \
    label : {                                                                            \
        uint32_t v;                                                                      \
        if (!read<kChecked, size>((address), v, op->pc, op->cycles, cycles)) goto fault_here; \
        r_[op->a] = extend(v);                                                           \
        ++ip;                                                                            \
        M0_NEXT();                                                                       \
    }
// The store is cut down to its lanes first, so a byte store of 0x1234 hands 0x34 to the bus and to
// the access report. `ip` moves on only once the store has succeeded.
#define M0_STORE_OP(label, size, address)                                                                \
    label : {                                                                                            \
        const uint32_t value = r_[op->a] & lanes(size);                                                  \
        if (!write<kChecked, size>((address), value, op->pc, op->cycles, cycles)) goto fault_here;        \
        ++ip;                                                                                            \
        M0_NEXT();                                                                                       \
    }
    // Addresses wrap at 32 bits, so a base plus a large register offset can reach below the base.
    // The address is used before Rt is written, so a load into its own base register works.
    M0_LOAD_OP(ldr_reg, 4, r_[op->b] + r_[op->c], zero_extended)
    M0_LOAD_OP(ldr_imm, 4, r_[op->b] + op->imm, zero_extended)
    M0_LOAD_OP(ldr_sp, 4, r_[13] + op->imm, zero_extended)
    M0_LOAD_OP(ldrh_reg, 2, r_[op->b] + r_[op->c], zero_extended)
    M0_LOAD_OP(ldrh_imm, 2, r_[op->b] + op->imm, zero_extended)
    M0_LOAD_OP(ldrb_reg, 1, r_[op->b] + r_[op->c], zero_extended)
    M0_LOAD_OP(ldrb_imm, 1, r_[op->b] + op->imm, zero_extended)
    M0_LOAD_OP(ldrsb_reg, 1, r_[op->b] + r_[op->c], sign8)
    M0_LOAD_OP(ldrsh_reg, 2, r_[op->b] + r_[op->c], sign16)
    M0_STORE_OP(str_reg, 4, r_[op->b] + r_[op->c])
    M0_STORE_OP(str_imm, 4, r_[op->b] + op->imm)
    M0_STORE_OP(str_sp, 4, r_[13] + op->imm)
    M0_STORE_OP(strh_reg, 2, r_[op->b] + r_[op->c])
    M0_STORE_OP(strh_imm, 2, r_[op->b] + op->imm)
    M0_STORE_OP(strb_reg, 1, r_[op->b] + r_[op->c])
    M0_STORE_OP(strb_imm, 1, r_[op->b] + op->imm)
#undef M0_LOAD_OP
#undef M0_STORE_OP
adr:
    r_[op->a] = op->imm;
    M0_STEP(1);
add_rd_sp:
    r_[op->a] = r_[13] + op->imm;
    M0_STEP(1);
add_sp:
    // Raising SP cannot set a new peak on a stack that grows down, so there is no note_sp here,
    // unlike in sub_sp.
    r_[13] += op->imm;
    M0_STEP(1);
sub_sp:
    r_[13] -= op->imm;
    if (!note_sp(r_[13])) goto fault_here;
    M0_STEP(1);
push : {
    // op->c is the number of registers. PUSH {R4, LR} at SP 0x20001000 stores R4 at 0x20000FF8 and
    // LR at 0x20000FFC. SP itself is written once the stores have succeeded.
    const uint32_t sp = r_[13] - 4u * op->c;
    if (!note_sp(sp)) goto fault_here;
    if (!transfer<kChecked>(sp, op->imm, op->c, false, op->pc, cycles, nullptr)) goto fault_here;
    cycles += op->cycles;
    r_[13] = sp;
    ++ip;
    M0_NEXT();
}
pop : {
    std::array<uint32_t, 16> loaded;
    // The PC is added as bit 15, so its word is read last, from the highest address, into
    // loaded[15]. op->c must count it too, as it sizes the transfer and the SP step.
    const uint32_t list = op->imm | (op->kind == Kind::PopPc ? 1u << 15 : 0u);
    const uint32_t sp = r_[13];
    if (!transfer<kChecked>(sp, list, op->c, true, op->pc, cycles, loaded.data())) goto fault_here;
    cycles += op->cycles;
    // Walks op->imm, which lacks the PC bit, so the popped PC goes to the branch below and not
    // into r_.
    for (uint32_t left = op->imm; left != 0; left &= left - 1) {
        const auto r = static_cast<size_t>(std::countr_zero(left));
        r_[r] = loaded[r];
    }
    // Must come before a jump to exception_return_pending: exception_return looks for the stacked
    // frame at the SP left here.
    r_[13] = sp + 4u * op->c;
    if (op->kind == Kind::Pop) {
        ++ip;
        M0_NEXT();
    }
    const uint32_t target = loaded[15];
    if (ipsr_ != 0 && (target >> 28) == 0xF) {
        pending_return_ = target;
        goto exception_return_pending;
    }
    if (!(target & 1u)) [[unlikely]] {
        fault_arm_state(*op, target);
        goto fault_here;
    }
    ip = jump<kChecked>(op, target & ~1u, 0, cycles);
    M0_NEXT();
}
stm : {
    // The base is updated after the transfer, so a list that holds the base register stores its
    // old value.
    const uint32_t base = r_[op->b];
    if (!transfer<kChecked>(base, op->imm, op->c, false, op->pc, cycles, nullptr)) goto fault_here;
    cycles += op->cycles;
    r_[op->b] = base + 4u * op->c;
    ++ip;
    M0_NEXT();
}
ldm : {
    std::array<uint32_t, 16> loaded;
    const uint32_t base = r_[op->b];
    if (!transfer<kChecked>(base, op->imm, op->c, true, op->pc, cycles, loaded.data())) goto fault_here;
    cycles += op->cycles;
    for (uint32_t left = op->imm; left != 0; left &= left - 1) {
        const auto r = static_cast<size_t>(std::countr_zero(left));
        r_[r] = loaded[r];
    }
    // When the base is in the list, the value loaded into it stays, and the address is not written
    // back over it.
    if (!((op->imm >> op->b) & 1u)) r_[op->b] = base + 4u * op->c;
    ++ip;
    M0_NEXT();
}

    // ------------------------------------------------------------------ extends and reverses
sxth:
    r_[op->a] = sign16(r_[op->b]);
    M0_STEP(1);
sxtb:
    r_[op->a] = sign8(r_[op->b]);
    M0_STEP(1);
uxth:
    r_[op->a] = r_[op->b] & 0xFFFFu;
    M0_STEP(1);
uxtb:
    r_[op->a] = r_[op->b] & 0xFFu;
    M0_STEP(1);
rev:
    r_[op->a] = __builtin_bswap32(r_[op->b]);
    M0_STEP(1);
rev16 : {
    const uint32_t x = r_[op->b];
    // Swaps the bytes within each halfword: 0x11223344 becomes 0x22114433.
    r_[op->a] = ((x & 0xFF00'FF00u) >> 8) | ((x & 0x00FF'00FFu) << 8);
    M0_STEP(1);
}
revsh:
    // Swaps the low two bytes, then extends the sign: 0x0080 becomes 0x8000 and so 0xFFFF8000.
    r_[op->a] = sign16(__builtin_bswap16(static_cast<uint16_t>(r_[op->b])));
    M0_STEP(1);

    // ------------------------------------------------------------------ branches
b:
    // A step must end after a single instruction, so while stepping the branch runs as an ordinary
    // one.
    if ((op->flags & m0::kIdle) && !stepping_) [[unlikely]] {
        // The loop is skipped over to the next event; its branch is counted when it runs.
        M0_UNCOUNT();
        M0_SAVE();
        const Idle idle = idle_loop(*op);
        M0_LOAD();
        // On Fault and Leave the branch stays uncounted, because it has not run. Otherwise it is
        // counted again below and takes its two cycles as usual.
        if (idle == Idle::Fault) goto fault_here;
        if (idle == Idle::Leave) goto leave;
        ++retired;
        if constexpr (kChecked) {
            ++run_instructions_;
            ++trace_instructions_;
        }
    }
    cycles += 2;
    ip = jump<kChecked>(op, op->imm, 0, cycles);
    M0_NEXT();
    // B<cond>: taken, a jump with one cycle more; not taken, one cycle.
#define M0_BRANCH_IF(label, taken)                       \
    label:                                               \
    cycles += 1;                                         \
    if (taken) {                                         \
        ip = jump<kChecked>(op, op->imm, 1, cycles);     \
        M0_NEXT();                                       \
    }                                                    \
    goto not_taken;
    // The signed conditions compare N with V, since overflow turns the sign round. 0x80000000
    // compared with 1 gives 0x7FFFFFFF: N clear, V set, so they differ and BLT is taken.
    M0_BRANCH_IF(b_eq, flag_z())
    M0_BRANCH_IF(b_ne, !flag_z())
    M0_BRANCH_IF(b_cs, c_)
    M0_BRANCH_IF(b_cc, !c_)
    M0_BRANCH_IF(b_mi, flag_n())
    M0_BRANCH_IF(b_pl, !flag_n())
    M0_BRANCH_IF(b_vs, v_)
    M0_BRANCH_IF(b_vc, !v_)
    M0_BRANCH_IF(b_hi, c_ && !flag_z())
    M0_BRANCH_IF(b_ls, !c_ || flag_z())
    M0_BRANCH_IF(b_ge, flag_n() == v_)
    M0_BRANCH_IF(b_lt, flag_n() != v_)
    M0_BRANCH_IF(b_gt, !flag_z() && flag_n() == v_)
    M0_BRANCH_IF(b_le, flag_z() || flag_n() != v_)
#undef M0_BRANCH_IF
not_taken:
    if constexpr (kChecked) {  // the cost reports' blocks end at every branch
        // Only the cost run is closed here; the tracer's block carries on through a branch that is
        // not taken.
        cycles_ = cycles;
        end_run(op->pc + 2);
        report_start_ = op->pc + 2;
    }
    ++ip;
    M0_NEXT();
bl:
    // BL is four bytes long: at 0x08000100 the return address is 0x08000104, stored as 0x08000105
    // with the Thumb bit.
    r_[14] = (op->pc + 4) | 1u;
    cycles += 3;
    ip = jump<kChecked>(op, op->imm, 0, cycles);
    M0_NEXT();

    // ------------------------------------------------------------------ system
cps:
    // Unprivileged code changes nothing here but still spends the cycle.
    if (privileged()) {
        primask_ = op->imm;
        // Clearing the mask may let a pending exception in, so the loop has to end before the next
        // instruction. Setting it cannot, so the loop runs on.
        if (op->imm == 0) exceptions_may_change();
    }
    M0_STEP(1);
msr:
    ip_ = ip;  // (a fault names the instruction)
    if (!write_special(op->imm, r_[op->b])) goto fault_here;
    cycles += op->cycles;
    // Slots are one per halfword, so a 32-bit instruction steps over two.
    ip += 2;
    M0_NEXT();
mrs:
    if (op->a != 15) r_[op->a] = read_special(op->imm);
    cycles += op->cycles;
    ip += 2;
    M0_NEXT();
wide_nop:
    cycles += op->cycles;
    ip += 2;
    M0_NEXT();
nop:
    M0_STEP(1);
sev:
    event_ = true;
    M0_STEP(1);
wfe:
    // A set event is used up and the core goes on without sleeping. first_fetch_after_exception
    // sets it too, so a WFE after an exception entry or return goes straight through once.
    if (event_) {
        event_ = false;
        M0_STEP(2);
    }
    goto sleep;
wfi:
sleep:
    cycles += op->cycles;
    // Moved on before leaving, so the core wakes at the instruction after the WFI or WFE.
    ++ip;
    exit = Exit::Sleep;
    if constexpr (kChecked) {
        if (tracer_ != nullptr) {
            M0_SAVE();
            tracer_->block_end(state(), trace_instructions_, CoreTracer::End::Sleep);
        }
        trace_instructions_ = 0;
    }
    goto leave;
svc:
    cycles += op->cycles;
    ++ip;
    M0_SAVE();
    // On success ip_ points at the handler's first instruction, which M0_LOAD picks up. On failure
    // it goes to fault_saved, because saving the stale locals again would overwrite what the entry
    // has changed.
    if (!supervisor_call(*op)) goto fault_saved;
    M0_LOAD();
    M0_NEXT();
bkpt:
    // Halting or faulting, the BKPT itself does not run. `ip` has not moved, so a halt leaves the
    // core standing on it.
    M0_UNCOUNT();
    // A debugger attached and driving the core: halt in debug state, on the BKPT.
    if ((interrupt_ != nullptr || stepping_) && chip_->core_debug().debugger_attached()) {
        halt_ = DebugHalt{HaltReason::Breakpoint, op->pc, {}};
        exit = Exit::Halt;
        goto leave;
    }
    fault_instruction(*op);
    goto fault_counted;
undefined:
    M0_UNCOUNT();
    fault_instruction(*op);
    goto fault_counted;
breakpoint:
    // skip_breakpoint_ lets a run resume from the address where it halted. It is reset once
    // passed, so the next arrival halts again.
    if (interrupt_ != nullptr && !stepping_ && skip_breakpoint_ != op->pc && breakpoint_wanted(op->pc)) {
        M0_UNCOUNT();
        halt_ = DebugHalt{HaltReason::Breakpoint, op->pc, {}};
        exit = Exit::Halt;
        goto leave;
    }
    skip_breakpoint_.reset();
    // The slot keeps its Breakpoint kind and the instruction it covers runs from `saved`, so the
    // breakpoint stays in place for the next pass.
    goto* table[static_cast<size_t>(op->saved)];
undecoded:
    // Fills in the slot that `op` also points at, so the dispatch below reads the new kind. The
    // instruction was counted on the way here and is not counted twice.
    decode_at(*ip);
    goto* table[static_cast<size_t>(op->kind)];

exception_return_to:
    // Reads the register again because the `target` of `bx` is out of scope here; nothing has
    // written to it in between.
    pending_return_ = op->b == 15 ? op->pc + 4 : r_[op->b];
exception_return_pending : {
    // An EXC_RETURN loaded into PC in Handler mode (BX, POP {PC}).
    const uint32_t end = op->pc + op->size;
    // exception_return works on cycles_ and sets ip_, so the members must be current before it and
    // the locals reloaded after it.
    M0_SAVE();
    if constexpr (kChecked) {
        end_run(end);
        // The tracer is shown the EXC_RETURN value as the PC, before unstacking replaces the
        // registers.
        if (tracer_ != nullptr) tracer_->block_end(state_with_pc(pending_return_), trace_instructions_, CoreTracer::End::Return);
        trace_instructions_ = 0;
    }
    if (!exception_return(pending_return_, end)) goto fault_saved;
    // ip_ is now either the interrupted code or, after a tail-chain, the first instruction of the
    // next handler.
    M0_LOAD();
    M0_NEXT();
}

fault_here:
    // The instruction in `op` faulted: it counts as run up to its fault
    // (the run stops with the chip's fault record).
fault_counted:
    // Saves the cycles and counts first; the ip_ it writes is replaced just below.
    M0_SAVE();
fault_saved:
    // `ip` may already have moved past the instruction, as in SVC, so ip_ is set back from `op`.
    ip_ = const_cast<Op*>(op);  // the run stops at the faulting instruction
    return Exit::Fault;

leave:
    // `ip` is the next instruction to run, so a later call of execute goes on from there.
    M0_SAVE();
    return exit;

#undef M0_SAVE
#undef M0_LOAD
#undef M0_UNCOUNT
#undef M0_NEXT
#undef M0_STEP
}

// The template is defined in this file, so both forms have to be instantiated here for callers
// elsewhere to link.
template M0Core::Exit M0Core::execute<false>();
template M0Core::Exit M0Core::execute<true>();

}  // namespace sim
