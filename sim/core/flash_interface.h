// The FLASH interface (base 0x4002_2000): the wait states, prefetch and
// cache switches the CPU timing model reads, and erase and programming of
// the main flash as the chip does them:
//   - FLASH_CR is locked from reset; the two keys in KEYR unlock it, LOCK
//     locks it again, and a wrong key locks it until the next reset (and is
//     a bus error: a fault of a CPU access, a refusal of a debugger's);
//   - a page erase (PER, PNB, STRT) and a mass erase (MER1, STRT);
//   - programming by double words while PG is set: two word stores, the
//     first to a double-word boundary, into erased cells (or zeros);
//   - the error flags where the chip raises them (PGSERR, PGAERR, SIZERR,
//     PROGERR), kept until written back as 1, and no new operation while one
//     is set;
//   - BSY1 (and CFGBSY) for the chip's time of each operation, on the event
//     queue; a programming store while one runs waits for it (the bus stalls
//     on the chip), so operations follow each other;
//   - EOP (with EOPIE) and the FLASH interrupt line (EOPIE, ERRIE).
// The flash array is the chip's (Chip::flash()): it changes at the end of an
// operation, and each change is reported through Chip::flash_changed. A
// reset abandons an operation in progress with the array as it was.
//
// A CPU store to flash without PG (a locked flash has no PG) sets PGSERR, as
// on the chip, and stops the run: no firmware of this board writes its flash
// on purpose. A debugger's store is refused instead (the run goes on).
//
// The option registers read what the option bytes hold: RDP level 0, no
// write protection (OPTR, WRP1AR, WRP1BR); programming the option bytes
// (OPTSTRT) is not modelled. OBL_LAUNCH reloads them with a system reset.
#pragma once

#include <deque>

#include "event_queue.h"
#include "register_block.h"

namespace sim {

namespace flash {
inline constexpr uint32_t kPageBytes = 2048;
inline constexpr uint32_t kPages = 32;
// The chip's typical times (datasheet): one double word, a page, the whole flash.
inline constexpr Picos kProgramTime = 85 * kPicosPerUs;
inline constexpr Picos kPageEraseTime = 22'020 * kPicosPerUs;
inline constexpr Picos kMassEraseTime = 22'130 * kPicosPerUs;
inline constexpr uint32_t kKey1 = 0x4567'0123u, kKey2 = 0xCDEF'89ABu;
inline constexpr uint32_t kOptKey1 = 0x0819'2A3Bu, kOptKey2 = 0x4C5D'6E7Fu;
// FLASH_SR
inline constexpr uint32_t kEop = 1u << 0, kOperr = 1u << 1, kProgerr = 1u << 3, kWrperr = 1u << 4, kPgaerr = 1u << 5,
                          kSizerr = 1u << 6, kPgserr = 1u << 7, kMisserr = 1u << 8, kFasterr = 1u << 9,
                          kRderr = 1u << 14, kOptverr = 1u << 15, kBsy1 = 1u << 16, kCfgbsy = 1u << 18;
// The flags that hold off a new operation until they are cleared.
inline constexpr uint32_t kProgrammingErrors = kProgerr | kWrperr | kPgaerr | kSizerr | kPgserr | kMisserr | kFasterr;
// FLASH_CR
inline constexpr uint32_t kPg = 1u << 0, kPer = 1u << 1, kMer1 = 1u << 2, kPnbShift = 3, kPnbMask = 0x3Fu << kPnbShift,
                          kStrt = 1u << 16, kOptstrt = 1u << 17, kEopie = 1u << 24, kErrie = 1u << 25,
                          kRderrie = 1u << 26, kOblLaunch = 1u << 27, kOptlock = 1u << 30, kLock = 1u << 31;
// The option bytes as this board's chip holds them.
inline constexpr uint32_t kOptr = 0xFFFF'FEAAu;  // RDP 0xAA: level 0
inline constexpr uint32_t kWrpNone = 0x0000'00FFu;  // start page 31 after end page 0: no area
}  // namespace flash

class FlashInterface : public Peripheral {
public:
    static constexpr uint32_t kBase = 0x4002'2000u;
    enum Offset : uint32_t {
        ACR = 0x00, KEYR = 0x08, OPTKEYR = 0x0C, SR = 0x10, CR = 0x14, OPTR = 0x20, WRP1AR = 0x2C, WRP1BR = 0x30,
    };
    static constexpr int kIrq = 3;
    FlashInterface(Chip& chip, ClockGate gate);

    unsigned latency() const { return peek(ACR) & 7u; }
    bool prefetch() const { return (peek(ACR) >> 8) & 1u; }
    bool icache() const { return (peek(ACR) >> 9) & 1u; }

    // Reports HCLK faster than the wait states allow (reads would return
    // garbage on the chip).
    void check_latency();

    // A store of `size` bytes to the main flash at bus address `address`
    // (or its boot alias at 0), from the CPU or a debugger (Chip::bus_write).
    void store(uint32_t address, unsigned size, uint32_t value);
    bool busy() const { return !operations_.empty(); }
    // When the operations in progress will have ended (0 when none runs).
    Picos busy_until() const { return operations_.empty() ? 0 : operations_.back().end; }

    // Every byte erased at once, with no time taken (a board started with
    // its flash erased).
    void erase_now();

protected:
    void on_write(const RegisterInfo& info, uint32_t old_value, uint32_t written) override;
    void on_reset() override;
    void update_interrupts() override;

private:
    struct Operation {
        uint32_t offset;  // into the array
        uint32_t length;
        bool erase;
        uint64_t data;  // a double word to program
        Picos end;
    };
    void write_control(uint32_t old_value, uint32_t written);
    void start_erase(uint32_t control);
    void begin(Operation op, Picos duration);
    void finish(Picos when);
    void error(uint32_t flags);
    void key(uint32_t value, bool option);

    Timer done_;
    std::deque<Operation> operations_;  // the one running first, then those waiting for it
    struct Latch {
        bool full = false;
        uint32_t offset = 0;
        uint32_t word = 0;
    } latch_;  // the first word of a double word being programmed
    int keys_ = 0;             // keys of the unlock sequence written so far
    int option_keys_ = 0;
    bool key_error_ = false;   // a wrong key: FLASH_CR locked until reset
};

}  // namespace sim
