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
#include <functional>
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

// Builds the cost record of the block [address, address + size) from the
// code fetched by `fetch16`.
BlockCost analyse_block(uint32_t address, uint32_t size, const std::function<uint16_t(uint32_t)>& fetch16);

}  // namespace sim
