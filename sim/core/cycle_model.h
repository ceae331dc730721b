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
    // Cycle offset from block start, and address, of each load/store that may
    // reach a peripheral, in program order.
    std::vector<uint16_t> access_cycles;
    std::vector<uint32_t> access_pcs;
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
std::optional<AccessRange> access_range(uint16_t hw, const std::function<uint32_t(unsigned reg)>& low_register);

// The cost records of every block seen, analysed once. Blocks in flash are
// found through a table by address; others (code in RAM) through a map.
class BlockCache {
public:
    // `flash` is the image's flash, at kFlashBase.
    explicit BlockCache(const uint8_t* flash);
    // The record of [address, address + size); code outside flash is read
    // through `fetch_other`.
    const BlockCost& get(uint32_t address, uint32_t size, const Fetch16& fetch_other);

private:
    const uint8_t* flash_;
    std::deque<BlockCost> blocks_;               // a deque keeps its elements in place
    std::vector<const BlockCost*> flash_blocks_;  // per flash halfword: the block starting there, or null
    std::unordered_map<uint64_t, size_t> other_blocks_;
};

}  // namespace sim
