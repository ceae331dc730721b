// Programs the main flash through the chip's FLASH interface registers, as a
// probe's flash algorithm does it: unlock with the two keys, erase pages
// (PER, PNB, STRT), program double words with PG, wait while BSY1 is set
// (the chip's time runs on for it, the core halted), check the error flags,
// lock again. What gdb's `load` does through our stub (vFlashErase,
// vFlashWrite, vFlashDone).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "debug_target.h"

namespace sim::gdb {

class FlashWriter {
public:
    explicit FlashWriter(DebugTarget& target) : target_(target) {}

    // Whether [address, address + length) lies in the main flash (at its
    // address, or at the boot alias at 0).
    static bool in_flash(uint32_t address, uint32_t length);

    // Erases the pages [address, address + length) covers; the range must
    // start and end on a page boundary. False with the reason on failure.
    bool erase(uint32_t address, uint32_t length, std::string& error);
    // Bytes to program, kept until done(): gdb may write a double word in
    // two parts (one section's end and the next one's start).
    bool write(uint32_t address, std::string_view bytes, std::string& error);
    // Programs every double word written since the last done(), bytes not
    // written as erased (0xFF), and locks the flash again.
    bool done(std::string& error);

private:
    bool unlock(std::string& error);
    void lock();
    bool wait(std::string& error, const char* what, uint32_t address);
    MemoryResult write32(uint32_t address, uint32_t value) { return target_.write_bus(address, 4, value); }
    uint32_t read32(uint32_t address);

    DebugTarget& target_;
    // Double words to program, by their offset in the flash: the bytes and
    // which of them were written.
    struct Pending {
        std::array<uint8_t, 8> bytes{};
        uint8_t written = 0;
    };
    std::map<uint32_t, Pending> pending_;
};

}  // namespace sim::gdb
