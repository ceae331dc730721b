/*
 * Follows the stack pointer block by block, keeping its lowest value and returning a fault text
 * once it falls below the end of static data.
 */
#include "stack_watch.h"

#include <algorithm>

#include "chip.h"
#include "register_block.h"

namespace sim {

void StackWatch::start(uint32_t initial_sp, const ElfImage& image) {
    initial_ = initial_sp;
    lowest_ = initial_sp;
    limit_ = 0;
    for (const char* name : {"_ebss", "__bss_end__", "_end", "end"}) {
        if (auto a = image.symbol(name)) {
            limit_ = *a;
            return;
        }
    }
    for (const ElfSection& s : image.sections)
        if (s.alloc && (s.name == ".bss" || s.name == ".data") && s.addr >= kRamBase) limit_ = std::max(limit_, s.addr + s.size);
}

std::string StackWatch::note_block(const BlockCost& b, uint32_t sp) {
    previous_sp_set_ = b.sp_set;
    // The cast relies on unsigned wrap: sp_low = -8 with SP 0x20001000 notes 0x20000FF8.
    return note(sp + static_cast<uint32_t>(b.sp_low));
}

std::string StackWatch::note(uint32_t sp) {
    if (suspended_) return {};
    if (sp < lowest_) lowest_ = sp;
    if (limit_ != 0 && sp < limit_)
        return "stack overflow: SP " + hex32(sp) + " is below the end of static data (" + hex32(limit_) + ")";
    return {};
}

}  // namespace sim
