/*
 * Works out ahead of execution what a block of Thumb code costs and what its loads and stores may
 * touch. analyse_block walks the block one instruction at a time: decode_cost supplies cycles,
 * stack movement and written registers, and classify judges each access from the register values
 * that KnownRegisters has gathered so far. Each access is classified before its own instruction
 * updates those values, an order that must be kept. Two further passes over the collected accesses
 * then fill in what depends on later ones. BlockCache stores the results, by halfword slot for
 * flash and in a map for other addresses, until forget drops those whose code has changed.
 */
#include "cycle_model.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "chip.h"

namespace sim {

namespace {
// Flipping the sign bit and subtracting it again spreads it upwards: 0xFE with 8 bits becomes
// 0x7E, minus 0x80 is -2. The value must have no bits set above the given width.
int32_t sign_extend(uint32_t value, unsigned bits) {
    const uint32_t m = 1u << (bits - 1);
    return static_cast<int32_t>((value ^ m) - m);
}

// What a block knows of its low registers from its own instructions: a
// constant (from a literal pool entry or immediates), an address on the
// stack (from SP), or nothing (what they held on entry, a loaded value).
class KnownRegisters {
public:
    struct Value {
        enum Kind : uint8_t { Unknown, Constant, Stack } kind = Unknown;
        // Meaningful only for Constant; the offset within the stack is not tracked.
        uint32_t value = 0;
    };

    const Value& operator[](unsigned r) const { return regs_[r & 7u]; }

