// The interpreter: one case per kind of decoded instruction, each adding its
// cycles, with aligned RAM accesses and the single-cycle port's stores done
// inline. The checked form (a template parameter) also reports every access
// and every straight run, checks watchpoints and ends a step; the plain form
// pays for none of that.
#include <bit>
#include <cstring>

#include "m0_core.h"
#include "register_block.h"
#include "system_control.h"

namespace sim {

using m0::Kind;
using m0::Op;

static_assert(std::endian::native == std::endian::little, "RAM is copied to and from registers as host words");

namespace {
constexpr uint32_t sign8(uint32_t v) { return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(v))); }
constexpr uint32_t sign16(uint32_t v) { return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(v))); }
}  // namespace

// ------------------------------------------------------------------ data accesses

template <bool kChecked, unsigned kSize>
inline bool M0Core::read(uint32_t address, uint32_t& value, const Op& op) {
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
        cycles_ += op.cycles;
    } else {
        access_pc_ = op.pc;
        if (!load(address, kSize, value, cycles_ + 1)) return false;
        cycles_ += (address >> 28) == 5 ? 1u : op.cycles;  // the single-cycle port
    }
    if constexpr (kChecked) checked_access(address, kSize, value, false);
    return true;
}

template <bool kChecked, unsigned kSize>
inline bool M0Core::write(uint32_t address, uint32_t value, const Op& op) {
    const uint32_t offset = address - kRamBase;
    if (offset < kRamSize && (address & (kSize - 1)) == 0) [[likely]] {
        std::memcpy(ram_ + offset, &value, kSize);
        if (ram_lines_[offset >> 5]) [[unlikely]] drop_ram_code(offset, kSize);
        cycles_ += op.cycles;
    } else if (kSize == 4 && (address >> 28) == 5 && port_store(address, value, cycles_ + 1)) {
        cycles_ += 1;
    } else {
        access_pc_ = op.pc;
        if (!store(address, kSize, value, cycles_ + 1)) return false;
        cycles_ += (address >> 28) == 5 ? 1u : op.cycles;
    }
    if constexpr (kChecked) checked_access(address, kSize, value, true);
    return true;
}

// Loads or stores the registers of `list` (bit 14 the LR, bit 15 the PC) at
// ascending words from `address`: the registers' cycles follow the first.
template <bool kChecked>
bool M0Core::transfer(uint32_t address, uint32_t list, bool load_them, const Op& op, uint32_t* loaded) {
    const unsigned n = static_cast<unsigned>(std::popcount(list));
    const uint32_t offset = address - kRamBase;
    if ((address & 3u) != 0) return unaligned(address, 4, !load_them);
    access_pc_ = op.pc;
    uint64_t at = cycles_ + 1;
    const bool in_ram = offset < kRamSize && kRamSize - offset >= 4 * n;
    for (uint32_t left = list; left != 0; left &= left - 1, address += 4, ++at) {
        const unsigned r = static_cast<unsigned>(std::countr_zero(left));
        uint32_t value = 0;
        if (load_them) {
            if (in_ram) std::memcpy(&value, ram_ + (address - kRamBase), 4);
            else if (!load(address, 4, value, at)) return false;
            loaded[r] = value;
        } else {
            value = r == 14 ? r_[14] : r_[r];
            if (in_ram) {
                std::memcpy(ram_ + (address - kRamBase), &value, 4);
                if (ram_lines_[(address - kRamBase) >> 5]) drop_ram_code(address - kRamBase, 4);
            } else if (!store(address, 4, value, at)) {
                return false;
            }
        }
        if constexpr (kChecked) checked_access(address, 4, value, !load_them);
    }
    cycles_ += op.cycles;
    return true;
}

// ------------------------------------------------------------------ flags and conditions

inline uint32_t M0Core::add_flags(uint32_t a, uint32_t b, uint32_t carry) {
    const uint64_t wide = uint64_t{a} + b + carry;
    const uint32_t r = static_cast<uint32_t>(wide);
    c_ = (wide >> 32) != 0;
    v_ = ((~(a ^ b) & (a ^ r)) >> 31) != 0;
    n_ = (r >> 31) != 0;
    z_ = r == 0;
    return r;
}

