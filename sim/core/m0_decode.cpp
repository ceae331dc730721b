// The Thumb decoder of ARMv6-M (the encodings of its instruction set
// summary): every 16-bit encoding, and the 32-bit BL, MSR, MRS, DSB, DMB and
// ISB. Everything else is Undefined (or Udf, the permanently undefined
// encodings), which the interpreter reports as a fault.
#include "m0_decode.h"

namespace sim::m0 {

namespace {

int32_t sign_extend(uint32_t value, unsigned bits) {
    const uint32_t m = 1u << (bits - 1);
    return static_cast<int32_t>((value ^ m) - m);
}

bool is_nop(uint16_t hw) { return hw == 0xBF00 || hw == 0x46C0; }  // NOP, MOV r8, r8

Op make(Kind kind, uint32_t pc, uint8_t cycles = 1) {
    Op op;
    op.kind = kind;
    op.pc = pc;
    op.cycles = cycles;
    return op;
}

Op decode_32(uint32_t pc, uint16_t hw1, uint16_t hw2) {
    Op op = make(Kind::Undefined, pc, 1);
    op.size = 4;
    if ((hw1 & 0xF800) != 0xF000 || (hw2 & 0x8000) == 0) return op;  // 11101 and 11111 are not used
    const unsigned op1 = (hw1 >> 4) & 0x7Fu;
    const unsigned op2 = (hw2 >> 12) & 7u;
    if ((op2 & 5u) == 5u) {  // BL
        const uint32_t s = (hw1 >> 10) & 1u, j1 = (hw2 >> 13) & 1u, j2 = (hw2 >> 11) & 1u;
        const uint32_t i1 = ~(j1 ^ s) & 1u, i2 = ~(j2 ^ s) & 1u;
        const uint32_t imm = (s << 24) | (i1 << 23) | (i2 << 22) | ((hw1 & 0x3FFu) << 12) | ((hw2 & 0x7FFu) << 1);
        op.kind = Kind::Bl;
        op.cycles = 3;
        op.imm = pc + 4 + static_cast<uint32_t>(sign_extend(imm, 25));
        return op;
    }
    if (op2 == 2 && op1 == 0x7F) {  // UDF.W
        op.kind = Kind::Udf;
        return op;
    }
    if ((op2 & 5u) != 0) return op;
    // MSR, MRS and the barriers, with their fixed bits as the architecture
    // gives them (other values are unpredictable: taken as undefined).
    if ((hw1 & 0xFFF0u) == 0xF380u && (hw2 & 0xFF00u) == 0x8800u) {  // MSR SYSm, Rn
        op.kind = Kind::Msr;
        op.cycles = 3;
        op.b = static_cast<uint8_t>(hw1 & 0xFu);
        op.imm = hw2 & 0xFFu;
    } else if (hw1 == 0xF3BFu && ((hw2 & 0xFFF0u) == 0x8F40u || (hw2 & 0xFFF0u) == 0x8F50u || (hw2 & 0xFFF0u) == 0x8F60u)) {
        op.kind = Kind::Barrier;  // DSB, DMB, ISB
        op.cycles = 3;
    } else if (hw1 == 0xF3EFu && (hw2 & 0xF000u) == 0x8000u) {  // MRS Rd, SYSm
        op.kind = Kind::Mrs;
        op.cycles = 3;
        op.a = static_cast<uint8_t>((hw2 >> 8) & 0xFu);
        op.imm = hw2 & 0xFFu;
    }
    (void)op1;
    return op;
}

Op decode_misc(uint32_t pc, uint16_t hw) {
    // 1011 xxxx: SP adjustment, extends, PUSH/POP, CPS, reverses, BKPT, hints.
    Op op = make(Kind::Undefined, pc);
    const unsigned rd = hw & 7u, rm = (hw >> 3) & 7u;
    switch ((hw >> 8) & 0xFu) {
    case 0x0:
        op.kind = (hw & 0x80) ? Kind::SubSp : Kind::AddSp;
        op.imm = (hw & 0x7Fu) * 4;
        return op;
    case 0x2: {
        static constexpr Kind kExtends[4] = {Kind::Sxth, Kind::Sxtb, Kind::Uxth, Kind::Uxtb};
        op.kind = kExtends[(hw >> 6) & 3u];
        op.a = static_cast<uint8_t>(rd);
        op.b = static_cast<uint8_t>(rm);
        return op;
    }
    case 0x4:
    case 0x5: {
        op.kind = Kind::Push;
        op.imm = hw & 0xFFu;
        if (hw & 0x100) op.imm |= 1u << 14;  // LR
        const unsigned n = static_cast<unsigned>(__builtin_popcount(op.imm));
        op.cycles = static_cast<uint8_t>(1 + n);
        op.c = static_cast<uint8_t>(n);
        if (n == 0) op.kind = Kind::Undefined;  // an empty list is unpredictable
        return op;
    }
    case 0x6:
        if ((hw & 0xFFEF) == 0xB662) {  // CPSIE i / CPSID i
            op.kind = Kind::Cps;
            op.imm = (hw >> 4) & 1u;  // 1: disable (set PRIMASK)
        }
        return op;
    case 0xA: {
        const unsigned sub = (hw >> 6) & 3u;
        if (sub == 2) return op;
        static constexpr Kind kReverses[4] = {Kind::Rev, Kind::Rev16, Kind::Undefined, Kind::Revsh};
        op.kind = kReverses[sub];
        op.a = static_cast<uint8_t>(rd);
        op.b = static_cast<uint8_t>(rm);
        return op;
    }
    case 0xC:
    case 0xD: {
        op.imm = hw & 0xFFu;
        const bool pc_too = hw & 0x100;
        const unsigned n = static_cast<unsigned>(__builtin_popcount(hw & 0x1FFu));
        if (n == 0) return op;  // an empty list is unpredictable
        op.kind = pc_too ? Kind::PopPc : Kind::Pop;
        op.c = static_cast<uint8_t>(n);
        op.cycles = static_cast<uint8_t>((pc_too ? 3 : 1) + n);
        return op;
    }
    case 0xE:
        op.kind = Kind::Bkpt;
        op.imm = hw & 0xFFu;
        return op;
    case 0xF:
        if (hw & 0xFu) return op;  // IT does not exist in ARMv6-M
        switch ((hw >> 4) & 0xFu) {
        case 0: op.kind = Kind::Nop; break;
        case 1: op.kind = Kind::Yield; break;
        case 2: op.kind = Kind::Wfe; op.cycles = 2; break;
        case 3: op.kind = Kind::Wfi; op.cycles = 2; break;
        case 4: op.kind = Kind::Sev; break;
        default: op.kind = Kind::Nop; break;  // unallocated hints execute as NOPs
        }
        return op;
    default:
        return op;
    }
}

}  // namespace

Op decode(const CodeView& code, uint32_t pc) {
    const uint16_t hw = code.read16(pc);
    if (is_32bit(hw)) {
        if (!code.contains(pc + 2, 2)) return make(Kind::NoCode, pc);
        return decode_32(pc, hw, code.read16(pc + 2));
    }
    const uint8_t rd = static_cast<uint8_t>(hw & 7u), rn = static_cast<uint8_t>((hw >> 3) & 7u),
                  rm = static_cast<uint8_t>((hw >> 6) & 7u), r8 = static_cast<uint8_t>((hw >> 8) & 7u);
    const uint32_t imm5 = (hw >> 6) & 0x1Fu, imm8 = hw & 0xFFu;
    Op op = make(Kind::Undefined, pc);
    op.a = rd;
    op.b = rn;
    op.c = rm;
    switch (hw >> 11) {
    case 0x00: op.kind = imm5 == 0 ? Kind::MovsReg : Kind::LslImm; op.imm = imm5; return op;
    case 0x01: op.kind = Kind::LsrImm; op.imm = imm5 == 0 ? 32 : imm5; return op;
    case 0x02: op.kind = Kind::AsrImm; op.imm = imm5 == 0 ? 32 : imm5; return op;
    case 0x03: {
        static constexpr Kind kForms[4] = {Kind::AddReg, Kind::SubReg, Kind::AddImm3, Kind::SubImm3};
        op.kind = kForms[(hw >> 9) & 3u];
        op.imm = rm;
        return op;
    }
    case 0x04: op.kind = Kind::MovImm; op.a = r8; op.imm = imm8; return op;
    case 0x05: op.kind = Kind::CmpImm; op.a = r8; op.imm = imm8; return op;
    case 0x06: op.kind = Kind::AddImm8; op.a = r8; op.imm = imm8; return op;
    case 0x07: op.kind = Kind::SubImm8; op.a = r8; op.imm = imm8; return op;
    case 0x08:
        if ((hw & 0x0400) == 0) {  // data processing: Rdn = Rdn op Rm (Rm in bits 5:3)
            static constexpr Kind kAlu[16] = {Kind::And, Kind::Eor, Kind::LslReg, Kind::LsrReg, Kind::AsrReg, Kind::Adc,
                                              Kind::Sbc, Kind::RorReg, Kind::Tst, Kind::Rsb, Kind::Cmp, Kind::Cmn,
                                              Kind::Orr, Kind::Mul, Kind::Bic, Kind::Mvn};
            op.kind = kAlu[(hw >> 6) & 0xFu];
            return op;
        } else {  // special data processing and branch exchange, on all sixteen registers
            const uint8_t d = static_cast<uint8_t>((hw & 7u) | ((hw >> 4) & 8u)), m = static_cast<uint8_t>((hw >> 3) & 0xFu);
            op.a = d;
            op.b = m;
            switch ((hw >> 8) & 3u) {
            case 0:
                op.kind = d == 15 ? Kind::AddPc : Kind::AddHi;
                if (d == 15) op.cycles = 2;
                break;
            case 1: op.kind = Kind::CmpHi; break;
            case 2:
                op.kind = d == 15 ? Kind::MovPc : Kind::MovHi;
                if (d == 15) op.cycles = 2;
                break;
            case 3:
                // Bits 2:0 should be zero, else the result is unpredictable:
                // taken as undefined where bit 1 or 0 is set and as the
                // branch where only bit 2 is, as the reference engine does.
                if (hw & 3u) break;
                op.kind = (hw & 0x80) ? Kind::Blx : Kind::Bx;
                op.cycles = 2;
                break;
            }
            return op;
        }
    case 0x09: {  // LDR Rt, [PC, #imm8 * 4]
        const uint32_t at = ((pc + 4) & ~3u) + imm8 * 4;
        op.a = r8;
        op.b = static_cast<uint8_t>(imm8);
        op.cycles = 2;
        op.imm = at;
        op.kind = Kind::LdrLitRam;
        if (code.constant && code.contains(at, 4)) {
            op.kind = Kind::LdrLit;
            op.flags |= kLiteralFlash;
            op.imm = static_cast<uint32_t>(code.read16(at)) | static_cast<uint32_t>(code.read16(at + 2)) << 16;
        }
        return op;
    }
    case 0x0A:
    case 0x0B: {  // load/store with register offset: Rt, [Rn, Rm]
        static constexpr Kind kForms[8] = {Kind::StrReg, Kind::StrhReg, Kind::StrbReg, Kind::LdrsbReg,
                                           Kind::LdrReg, Kind::LdrhReg, Kind::LdrbReg, Kind::LdrshReg};
        op.kind = kForms[(hw >> 9) & 7u];
        op.cycles = 2;
        return op;
    }
    case 0x0C: op.kind = Kind::StrImm; op.imm = imm5 * 4; op.cycles = 2; return op;
    case 0x0D: op.kind = Kind::LdrImm; op.imm = imm5 * 4; op.cycles = 2; return op;
    case 0x0E: op.kind = Kind::StrbImm; op.imm = imm5; op.cycles = 2; return op;
    case 0x0F: op.kind = Kind::LdrbImm; op.imm = imm5; op.cycles = 2; return op;
    case 0x10: op.kind = Kind::StrhImm; op.imm = imm5 * 2; op.cycles = 2; return op;
    case 0x11: op.kind = Kind::LdrhImm; op.imm = imm5 * 2; op.cycles = 2; return op;
    case 0x12: op.kind = Kind::StrSp; op.a = r8; op.imm = imm8 * 4; op.cycles = 2; return op;
    case 0x13: op.kind = Kind::LdrSp; op.a = r8; op.imm = imm8 * 4; op.cycles = 2; return op;
    case 0x14: op.kind = Kind::Adr; op.a = r8; op.imm = ((pc + 4) & ~3u) + imm8 * 4; return op;
    case 0x15: op.kind = Kind::AddRdSp; op.a = r8; op.imm = imm8 * 4; return op;
    case 0x16:
    case 0x17: return decode_misc(pc, hw);
    case 0x18:
    case 0x19: {  // STM / LDM Rn!, {list}
        op.b = r8;
        op.imm = imm8;
        const unsigned n = static_cast<unsigned>(__builtin_popcount(imm8));
        if (n == 0) return op;  // an empty list is unpredictable
        op.kind = (hw & 0x0800) ? Kind::Ldm : Kind::Stm;
        op.c = static_cast<uint8_t>(n);
        op.cycles = static_cast<uint8_t>(1 + n);
        return op;
    }
    case 0x1A:
    case 0x1B: {
        const unsigned cond = (hw >> 8) & 0xFu;
        if (cond == 0xE) {
            op.kind = Kind::Udf;
        } else if (cond == 0xF) {
            op.kind = Kind::Svc;
            op.imm = imm8;
        } else {
            op.kind = branch_if(cond);
            op.imm = pc + 4 + static_cast<uint32_t>(sign_extend(imm8, 8) * 2);
        }
        return op;
    }
    case 0x1C: {  // B
        op.kind = Kind::B;
        op.cycles = 2;
        op.imm = pc + 4 + static_cast<uint32_t>(sign_extend(hw & 0x7FFu, 11) * 2);
        // An idle loop: a branch to itself, or back over nothing but NOPs.
        bool idle = op.imm <= pc && code.contains(op.imm, pc - op.imm);
        for (uint32_t a = op.imm; idle && a < pc; a += 2) idle = is_nop(code.read16(a));
        if (idle) op.flags |= kIdle;
        return op;
    }
    default: return op;  // 32-bit encodings are handled above
    }
}

}  // namespace sim::m0