    // The effect of the instruction `hw` at `pc`, which writes `written`.
    void step(uint32_t pc, uint16_t hw, uint8_t written, const Fetch16& fetch16) {
        Value result;  // the new value of the one register the instruction computes, if it is known
        int target = -1;
        const auto constant = [](uint32_t v) { return Value{Value::Constant, v}; };
        const auto both = [&](unsigned a, unsigned b) { return regs_[a].kind == Value::Constant && regs_[b].kind == Value::Constant; };
        const unsigned rd = hw & 7u, rn = (hw >> 3) & 7u, rm = (hw >> 6) & 7u, r8 = (hw >> 8) & 7u;
        const uint32_t imm5 = (hw >> 6) & 0x1Fu, imm8 = hw & 0xFFu;
        switch (hw >> 11) {
        // A shift by 0 is the register form of MOVS, so constants are carried through a plain
        // copy. A Stack value is not: the copy becomes Unknown.
        case 0x00: target = rd; if (regs_[rn].kind == Value::Constant) result = constant(regs_[rn].value << imm5); break;
        // A shift field of 0 encodes LSR #32, whose result is 0; it is handled apart because
        // shifting a 32-bit value by 32 is undefined in C++.
        case 0x01: target = rd; if (regs_[rn].kind == Value::Constant) result = constant(imm5 ? regs_[rn].value >> imm5 : 0); break;
        case 0x03: {
            target = rd;
            const bool immediate = hw & 0x0400, sub = hw & 0x0200;
            if (regs_[rn].kind == Value::Constant && (immediate || regs_[rm].kind == Value::Constant)) {
                // The 3-bit immediate sits in the same bits as Rm, so the field itself is the
                // operand: 0x1D08 (ADDS r0, r1, #4) gives rm = 4.
                const uint32_t operand = immediate ? rm : regs_[rm].value;
                result = constant(sub ? regs_[rn].value - operand : regs_[rn].value + operand);
            }
            break;
        }
        case 0x04: target = static_cast<int>(r8); result = constant(imm8); break;
        case 0x06: target = static_cast<int>(r8); if (regs_[r8].kind == Value::Constant) result = constant(regs_[r8].value + imm8); break;
        case 0x07: target = static_cast<int>(r8); if (regs_[r8].kind == Value::Constant) result = constant(regs_[r8].value - imm8); break;
        case 0x08: {
            if ((hw & 0xFC00) == 0x4000) {  // ALU
                target = rd;
                const uint32_t a = regs_[rd].value, b = regs_[rn].value;
                switch ((hw >> 6) & 0xFu) {
                case 0x0: if (both(rd, rn)) result = constant(a & b); break;
                case 0x1: if (both(rd, rn)) result = constant(a ^ b); break;
                case 0xC: if (both(rd, rn)) result = constant(a | b); break;
                case 0xE: if (both(rd, rn)) result = constant(a & ~b); break;
                case 0xF: if (regs_[rn].kind == Value::Constant) result = constant(~b); break;
                // The remaining operations leave the result Unknown. Some depend on the carry
                // flag, which is not tracked here.
                default: break;
                }
            } else if ((hw & 0xFC00) == 0x4400) {  // hi-register ADD / MOV
                // The fourth bit of the destination is kept apart, in bit 7. 0x4668 (MOV r0, SP)
                // gives d = 0, m = 13 and op = 2, so r0 is marked as a stack address.
                const unsigned d = (hw & 7u) | ((hw >> 4) & 8u), m = (hw >> 3) & 0xFu;
                const unsigned op = (hw >> 8) & 3u;
                if (d < 8 && op == 2) {
                    target = static_cast<int>(d);
                    if (m < 8) result = regs_[m];
                    else if (m == 13) result = Value{Value::Stack, 0};
                } else if (d < 8 && op == 0) {
                    target = static_cast<int>(d);
                    if (m < 8 && both(d, m)) result = constant(regs_[d].value + regs_[m].value);
                    else if (m == 13) result = Value{Value::Stack, 0};
                }
            }
            break;
        }
        case 0x09: {  // LDR Rt, [PC, #imm]
            target = static_cast<int>(r8);
            // The base is PC + 4 rounded down to a word: at 0x1002 with imm8 = 1 it is 0x1004, and
            // the literal is read from 0x1008.
            const uint32_t at = ((pc + 4) & ~3u) + imm8 * 4;
            result = constant(static_cast<uint32_t>(fetch16(at)) | static_cast<uint32_t>(fetch16(at + 2)) << 16);
            break;
        }
        case 0x14: target = static_cast<int>(r8); result = constant(((pc + 4) & ~3u) + imm8 * 4); break;  // ADR
        case 0x15: target = static_cast<int>(r8); result = Value{Value::Stack, 0}; break;                  // ADD Rd, SP, #imm
        default: break;
        }
        // Everything written is forgotten first, which covers loaded values and written-back
        // bases; only then does a computed result go in. The operands were read above, before this
        // wipe.
        for (unsigned r = 0; r < 8; ++r)
            if ((written >> r) & 1u) regs_[r] = Value{};
        // The check against `written` protects TST, CMP and CMN: they set a target in the ALU case
        // but write no register, so the old value must survive.
        if (target >= 0 && ((written >> target) & 1u)) regs_[static_cast<unsigned>(target)] = result;
    }

private:
    std::array<Value, 8> regs_{};
};

bool peripheral_address(uint32_t a) { return (a >= 0x4000'0000u && a < 0x6000'0000u) || a >= 0xE000'0000u; }

// Where the access `hw` goes, as far as the block knows it.
BlockCost::Access::Known classify(uint16_t hw, const KnownRegisters& regs, uint32_t& address) {
    using Known = BlockCost::Access::Known;
    using Value = KnownRegisters::Value;
    // LDM and STM keep the base register in bits 8 to 10, the other forms in bits 3 to 5.
    const unsigned base = (hw >> 12) == 0xC ? (hw >> 8) & 7u : (hw >> 3) & 7u;
    if (regs[base].kind == Value::Stack) return Known::NotPeripheral;
    const bool indexed = (hw >> 12) == 0x5;
    // Without a constant base, and a constant index where there is one, the answer is No and
    // `address` is left as the caller had it.
    if (regs[base].kind != Value::Constant || (indexed && regs[(hw >> 6) & 7u].kind != Value::Constant)) return Known::No;
    const auto range = access_range(hw, [&](unsigned r) { return regs[r].value; });
    address = range->address;
    return peripheral_address(address) ? Known::Peripheral : Known::NotPeripheral;
}
}  // namespace

// Fields not set for an encoding keep the defaults of InstructionCost, so the early returns below
// depend on those.
InstructionCost decode_cost(uint32_t address, uint16_t hw1, uint16_t hw2) {
    InstructionCost c;
    // A first halfword from 0xE800 upwards opens a 32-bit instruction; 0xE000 to 0xE7FF is still
    // the 16-bit B.
    if ((hw1 & 0xF800) >= 0xE800) {  // 32-bit encodings
        c.size = 4;
        if ((hw1 & 0xF800) == 0xF000 && (hw2 & 0xD000) == 0xD000) {  // BL
            c.cycles = 3;
            c.branch = true;
            const uint32_t s = (hw1 >> 10) & 1u, j1 = (hw2 >> 13) & 1u, j2 = (hw2 >> 11) & 1u;
            // The two upper offset bits are stored mixed with the sign. For 0xF7FF 0xFFFE, s, j1
            // and j2 are 1, so i1 and i2 are 1 and imm is 0x1FFFFFC, or -4: the target is the BL
            // itself.
            const uint32_t i1 = ~(j1 ^ s) & 1u, i2 = ~(j2 ^ s) & 1u;
            const uint32_t imm = (s << 24) | (i1 << 23) | (i2 << 22) | ((hw1 & 0x3FFu) << 12) | ((hw2 & 0x7FFu) << 1);
            c.target = address + 4 + static_cast<uint32_t>(sign_extend(imm, 25));
        } else {
            c.cycles = 3;  // MSR, MRS, DMB, DSB, ISB
            if ((hw1 & 0xFFF0) == 0xF3E0 && ((hw2 >> 8) & 0xFu) < 8) c.written_regs = static_cast<uint8_t>(1u << ((hw2 >> 8) & 7u));  // MRS
        }
        return c;
    }
    switch (hw1 >> 12) {
    case 0x0:
    case 0x1:
        c.written_regs = static_cast<uint8_t>(1u << (hw1 & 7u));
        return c;  // shifts, add/sub
    case 0x2:
    case 0x3:
        // The value 5 is CMP with an immediate, which changes flags only.
        if ((hw1 >> 11) != 0x5) c.written_regs = static_cast<uint8_t>(1u << ((hw1 >> 8) & 7u));
        return c;  // immediate moves, compares, add/sub
    case 0x4:
        if ((hw1 & 0xFC00) == 0x4000) {  // ALU (MULS: single-cycle multiplier); TST, CMP, CMN write no register
            const uint32_t op = (hw1 >> 6) & 0xFu;
            if (op != 0x8 && op != 0xA && op != 0xB) c.written_regs = static_cast<uint8_t>(1u << (hw1 & 7u));
            return c;
        }
        if ((hw1 & 0xFC00) == 0x4400) {  // hi-register ADD/CMP/MOV, BX/BLX
            const uint32_t op = (hw1 >> 8) & 3u;
            const uint32_t rd = (hw1 & 7u) | ((hw1 >> 4) & 8u);
            if (op != 1 && op != 3 && rd < 8) c.written_regs = static_cast<uint8_t>(1u << rd);
            // SP receives a value that cannot be expressed as a delta, so the block is flagged
            // instead of adding to sp_delta.
            if (op != 1 && rd == 13) c.sp_set = true;
            if (op == 3) {
                c.cycles = 2;
                c.branch = true;
            } else if (op != 1 && rd == 15) {
                c.cycles = 2;
                c.branch = true;
            }
            return c;
        }
        c.cycles = 2;  // LDR literal
        // Marked as a literal and not as memory, so analyse_block counts it but keeps it out of
        // the list of accesses.
        c.literal = true;
        c.written_regs = static_cast<uint8_t>(1u << ((hw1 >> 8) & 7u));
        return c;
    case 0x5:
    case 0x6:
    case 0x7:
    case 0x8: {
        c.cycles = 2;
        c.memory = true;
        const uint8_t rn = static_cast<uint8_t>(1u << ((hw1 >> 3) & 7u));
        c.address_regs = (hw1 >> 12) == 0x5 ? static_cast<uint8_t>(rn | (1u << ((hw1 >> 6) & 7u))) : rn;
        // In the register-offset group the operations 0 to 2 are the stores and 3 to 7 the loads;
        // elsewhere bit 11 tells them apart.
        const bool load = (hw1 >> 12) == 0x5 ? ((hw1 >> 9) & 7u) >= 3 : (hw1 & 0x0800) != 0;
        if (load) c.written_regs = static_cast<uint8_t>(1u << (hw1 & 7u));
        return c;
    }
    case 0x9:
        c.cycles = 2;  // SP-relative: the stack, never a peripheral
        if (hw1 & 0x0800) c.written_regs = static_cast<uint8_t>(1u << ((hw1 >> 8) & 7u));
        return c;
    case 0xA:
        c.written_regs = static_cast<uint8_t>(1u << ((hw1 >> 8) & 7u));  // ADR, ADD Rd, SP
        return c;
    case 0xB:
        if ((hw1 & 0xFF00) == 0xB000) {
            const int32_t imm = static_cast<int32_t>((hw1 & 0x7Fu) * 4);
            // The immediate counts words and bit 7 means subtract: 0xB082 gives -8.
            c.sp_delta = (hw1 & 0x80) ? -imm : imm;
            return c;
        }
        if ((hw1 & 0xFE00) == 0xB400) {  // PUSH
            // Nine bits are counted, the low registers and LR: 0xB510 (PUSH {r4, lr}) has n = 2,
            // so 3 cycles and a delta of -8.
            const int n = __builtin_popcount(hw1 & 0x1FFu);
            c.cycles = static_cast<uint8_t>(1 + n);
            c.sp_delta = -4 * n;
            return c;
        }
        if ((hw1 & 0xFE00) == 0xBC00) {  // POP
            const int n = __builtin_popcount(hw1 & 0x1FFu);
            const bool pc = hw1 & 0x100;
            // Loading PC adds two cycles for the branch: 0xBD10 (POP {r4, pc}) takes 3 + 2 = 5
            // cycles, and POP {r4, r5} takes 3.
            c.cycles = static_cast<uint8_t>((pc ? 3 : 1) + n);
            c.sp_delta = 4 * n;
            c.branch = pc;
            c.written_regs = static_cast<uint8_t>(hw1 & 0xFFu);
            return c;
        }
        if ((hw1 & 0xFF00) == 0xBF00) {  // hints
            // WFI and WFE cost the same, but only WFI is flagged.
            if (hw1 == 0xBF30 || hw1 == 0xBF20) {
                c.cycles = 2;
                c.wfi = hw1 == 0xBF30;
            }
            return c;
        }
        if ((hw1 & 0xFF00) == 0xB200 || (hw1 & 0xFF00) == 0xBA00) c.written_regs = static_cast<uint8_t>(1u << (hw1 & 7u));
        return c;  // extend, reverse, CPS, BKPT
    case 0xC: {
        c.cycles = static_cast<uint8_t>(1 + __builtin_popcount(hw1 & 0xFFu));
        c.memory = true;
        const uint8_t base = static_cast<uint8_t>(1u << ((hw1 >> 8) & 7u));
        c.address_regs = base;
        c.written_regs = static_cast<uint8_t>((hw1 & 0x0800) ? (hw1 & 0xFFu) | base : base);  // the list, the base written back
        return c;
    }
    case 0xD:
        if ((hw1 & 0x0F00) >= 0x0E00) return c;  // UDF, SVC
        // Whether the branch is taken is not known here, so cycles stays at its default.
        c.conditional = true;
        c.branch = true;
        // 0xD0FE holds the offset 0xFE, or -2 halfwords, and so -4 bytes: with the 4 added for the
        // PC it branches to itself.
        c.target = address + 4 + static_cast<uint32_t>(sign_extend(hw1 & 0xFFu, 8) * 2);
        return c;
    default:  // 0xE: B
        c.cycles = 2;
        c.branch = true;
        c.target = address + 4 + static_cast<uint32_t>(sign_extend(hw1 & 0x7FFu, 11) * 2);
        return c;
    }
}

BlockCost analyse_block(uint32_t address, uint32_t size, const Fetch16& fetch16) {
    BlockCost b;
    b.address = address;
    b.size = size;
    b.first_line = address >> 3;
    b.last_line = (address + (size ? size - 1 : 0)) >> 3;
    int32_t sp = 0;
    uint32_t pc = address;
    bool only_nops = true;
    KnownRegisters known;
    // By kind of access (load or store, and its width): the registers the
    // addresses of the peripheral accesses so far come from, and those of
    // them written since. Only accesses of one kind can be mistaken for
    // each other: the engine reports the kind with the access.
    std::array<uint8_t, 6> passed_regs{}, clobbered{};
    uint8_t written_run = 0;
    uint8_t written_after_first = 0;  // by the first access and everything after it
    while (pc < address + size) {
        const uint16_t hw1 = fetch16(pc);
        const uint16_t hw2 = fetch16(pc + 2);
        const InstructionCost c = decode_cost(pc, hw1, hw2);
        if (c.memory) {
            // The positions are stored in 16 bits; a larger value sticks at 0xFFFF and does not
            // wrap to a small one.
            const auto clamp = [](uint32_t v) { return static_cast<uint16_t>(std::min<uint32_t>(v, 0xFFFF)); };
            BlockCost::Access a{pc, hw1, clamp(b.cycles + 1), clamp(b.literal_loads), clamp((pc >> 3) - b.first_line)};
            a.known = classify(hw1, known, a.address);
            a.address_regs = c.address_regs;
            // Holds what was written since the previous access, including by that access itself,
            // because written_run is cleared here and filled again further down.
            a.written_before = written_run;
            written_run = 0;
            const size_t kind = access_kind(hw1);
            // An earlier access of this kind used a register that has changed since, so its
            // address can no longer be recomputed to tell it from this one.
            if (a.known != BlockCost::Access::Known::NotPeripheral && clobbered[kind] != 0) b.ambiguous = true;
            if (a.known == BlockCost::Access::Known::No) passed_regs[kind] |= c.address_regs;
            b.accesses.push_back(a);
        }
        // Done after the access is recorded, so that a load overwriting its own base counts: after
        // `ldr r0, [r0]` with r0 unknown, r0 is clobbered for later word loads.
        for (size_t kind = 0; kind < clobbered.size(); ++kind) clobbered[kind] |= static_cast<uint8_t>(c.written_regs & passed_regs[kind]);
        written_run |= c.written_regs;
        if (!b.accesses.empty()) written_after_first |= c.written_regs;
        if (c.size == 2) known.step(pc, hw1, c.written_regs, fetch16);
        else known.step(pc, 0xBF00, c.written_regs, fetch16);  // BL, MRS: what they write is not known
        b.cycles += c.cycles;
        b.instructions += 1;
        if (c.literal) b.literal_loads += 1;
        sp += c.sp_delta;
        b.sp_set = b.sp_set || c.sp_set;
        // The lowest point relative to SP on entry, not the final one: PUSH {r4, lr}, SUB SP, #8,
        // ADD SP, #8 ends at -8 but leaves -16 here.
        b.sp_low = std::min(b.sp_low, sp);
        if (c.conditional && pc + c.size >= address + size) {
            b.ends_conditional = true;
            b.conditional_target = c.target;
        }
        // An idle loop: a branch back to the block's start with nothing but
        // NOPs before it (`b .`, or `nop; b` as the compiler emits for an empty loop).
        const bool nop = hw1 == 0xBF00 || hw1 == 0x46C0;
        // The last instruction is exempt, as it is the branch that closes the loop.
        if (!nop) only_nops &= pc + c.size >= address + size;
        if (pc + c.size >= address + size && (hw1 & 0xF800) == 0xE000 && c.target == address && only_nops) b.idle = true;
        pc += c.size;
    }
    // Registers that still hold at the end of the block what they held at the first access.
    // Without any access all bits are set.
    b.stable_regs = static_cast<uint8_t>(~written_after_first);
    for (size_t j = 0; j < b.accesses.size(); ++j) {
        uint8_t written = 0;
        size_t k = j + 1;
        for (; k < b.accesses.size(); ++k) {
            // For `ldr r0, [r0]` followed by `ldr r1, [r2]`, the second access has r0 in
            // written_before, so the first gets clobbered_from = 1: from there on r0 no longer
            // gives its address. If nothing interferes, the value is the number of accesses.
            written |= b.accesses[k].written_before;
            if (written & b.accesses[j].address_regs) break;
        }
        b.accesses[j].clobbered_from = static_cast<uint16_t>(std::min<size_t>(k, 0xFFFF));
    }
    bool later[6] = {};
    // Going backwards, the first access met of a kind is the last one in the block. Those known to
    // miss the peripherals are skipped and do not take that place.
    for (auto it = b.accesses.rbegin(); it != b.accesses.rend(); ++it) {
        it->kind = static_cast<uint8_t>(access_kind(it->hw));
        if (it->known == BlockCost::Access::Known::NotPeripheral) continue;
        it->last_of_kind = !later[it->kind];
        later[it->kind] = true;
    }
    return b;
}

// One slot per halfword, since Thumb instructions start at even addresses.
BlockCache::BlockCache(const uint8_t* flash) : flash_(flash), flash_blocks_(kFlashSize / 2, nullptr) {}

const BlockCost& BlockCache::analyse(uint32_t address, uint32_t size, const Fetch16& fetch_other) {
    if (address >= kFlashBase && address - kFlashBase < kFlashSize) {
        const BlockCost*& slot = flash_blocks_[(address - kFlashBase) / 2];
        blocks_.push_back(analyse_block(address, size, [this](uint32_t a) {
            uint16_t v = 0xFFFF;
            // Reads beyond the flash, such as the second halfword looked at after its last
            // instruction, yield 0xFFFF.
            if (a >= kFlashBase && a - kFlashBase + 2 <= kFlashSize) std::memcpy(&v, flash_ + (a - kFlashBase), 2);
            return v;
        }));
        // The slot goes by address alone, so a new analysis replaces one of another size. It
        // points into blocks_, whose elements must therefore stay in place as it grows.
        slot = &blocks_.back();
        return blocks_.back();
    }
    // The size is part of the key because blocks of different lengths can start at the same
    // address.
    const uint64_t key = (uint64_t{address} << 32) | size;
    auto it = other_blocks_.find(key);
    if (it != other_blocks_.end()) return blocks_[it->second];
    blocks_.push_back(analyse_block(address, size, fetch_other));
    other_blocks_[key] = blocks_.size() - 1;
    return blocks_.back();
}

void BlockCache::forget(uint32_t address, uint32_t length) {
    const uint64_t end = uint64_t{address} + length;
    // Both ranges are half-open: a block from 0x100 to 0x108 is not touched by a change that
    // starts at 0x108.
    const auto overlaps = [&](const BlockCost& b) { return b.address < end && uint64_t{b.address} + b.size > address; };
    // A block never spans more than one of the engine's pages (1 KiB): the
    // flash blocks that reach into the range start at most that far before it.
    constexpr uint64_t kLongestBlock = 4096;
    const uint64_t from = std::max<uint64_t>(kFlashBase, address > kLongestBlock ? address - kLongestBlock : 0);
    // For a range in the boot alias this falls below the start of the loop, so no slot is visited
    // and only the map is searched.
    const uint64_t to = std::min<uint64_t>(end, uint64_t{kFlashBase} + kFlashSize);
    for (uint64_t a = from; a < to; a += 2) {
        const BlockCost*& slot = flash_blocks_[static_cast<size_t>((a - kFlashBase) / 2)];
        if (slot != nullptr && overlaps(*slot)) slot = nullptr;
    }
    for (auto it = other_blocks_.begin(); it != other_blocks_.end();) {
        // Only the map entry goes. The analysis stays in blocks_, because removing it would shift
        // the indexes held by the other entries.
        if (overlaps(blocks_[it->second])) it = other_blocks_.erase(it);
        else ++it;
    }
}

}  // namespace sim