inline void M0Core::set_nz(uint32_t r) {
    n_ = (r >> 31) != 0;
    z_ = r == 0;
}

inline bool M0Core::condition(uint8_t cond) const {
    switch (cond) {
    case m0::EQ: return z_;
    case m0::NE: return !z_;
    case m0::CS: return c_;
    case m0::CC: return !c_;
    case m0::MI: return n_;
    case m0::PL: return !n_;
    case m0::VS: return v_;
    case m0::VC: return !v_;
    case m0::HI: return c_ && !z_;
    case m0::LS: return !c_ || z_;
    case m0::GE: return n_ == v_;
    case m0::LT: return n_ != v_;
    case m0::GT: return !z_ && n_ == v_;
    default: return z_ || n_ != v_;  // LE
    }
}

// ------------------------------------------------------------------ changes of flow

// The branch `op` to `target` (bit 0 clear) has run its own cycles; `extra`
// is what the taken branch adds (a conditional one: 1).
template <bool kChecked>
inline void M0Core::jump(const Op& op, uint32_t target, unsigned extra) {
    const uint32_t end = op.pc + op.size;
    if constexpr (kChecked) end_run(end);
    cycles_ += extra + jump_wait(end, target, true);
    ip_ = code_at(target);
    if constexpr (kChecked) {
        report_start_ = target;
        if (tracer_ != nullptr) tracer_->block_end(state(), trace_instructions_);
        trace_instructions_ = 0;
    }
}

// A load of PC that may change state (BX, BLX, POP {..., PC}): in Handler
// mode a value 0xFxxxxxxx is an exception return; otherwise bit 0 must be
// set (Thumb state), or the chip takes a HardFault.
template <bool kChecked>
inline bool M0Core::interworking(const Op& op, uint32_t value, bool returns) {
    if (returns && ipsr_ != 0 && (value >> 28) == 0xF) {
        const uint32_t end = op.pc + op.size;
        if constexpr (kChecked) {
            end_run(end);
            if (tracer_ != nullptr) tracer_->block_end(state_with_pc(value & ~1u), trace_instructions_);
            trace_instructions_ = 0;
        }
        return exception_return(value, end);
    }
    if (!(value & 1u))
        return fault("a branch to " + hex32(value) + " with bit 0 clear (ARM state, a HardFault on the chip)" + at_instruction(op));
    jump<kChecked>(op, value & ~1u, 0);
    return true;
}

// ------------------------------------------------------------------ the interpreter

