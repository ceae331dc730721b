// Cortex-M0+ timing model at the level of a translated block.
//
// Costs per instruction follow the core's timing table at zero wait states
// (data processing 1, loads and stores 2, PUSH/POP/LDM/STM 1 + N with N
// counting every listed register, POP with PC 3 + N, B 2, BL 3, BX/BLX 2,
// conditional branch 1 not taken / 2 taken, MRS/MSR/barriers 3, WFI 2,
// MULS 1 with the fast multiplier). The block hook adds what depends on the
// run: the taken conditional branch, flash wait states on a fetch that misses
// the two-line instruction cache, on sequential line fetches with prefetch
// off, and on literal loads from flash; the IOPORT's single-cycle access is
// credited per GPIO access.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include "chip.h"

namespace sim {

struct InstructionCost {
    uint8_t size = 2;          // bytes
    uint8_t cycles = 1;        // zero-wait-state cycles (conditional branch: not taken)
    bool memory = false;       // a load or store that may reach a peripheral
    bool literal = false;      // PC-relative load (from flash)
    bool conditional = false;  // B<cond>
    bool branch = false;       // any change of flow
    bool wfi = false;
    bool sp_set = false;       // SP written from a register (MOV SP / ADD SP, Rm)
    uint8_t address_regs = 0;  // for `memory`: the low registers its address is computed from
    uint8_t written_regs = 0;  // the low registers it writes (a load's target, a base written back, ...)
    int32_t sp_delta = 0;      // effect on SP (PUSH, POP, ADD/SUB SP)
    uint32_t target = 0;       // for direct branches
};

// Decodes one Thumb instruction at `address` (hw2 is the following halfword).
InstructionCost decode_cost(uint32_t address, uint16_t hw1, uint16_t hw2);

struct BlockCost {
    uint32_t address = 0;
    uint32_t size = 0;
    uint32_t cycles = 0;  // sum of zero-wait-state costs
    uint32_t instructions = 0;
    uint32_t literal_loads = 0;
    uint32_t first_line = 0, last_line = 0;  // 8-byte flash lines the block spans
    int32_t sp_low = 0;   // lowest SP offset from block entry reached inside the block
    bool sp_set = false;  // SP loaded from a register somewhere in the block
    bool ends_conditional = false;
    uint32_t conditional_target = 0;
    bool idle = false;    // an idle loop: a branch to itself, maybe after NOPs
    // Each load or store that may reach a peripheral (addressed by registers,
    // not SP- or PC-relative), in program order.
    struct Access {
        uint32_t pc;
        uint16_t hw;        // its encoding
        uint16_t cycles;    // zero-wait-state cycles from the block's start to its data phase
        uint16_t literals;  // literal loads before it (each waits for flash)
        uint16_t lines;     // flash lines entered before it (each waits for flash with prefetch off)
        // Its address where the block itself computes it from constants
        // (a literal pool entry, immediates) or from SP.
        enum class Known : uint8_t { No, Peripheral, NotPeripheral } known = Known::No;
        uint32_t address = 0;        // for Known::Peripheral
        uint8_t address_regs = 0;    // the low registers its address comes from
        uint8_t written_before = 0;  // low registers written since the access before (by it too)
        uint8_t kind = 0;            // access_kind
        bool last_of_kind = false;   // no later access of its kind may reach a peripheral
        // The first later access by which a register of this one's address
        // has been written (the accesses' count if none is).
        uint16_t clobbered_from = 0;
    };
    std::vector<Access> accesses;
    // Whether each peripheral access can be told from the others by its
    // address alone. A peripheral access is found among `accesses` as the
    // first one not yet passed that may reach a peripheral and whose
    // address (known, or from the registers as they are at the access) is
    // the accessed one. That is sound unless a register the address of an
    // earlier such access comes from is written before a later one (the
    // earlier one could then match by accident): then the block is
    // `ambiguous`: where an access there is really in doubt (two of them
    // match), the CPU follows the block instruction by instruction from then
    // on (`traced`).
    bool ambiguous = false;
    mutable bool traced = false;
    // Low registers no instruction of the block writes from its first
    // access on: their values are the same at every one of its accesses.
    uint8_t stable_regs = 0;
};

using Fetch16 = std::function<uint16_t(uint32_t address)>;

// Builds the cost record of the block [address, address + size) from the
// code fetched by `fetch16`.
BlockCost analyse_block(uint32_t address, uint32_t size, const Fetch16& fetch16);

// The bytes a register-addressed load or store (LDR/STR with an immediate
// or register offset, LDM/STM) touches, from its encoding `hw` and the low
// registers as they are when it executes. Nullopt for other instructions.
struct AccessRange {
    uint32_t address;
    uint32_t bytes;
};
// The kind of bus access a load or store `hw` makes: 0..2 loads of 1, 2
// and 4 bytes, 3..5 stores (an LDM/STM makes word accesses).
inline size_t access_kind(uint16_t hw) {
    bool load = false;
    unsigned bytes = 4;
    switch (hw >> 12) {
    case 0x5: {
        const unsigned op = (hw >> 9) & 7u;  // STR STRH STRB LDRSB LDR LDRH LDRB LDRSH
        static constexpr unsigned kBytes[8] = {4, 2, 1, 1, 4, 2, 1, 2};
        load = op >= 3;
        bytes = kBytes[op];
        break;
    }
    case 0x7: load = hw & 0x0800; bytes = 1; break;
    case 0x8: load = hw & 0x0800; bytes = 2; break;
    default: load = hw & 0x0800; break;  // 0x6 word, 0xC LDM/STM
    }
    return (load ? 0u : 3u) + (bytes == 1 ? 0u : bytes == 2 ? 1u : 2u);
}
inline size_t access_kind(bool write, unsigned bytes) { return (write ? 3u : 0u) + (bytes == 1 ? 0u : bytes == 2 ? 1u : 2u); }

template <typename LowRegister>
std::optional<AccessRange> access_range(uint16_t hw, LowRegister&& reg) {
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

// The cost records of every block seen, analysed once. Blocks in flash are
// found through a table by address; others (code in RAM) through a map.
class BlockCache {
public:
    // `flash` is the image's flash, at kFlashBase.
    explicit BlockCache(const uint8_t* flash);
    // The record of [address, address + size); code outside flash is read
    // through `fetch_other`.
    template <typename FetchOther>
    const BlockCost& get(uint32_t address, uint32_t size, FetchOther&& fetch_other) {
        if (address - kFlashBase < kFlashSize) {
            const BlockCost* slot = flash_blocks_[(address - kFlashBase) / 2];
            if (slot != nullptr && slot->size == size) return *slot;
        }
        return analyse(address, size, Fetch16(fetch_other));
    }
    // Forgets the records of the blocks that overlap [address, address +
    // length): their code changed (flash programmed, RAM written by a
    // debugger). The records stay allocated; the next run of the code makes new ones.
    void forget(uint32_t address, uint32_t length);

private:
    const BlockCost& analyse(uint32_t address, uint32_t size, const Fetch16& fetch_other);
    const uint8_t* flash_;
    std::deque<BlockCost> blocks_;               // a deque keeps its elements in place
    std::vector<const BlockCost*> flash_blocks_;  // per flash halfword: the block starting there, or null
    std::unordered_map<uint64_t, size_t> other_blocks_;
};

}  // namespace sim
