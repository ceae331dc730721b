// Thumb instructions of ARMv6-M decoded once into a form the interpreter runs
// without looking at the encoding again: the operation, its registers, its
// immediate (a literal pool value or a branch target already resolved), and
// its cycles at zero wait states.
#pragma once

#include <cstdint>

namespace sim::m0 {

// One operation per distinct behaviour; variants that differ in how an
// operand is found (immediate or register, low or high register) are
// separate kinds so that the interpreter does not decide that again.
enum class Kind : uint8_t {
    Undecoded,  // not decoded yet: the interpreter decodes and runs it
    // Shifts by immediate, add and subtract (register or 3-bit immediate), and
    // the 8-bit immediate forms.
    LslImm, LsrImm, AsrImm, MovsReg,
    AddReg, SubReg, AddImm3, SubImm3,
    MovImm, CmpImm, AddImm8, SubImm8,
    // Data processing on low registers.
    And, Eor, LslReg, LsrReg, AsrReg, Adc, Sbc, RorReg, Tst, Rsb, Cmp, Cmn, Orr, Mul, Bic, Mvn,
    // High registers: ADD, CMP, MOV (a write to PC is a branch), BX, BLX.
    AddHi, CmpHi, MovHi, AddPc, MovPc, Bx, Blx,
    // Loads and stores.
    LdrLit,       // from flash: the value resolved at decode
    LdrLitRam,    // from code in RAM: read when it runs
    StrReg, StrhReg, StrbReg, LdrsbReg, LdrReg, LdrhReg, LdrbReg, LdrshReg,
    StrImm, LdrImm, StrbImm, LdrbImm, StrhImm, LdrhImm,
    StrSp, LdrSp,
    Adr, AddRdSp, AddSp, SubSp,
    Sxth, Sxtb, Uxth, Uxtb, Rev, Rev16, Revsh,
    Push, Pop, PopPc, Stm, Ldm,
    // Control: B<cond> one kind per condition, in encoding order.
    BEq, BNe, BCs, BCc, BMi, BPl, BVs, BVc, BHi, BLs, BGe, BLt, BGt, BLe,
    B, Bl, Svc, Bkpt, Udf, Undefined,
    Cps, Msr, Mrs, Barrier, Nop, Yield, Wfe, Wfi, Sev,
    // Not instructions.
    Breakpoint,  // a debugger's breakpoint on the instruction (the original kind in `saved`)
    NoCode,      // an address where no code can be fetched
    Count
};

// B<cond> for condition `cond` (0..13, the encoding's).
constexpr Kind branch_if(unsigned cond) { return static_cast<Kind>(static_cast<unsigned>(Kind::BEq) + cond); }
static_assert(branch_if(13) == Kind::BLe);

struct Op {
    Kind kind = Kind::Undecoded;
    uint8_t a = 0;  // Rd / Rt / Rdn (the destination)
    uint8_t b = 0;  // Rn / Rm of a two-register form, the base register of a load or store
    uint8_t c = 0;  // Rm of a three-register form; the number of registers of PUSH, POP, LDM and STM
    uint8_t cycles = 1;  // zero wait states; a taken conditional branch adds one
    uint8_t size = 2;    // bytes: 2, or 4 for BL, MSR, MRS and the barriers
    // Flags about the instruction (see the k* bits below).
    uint8_t flags = 0;
    Kind saved = Kind::Undecoded;  // for Breakpoint: the kind it replaces
    uint32_t imm = 0;   // immediate, literal value, register list, SYSm, or branch target
    uint32_t pc = 0;    // the instruction's own address
};
static_assert(sizeof(Op) == 16, "the decoded table is 16 bytes a halfword");

// Op::flags
inline constexpr uint8_t kIdle = 1;         // B to itself, or back over NOPs only: an idle loop
inline constexpr uint8_t kLiteralFlash = 2;  // a literal load from flash (it waits for the flash)

// The memory code is decoded from: `size` bytes at bus address `base`.
// `constant` says whether its contents stay as they are while decoded code
// is kept (flash: a literal pool value is then resolved at decode).
struct CodeView {
    uint32_t base;
    const uint8_t* bytes;
    uint32_t size;
    bool constant;
    bool contains(uint32_t address, uint32_t length) const { return address - base < size && size - (address - base) >= length; }
    uint16_t read16(uint32_t address) const { return static_cast<uint16_t>(bytes[address - base] | bytes[address - base + 1] << 8); }
};

// Decodes the instruction at `pc` (which `code` holds, halfword aligned).
Op decode(const CodeView& code, uint32_t pc);

// Whether a halfword starts a 32-bit instruction.
constexpr bool is_32bit(uint16_t hw1) { return (hw1 & 0xF800u) >= 0xE800u; }

}  // namespace sim::m0
