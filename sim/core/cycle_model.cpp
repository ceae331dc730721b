#include "cycle_model.h"

#include <algorithm>
#include <cstring>

#include "chip.h"

namespace sim {

namespace {
int32_t sign_extend(uint32_t value, unsigned bits) {
    const uint32_t m = 1u << (bits - 1);
    return static_cast<int32_t>((value ^ m) - m);
}
}  // namespace

InstructionCost decode_cost(uint32_t address, uint16_t hw1, uint16_t hw2) {
    InstructionCost c;
    if ((hw1 & 0xF800) >= 0xE800) {  // 32-bit encodings
        c.size = 4;
        if ((hw1 & 0xF800) == 0xF000 && (hw2 & 0xD000) == 0xD000) {  // BL
            c.cycles = 3;
            c.branch = true;
            const uint32_t s = (hw1 >> 10) & 1u, j1 = (hw2 >> 13) & 1u, j2 = (hw2 >> 11) & 1u;
            const uint32_t i1 = ~(j1 ^ s) & 1u, i2 = ~(j2 ^ s) & 1u;
            const uint32_t imm = (s << 24) | (i1 << 23) | (i2 << 22) | ((hw1 & 0x3FFu) << 12) | ((hw2 & 0x7FFu) << 1);
            c.target = address + 4 + static_cast<uint32_t>(sign_extend(imm, 25));
        } else {
            c.cycles = 3;  // MSR, MRS, DMB, DSB, ISB
        }
        return c;
    }
    switch (hw1 >> 12) {
    case 0x0:
    case 0x1:
    case 0x2:
    case 0x3:
        return c;  // shifts, add/sub, immediate moves and compares
    case 0x4:
        if ((hw1 & 0xFC00) == 0x4000) return c;  // ALU (MULS: single-cycle multiplier)
        if ((hw1 & 0xFC00) == 0x4400) {          // hi-register ADD/CMP/MOV, BX/BLX
            const uint32_t op = (hw1 >> 8) & 3u;
            const uint32_t rd = (hw1 & 7u) | ((hw1 >> 4) & 8u);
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
        c.literal = true;
        return c;
    case 0x5:
    case 0x6:
    case 0x7:
    case 0x8:
        c.cycles = 2;
        c.memory = true;
        return c;
    case 0x9:
        c.cycles = 2;  // SP-relative: the stack, never a peripheral
        return c;
    case 0xA:
        return c;
    case 0xB:
        if ((hw1 & 0xFF00) == 0xB000) {
            const int32_t imm = static_cast<int32_t>((hw1 & 0x7Fu) * 4);
            c.sp_delta = (hw1 & 0x80) ? -imm : imm;
            return c;
        }
        if ((hw1 & 0xFE00) == 0xB400) {  // PUSH
            const int n = __builtin_popcount(hw1 & 0x1FFu);
            c.cycles = static_cast<uint8_t>(1 + n);
            c.sp_delta = -4 * n;
            return c;
        }
        if ((hw1 & 0xFE00) == 0xBC00) {  // POP
            const int n = __builtin_popcount(hw1 & 0x1FFu);
            const bool pc = hw1 & 0x100;
            c.cycles = static_cast<uint8_t>((pc ? 3 : 1) + n);
            c.sp_delta = 4 * n;
            c.branch = pc;
            return c;
        }
        if ((hw1 & 0xFF00) == 0xBF00) {  // hints
            if (hw1 == 0xBF30 || hw1 == 0xBF20) {
                c.cycles = 2;
                c.wfi = hw1 == 0xBF30;
            }
            return c;
        }
        return c;  // extend, reverse, CPS, BKPT
    case 0xC:
        c.cycles = static_cast<uint8_t>(1 + __builtin_popcount(hw1 & 0xFFu));
        c.memory = true;
        return c;
    case 0xD:
        if ((hw1 & 0x0F00) >= 0x0E00) return c;  // UDF, SVC
        c.conditional = true;
        c.branch = true;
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
    while (pc < address + size) {
        const uint16_t hw1 = fetch16(pc);
        const uint16_t hw2 = fetch16(pc + 2);
        const InstructionCost c = decode_cost(pc, hw1, hw2);
        if (c.memory) {
            b.access_cycles.push_back(static_cast<uint16_t>(std::min<uint32_t>(b.cycles + 1, 0xFFFF)));
            b.access_pcs.push_back(pc);
        }
        b.cycles += c.cycles;
        b.instructions += 1;
        if (c.literal) b.literal_loads += 1;
        sp += c.sp_delta;
        b.sp_set = b.sp_set || c.sp_set;
        b.sp_low = std::min(b.sp_low, sp);
        if (c.conditional && pc + c.size >= address + size) {
            b.ends_conditional = true;
            b.conditional_target = c.target;
        }
        // An idle loop: a branch back to the block's start with nothing but
        // NOPs before it (`b .`, or `nop; b` as the compiler emits for an empty loop).
        const bool nop = hw1 == 0xBF00 || hw1 == 0x46C0;
        if (!nop) only_nops &= pc + c.size >= address + size;
        if (pc + c.size >= address + size && (hw1 & 0xF800) == 0xE000 && c.target == address && only_nops) b.idle = true;
        pc += c.size;
    }
    return b;
}

std::optional<AccessRange> access_range(uint16_t hw, const std::function<uint32_t(unsigned reg)>& reg) {
    const unsigned rn = (hw >> 3) & 7u;
    switch (hw >> 12) {
    case 0x5: {
        static constexpr uint32_t kBytes[8] = {4, 2, 1, 1, 4, 2, 1, 2};  // STR STRH STRB LDRSB LDR LDRH LDRB LDRSH
        return AccessRange{reg(rn) + reg((hw >> 6) & 7u), kBytes[(hw >> 9) & 7u]};
    }
    case 0x6: return AccessRange{reg(rn) + ((hw >> 6) & 0x1Fu) * 4, 4};
    case 0x7: return AccessRange{reg(rn) + ((hw >> 6) & 0x1Fu), 1};
    case 0x8: return AccessRange{reg(rn) + ((hw >> 6) & 0x1Fu) * 2, 2};
    case 0xC: return AccessRange{reg((hw >> 8) & 7u), 4 * static_cast<uint32_t>(__builtin_popcount(hw & 0xFFu))};
    default: return std::nullopt;
    }
}

BlockCache::BlockCache(const uint8_t* flash) : flash_(flash), flash_blocks_(kFlashSize / 2, nullptr) {}

const BlockCost& BlockCache::get(uint32_t address, uint32_t size, const Fetch16& fetch_other) {
    if (address >= kFlashBase && address - kFlashBase < kFlashSize) {
        const BlockCost*& slot = flash_blocks_[(address - kFlashBase) / 2];
        if (slot != nullptr && slot->size == size) return *slot;
        blocks_.push_back(analyse_block(address, size, [this](uint32_t a) {
            uint16_t v = 0xFFFF;
            if (a >= kFlashBase && a - kFlashBase + 2 <= kFlashSize) std::memcpy(&v, flash_ + (a - kFlashBase), 2);
            return v;
        }));
        slot = &blocks_.back();
        return blocks_.back();
    }
    const uint64_t key = (uint64_t{address} << 32) | size;
    auto it = other_blocks_.find(key);
    if (it != other_blocks_.end()) return blocks_[it->second];
    blocks_.push_back(analyse_block(address, size, fetch_other));
    other_blocks_[key] = blocks_.size() - 1;
    return blocks_.back();
}

}  // namespace sim
