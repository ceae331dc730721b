// The main stack's watch: the lowest SP seen (for the peak stack figure)
// and the end of static data, which the stack must not reach.
#pragma once

#include <cstdint>
#include <string>

#include "cycle_model.h"
#include "elf_image.h"

namespace sim {

class StackWatch {
public:
    // The initial SP and the end of static data of `image` (_ebss or its
    // aliases, else the end of .bss/.data; 0 when there is none).
    void start(uint32_t initial_sp, const ElfImage& image);

    // Whether the SP must be read before block `b` runs: the block pushes,
    // or the block before set SP from a register.
    bool wants_sp(const BlockCost& b) const { return b.sp_low < 0 || previous_sp_set_; }
    // Notes block `b` run with SP `sp` at its start; a non-empty result is
    // the fault (the stack reached static data).
    std::string note_block(const BlockCost& b, uint32_t sp);
    void skip_block(const BlockCost& b) { previous_sp_set_ = b.sp_set; }
    // Notes an SP the exception model set (a stacked frame).
    std::string note(uint32_t sp);

    uint32_t peak_bytes() const { return initial_ > lowest_ ? initial_ - lowest_ : 0; }
    uint32_t lowest() const { return lowest_; }

    // A debugger set SP to run code of its own (a flash loader): the stack is
    // not the image's until the next reset, and nothing is watched meanwhile.
    void suspend() { suspended_ = true; }
    void resume() { suspended_ = false; }

private:
    bool suspended_ = false;
    uint32_t initial_ = 0;
    uint32_t limit_ = 0;
    uint32_t lowest_ = 0xFFFF'FFFFu;
    bool previous_sp_set_ = false;
};

}  // namespace sim