template <bool kChecked>
M0Core::Exit M0Core::execute() {
    for (;;) {
        if (cycles_ >= stop_cycle_) return Exit::Stop;
        Op op = *ip_;
    dispatch:
        ++instructions_;
        if constexpr (kChecked) {
            ++run_instructions_;
            ++trace_instructions_;
        }
        switch (op.kind) {
        // ---------------------------------------------------------- shifts, add, subtract, move, compare
        case Kind::LslImm: {
            const uint32_t x = r_[op.b];
            c_ = (x >> (32 - op.imm)) & 1u;
            set_nz(r_[op.a] = x << op.imm);
            break;
        }
        case Kind::MovsReg: set_nz(r_[op.a] = r_[op.b]); break;
        case Kind::LsrImm: {
            const uint32_t x = r_[op.b];
            c_ = (x >> (op.imm - 1)) & 1u;
            set_nz(r_[op.a] = op.imm == 32 ? 0 : x >> op.imm);
            break;
        }
        case Kind::AsrImm: {
            const uint32_t x = r_[op.b];
            c_ = (x >> (op.imm - 1)) & 1u;
            set_nz(r_[op.a] = static_cast<uint32_t>(static_cast<int32_t>(x) >> (op.imm == 32 ? 31 : op.imm)));
            break;
        }
        case Kind::AddReg: r_[op.a] = add_flags(r_[op.b], r_[op.c], 0); break;
        case Kind::SubReg: r_[op.a] = add_flags(r_[op.b], ~r_[op.c], 1); break;
        case Kind::AddImm3: r_[op.a] = add_flags(r_[op.b], op.imm, 0); break;
        case Kind::SubImm3: r_[op.a] = add_flags(r_[op.b], ~op.imm, 1); break;
        case Kind::MovImm: set_nz(r_[op.a] = op.imm); break;
        case Kind::CmpImm: add_flags(r_[op.a], ~op.imm, 1); break;
        case Kind::AddImm8: r_[op.a] = add_flags(r_[op.a], op.imm, 0); break;
        case Kind::SubImm8: r_[op.a] = add_flags(r_[op.a], ~op.imm, 1); break;

        // ---------------------------------------------------------- data processing: Rdn = Rdn op Rm
        case Kind::And: set_nz(r_[op.a] &= r_[op.b]); break;
        case Kind::Eor: set_nz(r_[op.a] ^= r_[op.b]); break;
        case Kind::Orr: set_nz(r_[op.a] |= r_[op.b]); break;
        case Kind::Bic: set_nz(r_[op.a] &= ~r_[op.b]); break;
        case Kind::Mvn: set_nz(r_[op.a] = ~r_[op.b]); break;
        case Kind::Mul: set_nz(r_[op.a] *= r_[op.b]); break;
        case Kind::Tst: set_nz(r_[op.a] & r_[op.b]); break;
        case Kind::Adc: r_[op.a] = add_flags(r_[op.a], r_[op.b], c_); break;
        case Kind::Sbc: r_[op.a] = add_flags(r_[op.a], ~r_[op.b], c_); break;
        case Kind::Rsb: r_[op.a] = add_flags(~r_[op.b], 0, 1); break;
        case Kind::Cmp: add_flags(r_[op.a], ~r_[op.b], 1); break;
        case Kind::Cmn: add_flags(r_[op.a], r_[op.b], 0); break;
        case Kind::LslReg: {
            const uint32_t s = r_[op.b] & 0xFFu, x = r_[op.a];
            uint32_t r = x;
            if (s != 0) {
                c_ = s <= 32 ? (s == 32 ? x & 1u : (x >> (32 - s)) & 1u) : 0;
                r = s < 32 ? x << s : 0;
            }
            set_nz(r_[op.a] = r);
            break;
        }
        case Kind::LsrReg: {
            const uint32_t s = r_[op.b] & 0xFFu, x = r_[op.a];
            uint32_t r = x;
            if (s != 0) {
                c_ = s <= 32 ? (x >> (s - 1)) & 1u : 0;
                r = s < 32 ? x >> s : 0;
            }
            set_nz(r_[op.a] = r);
            break;
        }
        case Kind::AsrReg: {
            const uint32_t s = r_[op.b] & 0xFFu, x = r_[op.a];
            uint32_t r = x;
            if (s != 0) {
                const uint32_t k = s < 32 ? s : 32;
                c_ = (x >> (k - 1)) & 1u;
                r = static_cast<uint32_t>(static_cast<int32_t>(x) >> (k == 32 ? 31 : k));
            }
            set_nz(r_[op.a] = r);
            break;
        }
        case Kind::RorReg: {
            const uint32_t s = r_[op.b] & 0xFFu, x = r_[op.a];
            uint32_t r = x;
            if (s != 0) {
                r = std::rotr(x, static_cast<int>(s & 31u));
                c_ = r >> 31;
            }
            set_nz(r_[op.a] = r);
            break;
        }

        // ---------------------------------------------------------- high registers
        case Kind::AddHi: {
            const uint32_t value = (op.a == 15 ? op.pc + 4 : r_[op.a]) + (op.b == 15 ? op.pc + 4 : r_[op.b]);
            if (op.a == 13) {
                r_[13] = value & ~3u;
                if (!note_sp(r_[13])) return Exit::Fault;
            } else {
                r_[op.a] = value;
            }
            break;
        }
        case Kind::MovHi: {
            const uint32_t value = op.b == 15 ? op.pc + 4 : r_[op.b];
            if (op.a == 13) {
                r_[13] = value & ~3u;
                if (!note_sp(r_[13])) return Exit::Fault;
            } else {
                r_[op.a] = value;
            }
            break;
        }
        case Kind::CmpHi: add_flags(op.a == 15 ? op.pc + 4 : r_[op.a], ~(op.b == 15 ? op.pc + 4 : r_[op.b]), 1); break;
        case Kind::AddPc:
            cycles_ += op.cycles;
            jump<kChecked>(op, (op.pc + 4 + (op.b == 15 ? op.pc + 4 : r_[op.b])) & ~1u, 0);
            goto after;
        case Kind::MovPc:
            cycles_ += op.cycles;
            jump<kChecked>(op, (op.b == 15 ? op.pc + 4 : r_[op.b]) & ~1u, 0);
            goto after;
        case Kind::Bx:
            cycles_ += op.cycles;
            if (!interworking<kChecked>(op, op.b == 15 ? op.pc + 4 : r_[op.b], true)) return Exit::Fault;
            goto after;
        case Kind::Blx: {
            const uint32_t target = op.b == 15 ? op.pc + 4 : r_[op.b];
            r_[14] = (op.pc + 2) | 1u;
            cycles_ += op.cycles;
            if (!interworking<kChecked>(op, target, false)) return Exit::Fault;
            goto after;
        }

        // ---------------------------------------------------------- loads and stores
        case Kind::LdrLit:
            r_[op.a] = op.imm;
            cycles_ += op.cycles + wait_;  // the literal comes from flash
            if constexpr (kChecked) checked_access(((op.pc + 4) & ~3u) + op.b * 4u, 4, op.imm, false);
            goto next;
        case Kind::LdrLitRam: {
            uint32_t v;
            if (!read<kChecked, 4>(op.imm, v, op)) return Exit::Fault;
            r_[op.a] = v;
            goto next;
        }
        case Kind::LdrReg:
        case Kind::LdrImm: {
            uint32_t v;
            if (!read<kChecked, 4>(r_[op.b] + (op.kind == Kind::LdrReg ? r_[op.c] : op.imm), v, op)) return Exit::Fault;
            r_[op.a] = v;
            goto next;
        }
        case Kind::LdrhReg:
        case Kind::LdrhImm: {
            uint32_t v;
            if (!read<kChecked, 2>(r_[op.b] + (op.kind == Kind::LdrhReg ? r_[op.c] : op.imm), v, op)) return Exit::Fault;
            r_[op.a] = v;
            goto next;
        }
        case Kind::LdrbReg:
        case Kind::LdrbImm: {
            uint32_t v;
            if (!read<kChecked, 1>(r_[op.b] + (op.kind == Kind::LdrbReg ? r_[op.c] : op.imm), v, op)) return Exit::Fault;
            r_[op.a] = v;
            goto next;
        }
        case Kind::LdrsbReg: {
            uint32_t v;
            if (!read<kChecked, 1>(r_[op.b] + r_[op.c], v, op)) return Exit::Fault;
            r_[op.a] = sign8(v);
            goto next;
        }
        case Kind::LdrshReg: {
            uint32_t v;
            if (!read<kChecked, 2>(r_[op.b] + r_[op.c], v, op)) return Exit::Fault;
            r_[op.a] = sign16(v);
            goto next;
        }
        case Kind::StrReg:
        case Kind::StrImm:
            if (!write<kChecked, 4>(r_[op.b] + (op.kind == Kind::StrReg ? r_[op.c] : op.imm), r_[op.a], op)) return Exit::Fault;
            goto next;
        case Kind::StrhReg:
        case Kind::StrhImm:
            if (!write<kChecked, 2>(r_[op.b] + (op.kind == Kind::StrhReg ? r_[op.c] : op.imm), r_[op.a] & 0xFFFFu, op)) return Exit::Fault;
            goto next;
        case Kind::StrbReg:
        case Kind::StrbImm:
            if (!write<kChecked, 1>(r_[op.b] + (op.kind == Kind::StrbReg ? r_[op.c] : op.imm), r_[op.a] & 0xFFu, op)) return Exit::Fault;
            goto next;
        case Kind::LdrSp: {
            uint32_t v;
            if (!read<kChecked, 4>(r_[13] + op.imm, v, op)) return Exit::Fault;
            r_[op.a] = v;
            goto next;
        }
        case Kind::StrSp:
            if (!write<kChecked, 4>(r_[13] + op.imm, r_[op.a], op)) return Exit::Fault;
            goto next;
        case Kind::Adr: r_[op.a] = op.imm; break;
        case Kind::AddRdSp: r_[op.a] = r_[13] + op.imm; break;
        case Kind::AddSp: r_[13] += op.imm; break;
        case Kind::SubSp:
            r_[13] -= op.imm;
            if (!note_sp(r_[13])) return Exit::Fault;
            break;
        case Kind::Push: {
            const uint32_t sp = r_[13] - 4u * static_cast<uint32_t>(std::popcount(op.imm));
            if (!note_sp(sp)) return Exit::Fault;
            if (!transfer<kChecked>(sp, op.imm, false, op, nullptr)) return Exit::Fault;
            r_[13] = sp;
            goto next;
        }
        case Kind::Pop:
        case Kind::PopPc: {
            std::array<uint32_t, 16> loaded;
            const uint32_t list = op.imm | (op.kind == Kind::PopPc ? 1u << 15 : 0u);
            const uint32_t sp = r_[13];
            if (!transfer<kChecked>(sp, list, true, op, loaded.data())) return Exit::Fault;
            for (uint32_t left = op.imm; left != 0; left &= left - 1) r_[static_cast<size_t>(std::countr_zero(left))] = loaded[static_cast<size_t>(std::countr_zero(left))];
            r_[13] = sp + 4u * static_cast<uint32_t>(std::popcount(list));
            if (op.kind == Kind::Pop) goto next;
            if (!interworking<kChecked>(op, loaded[15], true)) return Exit::Fault;
            goto after;
        }
        case Kind::Stm: {
            const uint32_t base = r_[op.b];
            if (!transfer<kChecked>(base, op.imm, false, op, nullptr)) return Exit::Fault;
            r_[op.b] = base + 4u * static_cast<uint32_t>(std::popcount(op.imm));
            goto next;
        }
        case Kind::Ldm: {
            std::array<uint32_t, 16> loaded;
            const uint32_t base = r_[op.b];
            if (!transfer<kChecked>(base, op.imm, true, op, loaded.data())) return Exit::Fault;
            for (uint32_t left = op.imm; left != 0; left &= left - 1) r_[static_cast<size_t>(std::countr_zero(left))] = loaded[static_cast<size_t>(std::countr_zero(left))];
            if (!((op.imm >> op.b) & 1u)) r_[op.b] = base + 4u * static_cast<uint32_t>(std::popcount(op.imm));
            goto next;
        }

        // ---------------------------------------------------------- extends and reverses
        case Kind::Sxth: r_[op.a] = sign16(r_[op.b]); break;
        case Kind::Sxtb: r_[op.a] = sign8(r_[op.b]); break;
        case Kind::Uxth: r_[op.a] = r_[op.b] & 0xFFFFu; break;
        case Kind::Uxtb: r_[op.a] = r_[op.b] & 0xFFu; break;
        case Kind::Rev: r_[op.a] = __builtin_bswap32(r_[op.b]); break;
        case Kind::Rev16: {
            const uint32_t x = r_[op.b];
            r_[op.a] = ((x & 0xFF00'FF00u) >> 8) | ((x & 0x00FF'00FFu) << 8);
            break;
        }
        case Kind::Revsh: r_[op.a] = sign16(__builtin_bswap16(static_cast<uint16_t>(r_[op.b]))); break;

        // ---------------------------------------------------------- branches
        case Kind::B:
            if ((op.flags & m0::kIdle) && !stepping_) {
                // Not counted while the loop is skipped over; counted when its branch runs.
                --instructions_;
                if constexpr (kChecked) {
                    --run_instructions_;
                    --trace_instructions_;
                }
                const Idle idle = idle_loop(op);
                if (idle == Idle::Fault) return Exit::Fault;
                if (idle == Idle::Leave) return Exit::Stop;
                ++instructions_;
                if constexpr (kChecked) {
                    ++run_instructions_;
                    ++trace_instructions_;
                }
            }
            cycles_ += op.cycles;
            jump<kChecked>(op, op.imm, 0);
            goto after;
        case Kind::BCond:
            cycles_ += op.cycles;
            if (condition(op.a)) {
                jump<kChecked>(op, op.imm, 1);
                goto after;
            }
            if constexpr (kChecked) {  // the cost reports' blocks end at every branch
                end_run(op.pc + 2);
                report_start_ = op.pc + 2;
            }
            goto next;
        case Kind::Bl:
            r_[14] = (op.pc + 4) | 1u;
            cycles_ += op.cycles;
            jump<kChecked>(op, op.imm, 0);
            goto after;

        // ---------------------------------------------------------- system
        case Kind::Cps:
            if (privileged()) {
                primask_ = op.imm;
                if (op.imm == 0) exceptions_may_change();
            }
            break;
        case Kind::Msr:
            if (!write_special(op.imm, r_[op.b])) return Exit::Fault;
            cycles_ += op.cycles;
            ip_ += 2;
            goto after;
        case Kind::Mrs:
            if (op.a != 15) r_[op.a] = read_special(op.imm);
            cycles_ += op.cycles;
            ip_ += 2;
            goto after;
        case Kind::Barrier:
            cycles_ += op.cycles;
            ip_ += 2;
            goto after;
        case Kind::Nop:
        case Kind::Yield: break;
        case Kind::Sev: event_ = true; break;
        case Kind::Wfe:
            if (event_) {
                event_ = false;
                break;
            }
            [[fallthrough]];
        case Kind::Wfi:
            cycles_ += op.cycles;
            ++ip_;
            if constexpr (kChecked) {
                if (tracer_ != nullptr) tracer_->block_end(state(), trace_instructions_);
                trace_instructions_ = 0;
            }
            return Exit::Sleep;
        case Kind::Svc:
            cycles_ += op.cycles;
            ++ip_;
            if (!supervisor_call(op)) return Exit::Fault;
            goto after;
        case Kind::Bkpt:
            --instructions_;
            if (interrupt_ != nullptr) {
                halt_ = DebugHalt{HaltReason::Breakpoint, op.pc, {}};
                return Exit::Halt;
            }
            fault("BKPT #" + std::to_string(op.imm) + " with no debugger attached (a HardFault on the chip)" + at_instruction(op));
            return Exit::Fault;
        case Kind::Udf:
        case Kind::Undefined:
            --instructions_;
            fault("undefined instruction " + encoding_of(op) + " (a HardFault on the chip)" + at_instruction(op));
            return Exit::Fault;
        case Kind::NoCode:
            --instructions_;
            fault("instruction fetch from " + hex32(op.pc) + ", where there is no code");
            return Exit::Fault;
        case Kind::Breakpoint:
            if (interrupt_ != nullptr && !stepping_ && skip_breakpoint_ != op.pc) {
                --instructions_;
                halt_ = DebugHalt{HaltReason::Breakpoint, op.pc, {}};
                return Exit::Halt;
            }
            skip_breakpoint_.reset();
            op.kind = op.saved;
            --instructions_;
            if constexpr (kChecked) {
                --run_instructions_;
                --trace_instructions_;
            }
            goto dispatch;
        case Kind::Undecoded:
            decode_at(*ip_);
            op = *ip_;
            --instructions_;
            if constexpr (kChecked) {
                --run_instructions_;
                --trace_instructions_;
            }
            goto dispatch;
        case Kind::Count: break;
        }
        // A one-cycle instruction of 16 bits that does not branch.
        cycles_ += op.cycles;
    next:
        ++ip_;
    after:
        if constexpr (kChecked) {
            if (chip_->faulted()) return Exit::Fault;
            if (halt_) return Exit::Halt;  // a watchpoint
            if (stepping_) {
                halt_ = DebugHalt{HaltReason::Step, pc(), {}};
                return Exit::Halt;
            }
        }
    }
}

template M0Core::Exit M0Core::execute<false>();
template M0Core::Exit M0Core::execute<true>();

}  // namespace sim
