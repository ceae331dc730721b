/*
 * Erasing and programming go through bus writes to the flash registers, but at different moments:
 * an erase runs at once, while written bytes only collect in pending_ until done() programs them.
 * Both paths unlock first and lock last, and each page or double word is followed by wait(), which
 * turns a stuck or failed operation into the caller's error text. The first failure ends the loop,
 * so what was erased or programmed before it stays so.
 */
#include "debug/flash_writer.h"

#include <cstdio>

#include "chip.h"
#include "flash_interface.h"

namespace sim::gdb {
namespace {

constexpr uint32_t kKeyr = FlashInterface::kBase + FlashInterface::KEYR;
constexpr uint32_t kSr = FlashInterface::kBase + FlashInterface::SR;
constexpr uint32_t kCr = FlashInterface::kBase + FlashInterface::CR;
constexpr uint32_t kErrors = flash::kProgrammingErrors | flash::kOperr;
// An operation ends within its time; a flash still busy after this many
// waits for it is not ending.
constexpr int kWaits = 8;

// The boot alias and the main address give the same offset, so bytes written through either meet
// in the same pending_ entry. An address below kFlashBase passes unchanged; in_flash() does the
// range check.
uint32_t offset_of(uint32_t address) { return address >= kFlashBase ? address - kFlashBase : address; }

std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

// The error flags of FLASH_SR by name.
std::string flags(uint32_t sr) {
    static constexpr std::pair<uint32_t, const char*> kNames[] = {
        {flash::kProgerr, "PROGERR"}, {flash::kWrperr, "WRPERR"}, {flash::kPgaerr, "PGAERR"}, {flash::kSizerr, "SIZERR"},
        {flash::kPgserr, "PGSERR"},   {flash::kMisserr, "MISSERR"}, {flash::kFasterr, "FASTERR"}, {flash::kOperr, "OPERR"}};
    std::string out;
    for (const auto& [bit, name] : kNames)
        if (sr & bit) out += (out.empty() ? "" : " ") + std::string(name);
    return out;
}

}  // namespace

bool FlashWriter::in_flash(uint32_t address, uint32_t length) {
    // Summed in 64 bits so that a huge length cannot wrap: offset 0x10 with length 0xFFFFFFFF ends
    // at 0x10000000F, not at 0xF.
    const uint64_t end = uint64_t{offset_of(address)} + length;
    return (address >= kFlashBase || address < kFlashSize) && end <= kFlashSize;
}

uint32_t FlashWriter::read32(uint32_t address) {
    uint32_t value = 0;
    target_.read_bus(address, 4, value);
    return value;
}

bool FlashWriter::unlock(std::string& error) {
    uint32_t cr = 0;
    // Read directly rather than by read32(), which drops the bus result and could not tell a
    // missing interface from a register value.
    if (target_.read_bus(kCr, 4, cr) != MemoryResult::Ok) {
        error = "no flash interface answers at " + hex(kCr);
        return false;
    }
    if (cr & flash::kLock) {
        write32(kKeyr, flash::kKey1);
        write32(kKeyr, flash::kKey2);
    }
    // The key writes report nothing here, so the lock bit is read back to learn whether they were
    // accepted.
    if (read32(kCr) & flash::kLock) {
        error = "the flash stays locked (a wrong key was written since the last reset)";
        return false;
    }
    // Flags left from before would hold off every operation.
    write32(kSr, kErrors | flash::kEop);
    return true;
}

void FlashWriter::lock() { write32(kCr, flash::kLock); }

bool FlashWriter::wait(std::string& error, const char* what, uint32_t address) {
    // Each pass lets the chip's time run with the core halted. The status is read afresh
    // afterwards, so an operation that ends during the last pass still counts as finished.
    for (int i = 0; i < kWaits && (read32(kSr) & flash::kBsy1); ++i) target_.run_halted(kNever);
    const uint32_t sr = read32(kSr);
    if (sr & flash::kBsy1) {
        error = std::string("the flash stays busy after the ") + what + " at " + hex(address);
        return false;
    }
    if (sr & kErrors) {
        error = std::string(what) + " at " + hex(address) + " failed: " + flags(sr);
        // Cleared once reported, so that the flags do not hold off the next operation.
        write32(kSr, kErrors);
        return false;
    }
    return true;
}

bool FlashWriter::erase(uint32_t address, uint32_t length, std::string& error) {
    const uint32_t offset = offset_of(address);
    if (!in_flash(address, length) || offset % flash::kPageBytes != 0 || length % flash::kPageBytes != 0) {
        error = "erase of " + hex(address) + ", " + std::to_string(length) + " bytes: not whole pages of the flash";
        return false;
    }
    if (!unlock(error)) return false;
    bool ok = true;
    // An offset of two pages and a length of three erases pages 2, 3 and 4. A length of zero
    // erases nothing and succeeds.
    for (uint32_t page = offset / flash::kPageBytes; ok && page < (offset + length) / flash::kPageBytes; ++page) {
        write32(kCr, flash::kPer | (page << flash::kPnbShift) | flash::kStrt);
        ok = wait(error, "page erase", kFlashBase + page * flash::kPageBytes);
    }
    // Reached after a failed page too, so the flash is not left unlocked.
    lock();
    return ok;
}

bool FlashWriter::write(uint32_t address, std::string_view bytes, std::string& error) {
    if (!in_flash(address, static_cast<uint32_t>(bytes.size()))) {
        error = "write of " + std::to_string(bytes.size()) + " bytes at " + hex(address) + ": not in the flash";
        return false;
    }
    for (size_t i = 0; i < bytes.size(); ++i) {
        const uint32_t at = offset_of(address) + static_cast<uint32_t>(i);
        // Four bytes at offset 0x1006 fill bytes 6 and 7 of entry 0x1000 (written = 0xC0) and
        // bytes 0 and 1 of entry 0x1008 (written = 0x03). A byte written twice keeps the later
        // value.
        Pending& p = pending_[at & ~7u];
        p.bytes[at & 7u] = static_cast<uint8_t>(bytes[i]);
        p.written |= static_cast<uint8_t>(1u << (at & 7u));
    }
    return true;
}

bool FlashWriter::done(std::string& error) {
    if (pending_.empty()) return true;
    bool ok = unlock(error);
    if (ok) write32(kCr, flash::kPg);
    for (auto it = pending_.begin(); ok && it != pending_.end(); ++it) {
        uint32_t words[2] = {0, 0};
        for (unsigned i = 0; i < 8; ++i) {
            const uint8_t byte = (it->second.written >> i) & 1u ? it->second.bytes[i] : 0xFF;
            // Little-endian packing: byte 0 goes to bits 7..0 of the first word, byte 4 to bits
            // 7..0 of the second.
            words[i / 4] |= uint32_t{byte} << (8 * (i % 4));
        }
        const uint32_t address = kFlashBase + it->first;
        write32(address, words[0]);
        write32(address + 4, words[1]);
        ok = wait(error, "programming", address);
    }
    // Dropped on failure as well, even when the unlock failed: a retry has to write() everything
    // again.
    pending_.clear();
    lock();  // PG goes with it
    return ok;
}

}  // namespace sim::gdb
