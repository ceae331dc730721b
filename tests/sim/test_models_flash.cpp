// The FLASH interface through the chip's bus: the keys and LOCK, erase and
// programming with their times on the event queue, the error flags where
// the chip raises them; and the chip's identity as a debugger reads it.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "chip_fixture.h"
#include "flash_interface.h"

namespace {

using namespace simtest;
using namespace sim::flash;
using sim::MemoryResult;
using sim::Picos;

// Drives the flash registers through the chip's bus and moves simulated time by hand, so that busy
// flags, cell contents and interrupts can be checked on either side of an operation's end. The
// shared fixture records what the chip reports as changed flash and can read or preset cells
// directly, which lets a test compare registers, cells and reports. Tables of cases cover key
// sequences, programming and erase errors, and identity registers. Programming or erasing needs
// the two keys first, then FLASH_CR. The last test covers a debugger's access to live peripherals
// and its refusals.
constexpr uint32_t FLASH_KEYR = sim::FlashInterface::kBase + sim::FlashInterface::KEYR;
constexpr uint32_t FLASH_OPTKEYR = sim::FlashInterface::kBase + sim::FlashInterface::OPTKEYR;
constexpr uint32_t FLASH_SR = sim::FlashInterface::kBase + sim::FlashInterface::SR;
constexpr uint32_t FLASH_CR = sim::FlashInterface::kBase + sim::FlashInterface::CR;
constexpr uint32_t kPage3 = sim::kFlashBase + 3 * kPageBytes;
constexpr int kFlashIrq = sim::FlashInterface::kIrq;

class Flash : public ChipTest {
protected:
    // The callback appends each report to changes, so a test can check the order of operations and
    // that a refused one reported nothing.
    Flash() {
        chip.on_flash_change([this](uint32_t address, uint32_t length) { changes.push_back({address, length}); });
    }
    void unlock() {
        write(FLASH_KEYR, kKey1);
        write(FLASH_KEYR, kKey2);
        ASSERT_EQ(read(FLASH_CR) & kLock, 0u);
    }
    // Eight bytes are copied from the backing array, past the bus and its registers. On a
    // little-endian host the word at the lower address is the low half of the result.
    uint64_t cells(uint32_t address) {
        uint64_t v = 0;
        std::memcpy(&v, &chip.flash()[address - sim::kFlashBase], 8);
        return v;
    }
    // Presets cells without keys, PG or elapsed time, and without an entry in changes: the page
    // erase test fills first and still expects a single report.
    void fill(uint32_t address, uint32_t length, uint8_t byte) {
        std::memset(&chip.flash()[address - sim::kFlashBase], byte, length);
    }
    struct Change {
        uint32_t address, length;
        // Lets whole vectors of reports be compared with one EXPECT_EQ.
        bool operator==(const Change&) const = default;
    };
    std::vector<Change> changes;
};

// Key sequences: what FLASH_CR's lock bits read after them, and whether the
// sequence was a bus error (a fault of the CPU's access).
struct KeyCase {
    const char* name;
    std::vector<std::pair<uint32_t, uint32_t>> writes;
    uint32_t locks;  // LOCK | OPTLOCK as they read after
    bool bus_error;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }
class Keys : public Flash, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(Keys, LockBitsAfterTheSequence) {
    const KeyCase& c = GetParam();
    for (const auto& [address, value] : c.writes) chip.write32(address, value);
    EXPECT_EQ(chip.faulted(), c.bus_error) << chip.fault_message();
    // PG is in the mask though no case expects it: a PG write that got through to a locked
    // FLASH_CR would show here as an extra bit.
    EXPECT_EQ(read(FLASH_CR) & (kLock | kOptlock | kPg), c.locks);
    if (!c.bus_error) return;
    // A wrong key locks FLASH_CR until reset: the right keys do nothing now,
    // and unlock once the chip has been reset.
    if (c.locks & kLock) {
        // Reached when the case leaves LOCK set. A key written while already unlocked is a bus
        // error too, but that case expects OPTLOCK alone and goes straight to the reset.
        chip.write32(FLASH_KEYR, kKey1);
        chip.write32(FLASH_KEYR, kKey2);
        EXPECT_TRUE(read(FLASH_CR) & kLock) << "still locked until reset";
    }
    chip.reset();
    unlock();
}

INSTANTIATE_TEST_SUITE_P(
    Table, Keys,
    ::testing::Values(
        KeyCase{"TheTwoKeysUnlock", {{FLASH_KEYR, kKey1}, {FLASH_KEYR, kKey2}}, kOptlock, false},
        KeyCase{"TheKeysInTheWrongOrder", {{FLASH_KEYR, kKey2}, {FLASH_KEYR, kKey1}}, kLock | kOptlock, true},
        KeyCase{"AWrongSecondKey", {{FLASH_KEYR, kKey1}, {FLASH_KEYR, 0x1234'5678u}}, kLock | kOptlock, true},
        KeyCase{"OptionKeysNeedTheFlashUnlocked", {{FLASH_OPTKEYR, kOptKey1}}, kLock | kOptlock, true},
        KeyCase{"OptionKeysAfterTheKeys",
                {{FLASH_KEYR, kKey1}, {FLASH_KEYR, kKey2}, {FLASH_OPTKEYR, kOptKey1}, {FLASH_OPTKEYR, kOptKey2}}, 0, false},
        KeyCase{"LockLocksAgainAndALockedCrTakesNothing",
                {{FLASH_KEYR, kKey1}, {FLASH_KEYR, kKey2}, {FLASH_CR, kLock}, {FLASH_CR, kPg}}, kLock | kOptlock, false},
        KeyCase{"KeysWhileUnlockedBreakTheSequence", {{FLASH_KEYR, kKey1}, {FLASH_KEYR, kKey2}, {FLASH_KEYR, kKey1}},
                kOptlock, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Flash, APageEraseHoldsBusyForItsTimeThenErasesThatPageOnly) {
    fill(kPage3 - 8, kPageBytes + 16, 0x5A);  // the page and a double word on each side
    unlock();
    // PER selects a page erase, the page number 3 matches kPage3, and STRT starts it. EOPIE is set
    // in the same write so that the end of the operation raises the interrupt line.
    write(FLASH_CR, kEopie | kPer | (3u << kPnbShift) | kStrt);
    EXPECT_EQ(read(FLASH_SR) & (kBsy1 | kCfgbsy), kBsy1 | kCfgbsy);
    EXPECT_TRUE(read(FLASH_CR) & kStrt);
    // Stops one picosecond short of the end; the advance by 1 below then crosses it, which pins
    // the duration exactly.
    advance(kPageEraseTime - 1);
    EXPECT_TRUE(read(FLASH_SR) & kBsy1) << "busy for the page erase time";
    EXPECT_EQ(cells(kPage3), 0x5A5A'5A5A'5A5A'5A5Au) << "the cells change when the erase ends";
    EXPECT_TRUE(changes.empty());
    advance(1);
    EXPECT_EQ(read(FLASH_SR) & (kBsy1 | kCfgbsy | kEop), kEop);
    EXPECT_FALSE(read(FLASH_CR) & kStrt);
    EXPECT_TRUE(irq_line(kFlashIrq)) << "EOP with EOPIE";
    EXPECT_EQ(cells(kPage3), ~uint64_t{0});
    // The last double word of the page: with the first one above, it shows that the erase reached
    // both ends.
    EXPECT_EQ(cells(kPage3 + kPageBytes - 8), ~uint64_t{0});
    EXPECT_EQ(cells(kPage3 - 8), 0x5A5A'5A5A'5A5A'5A5Au) << "the page before";
    EXPECT_EQ(cells(kPage3 + kPageBytes), 0x5A5A'5A5A'5A5A'5A5Au) << "the page after";
    EXPECT_EQ(changes, (std::vector<Change>{{kPage3, kPageBytes}}));
    // EOP is cleared by writing 1 to it, and the interrupt line falls with the flag.
    write(FLASH_SR, kEop);
    EXPECT_FALSE(irq_line(kFlashIrq));
}

TEST_F(Flash, DoubleWordsProgramOneAfterTheOtherAndMassEraseClearsAll) {
    unlock();
    write(FLASH_CR, kPg);
    write(kPage3, 0x1111'1111u);
    EXPECT_EQ(read(FLASH_SR) & (kBsy1 | kCfgbsy), kCfgbsy) << "the first word only configures";
    // The second word completes the pair and starts programming, so the program time counts from
    // this write.
    write(kPage3 + 4, 0x2222'2222u);
    // The next double word while the first is busy waits for it.
    write(kPage3 + 8, 0x3333'3333u);
    write(kPage3 + 12, 0x4444'4444u);
    // Both double words are already written, but they run in turn: after one program time the
    // first is in the cells and the second has just begun, hence BSY1 still set.
    advance(kProgramTime);
    // 0x1111'1111 went to the lower address and so is the low half; 0x2222'2222 at +4 is the high
    // half.
    EXPECT_EQ(cells(kPage3), 0x2222'2222'1111'1111u);
    EXPECT_EQ(cells(kPage3 + 8), ~uint64_t{0}) << "the second double word takes its own time";
    EXPECT_TRUE(read(FLASH_SR) & kBsy1);
    advance(kProgramTime);
    EXPECT_EQ(cells(kPage3 + 8), 0x4444'4444'3333'3333u);
    EXPECT_FALSE(read(FLASH_SR) & (kBsy1 | kCfgbsy));
    // Zeros go over programmed cells.
    write(kPage3, 0);
    write(kPage3 + 4, 0);
    advance(kProgramTime);
    EXPECT_EQ(cells(kPage3), 0u);
    // Zeros are accepted over programmed cells, while the IntoProgrammedCells case gets PROGERR
    // for the values 1 and 2 over cells holding zeros.
    EXPECT_EQ(read(FLASH_SR) & kProgrammingErrors, 0u);
    // One report of 8 bytes for each double word, in the order they finished; rewriting the first
    // address adds a second entry for it.
    EXPECT_EQ(changes, (std::vector<Change>{{kPage3, 8}, {kPage3 + 8, 8}, {kPage3, 8}}));

    // This also drops PG, which the earlier writes left on: an erase started with PG set is
    // refused with PGSERR, as the AnEraseWithProgrammingOn case shows.
    write(FLASH_CR, kMer1 | kStrt);
    advance(kMassEraseTime - 1);
    EXPECT_EQ(cells(kPage3 + 8), 0x4444'4444'3333'3333u);
    advance(1);
    EXPECT_EQ(cells(kPage3 + 8), ~uint64_t{0});
    // A mass erase is one report that spans the whole flash, not one for each page.
    EXPECT_EQ(changes.back(), (Change{sim::kFlashBase, sim::kFlashSize}));
}

// Programming and erasing wrong: the flags the chip raises, and the flash
// left as it was.
struct ErrorCase {
    const char* name;
    std::function<void(sim::Chip&)> act;  // on an unlocked flash
    // The full expected value of the error and busy bits together, so an extra flag or an
    // operation still running fails the case as well.
    uint32_t flags;
};
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }
class Errors : public Flash, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(Errors, RaiseTheirFlagAndChangeNothing) {
    // Used by IntoProgrammedCells. It lies 16 bytes into the page, which leaves the double words
    // at +0 and +8 erased for the other cases.
    fill(kPage3 + 16, 8, 0x00);  // a programmed double word
    unlock();
    GetParam().act(chip);
    ASSERT_FALSE(chip.faulted()) << chip.fault_message();
    // Long enough for a mass erase to finish, so one started in spite of its error would show up
    // in changes.
    advance(kMassEraseTime);
    EXPECT_EQ(read(FLASH_SR) & (kProgrammingErrors | kBsy1 | kCfgbsy), GetParam().flags);
    EXPECT_TRUE(changes.empty());
    EXPECT_EQ(cells(kPage3), ~uint64_t{0});
    // The flags are written back as 1 to clear; then programming works again.
    write(FLASH_SR, kProgrammingErrors);
    // Writing PG alone also removes the PER, MER1 or page number bits that a case left in
    // FLASH_CR.
    write(FLASH_CR, kPg);
    write(kPage3, 1);
    write(kPage3 + 4, 2);
    advance(kProgramTime);
    EXPECT_EQ(cells(kPage3), 0x2'0000'0001u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Errors,
    ::testing::Values(
        ErrorCase{"AHalfwordStore",
                  [](sim::Chip& c) {
                      c.write32(FLASH_CR, kPg);
                      // A store of 2 bytes; programming takes whole words.
                      c.bus_write(kPage3, 2, 0x1234);
                  },
                  kSizerr},
        ErrorCase{"AFirstWordOffADoubleWord",
                  [](sim::Chip& c) {
                      c.write32(FLASH_CR, kPg);
                      // +4 is the upper half of a double word, and a pair has to begin at a
                      // multiple of 8.
                      c.write32(kPage3 + 4, 1);
                  },
                  kPgaerr},
        ErrorCase{"ASecondWordOfAnotherDoubleWord",
                  [](sim::Chip& c) {
                      c.write32(FLASH_CR, kPg);
                      c.write32(kPage3, 1);
                      // The pair began at +0, so its second word belongs at +4; +12 is the upper
                      // half of the double word at +8.
                      c.write32(kPage3 + 12, 2);
                  },
                  kPgaerr},
        ErrorCase{"IntoProgrammedCells",
                  [](sim::Chip& c) {
                      c.write32(FLASH_CR, kPg);
                      c.write32(kPage3 + 16, 1);
                      c.write32(kPage3 + 20, 2);
                  },
                  kProgerr},
        ErrorCase{"ANewDoubleWordWithAFlagLeftSet",
                  [](sim::Chip& c) {
                      c.write32(FLASH_CR, kPg);
                      c.write32(kPage3 + 4, 1);  // PGAERR
                      // A correctly aligned pair, refused because PGAERR is still set. That adds
                      // PGSERR, so both flags are expected and the cells stay erased.
                      c.write32(kPage3, 1);
                      c.write32(kPage3 + 4, 2);
                  },
                  kPgaerr | kPgserr},
        ErrorCase{"PageAndMassEraseAtOnce", [](sim::Chip& c) { c.write32(FLASH_CR, kPer | kMer1 | kStrt); }, kPgserr},
        ErrorCase{"AnEraseWithProgrammingOn", [](sim::Chip& c) { c.write32(FLASH_CR, kPg | kPer | kStrt); }, kPgserr},
        ErrorCase{"APageBeyondTheFlash", [](sim::Chip& c) { c.write32(FLASH_CR, kPer | (40u << kPnbShift) | kStrt); }, kPgserr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Flash, AStoreWithoutPgIsPgserrAFaultOfTheCpuAndARefusalToADebugger) {
    EXPECT_EQ(chip.debug_write(kPage3, 4, 1), MemoryResult::ReadOnly) << "locked";
    EXPECT_FALSE(chip.faulted()) << chip.fault_message();
    EXPECT_TRUE(read(FLASH_SR) & kPgserr);
    // Cleared so that the check after the CPU's store sees a flag raised by that store, not this
    // one.
    write(FLASH_SR, kPgserr);
    unlock();
    chip.write32(kPage3, 1);
    EXPECT_TRUE(read(FLASH_SR) & kPgserr);
    ASSERT_TRUE(chip.faulted());
    EXPECT_NE(chip.fault_message().find("without FLASH_CR.PG"), std::string::npos) << chip.fault_message();
    EXPECT_EQ(cells(kPage3), ~uint64_t{0});
}

TEST_F(Flash, AResetAbandonsTheOperationAndLocksTheFlash) {
    unlock();
    write(FLASH_CR, kPer | (3u << kPnbShift) | kStrt);
    // Filled after the erase has started: had the erase survived the reset, these bytes would read
    // 0xFF at its end instead of 0x77.
    fill(kPage3, 8, 0x77);
    chip.reset();
    // Passes the moment when the abandoned erase would have ended; SR reading 0 then shows that no
    // EOP came either.
    advance(kPageEraseTime);
    EXPECT_EQ(cells(kPage3), 0x7777'7777'7777'7777u);
    EXPECT_EQ(read(FLASH_SR), 0u);
    EXPECT_EQ(read(FLASH_CR), kLock | kOptlock);
}

// What a debugger reads to know the chip, and where the G031 has nothing.
struct IdentityCase {
    const char* name;
    uint32_t address;
    unsigned size;
    // The mask is applied to what was read and not to value, so value may hold no bit outside the
    // mask. For the breakpoint comparators, mask 0xF0 keeps one hex digit, and 0x40 there means
    // four.
    uint32_t mask, value;
};
void PrintTo(const IdentityCase& c, std::ostream* os) { *os << c.name; }
class Identity : public ChipTest, public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(Identity, ReadsAsTheChipHasIt) {
    const IdentityCase& c = GetParam();
    uint32_t value = 0;
    ASSERT_EQ(chip.debug_read(c.address, c.size, value), MemoryResult::Ok);
    EXPECT_EQ(value & c.mask, c.value) << std::hex << value;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Identity,
    ::testing::Values(IdentityCase{"DbgmcuIdcode", 0x4001'5800u, 4, ~0u, 0x1000'6466u},
                      IdentityCase{"FlashSizeInKiB", 0x1FFF'75E0u, 2, ~0u, 64},
                      IdentityCase{"OptrAtRdpLevel0", 0x4002'2020u, 4, 0xFF, 0xAA},
                      IdentityCase{"Wrp1aStartsAfterItEnds", 0x4002'202Cu, 4, 0x001F'001Fu, 0x1F},
                      IdentityCase{"Wrp1bStartsAfterItEnds", 0x4002'2030u, 4, 0x001F'001Fu, 0x1F},
                      IdentityCase{"OtpErased", 0x1FFF'7000u, 4, ~0u, ~0u},
                      IdentityCase{"CpuidOfAnM0Plus", 0xE000'ED00u, 4, ~0u, 0x410C'C601u},
                      IdentityCase{"FourBreakpointComparators", 0xE000'2000u, 4, 0xF0, 0x40},
                      IdentityCase{"TwoWatchpointComparators", 0xE000'1000u, 4, 0xF000'0000u, 0x2000'0000u},
                      IdentityCase{"NoDwtDevarch", 0xE000'1FBCu, 4, ~0u, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChipTest, DebuggerAccessReadsLiveValuesAndRefusesWhatWouldFaultTheRun) {
    enable_clocks();
    // A reload of 999 makes a period of 1000 counts. At 16 MHz, 10 us is 160 counts, so SysTick
    // cannot have come round to the same value between the two reads.
    write(reg::SYST_RVR, 999);
    write(reg::SYST_CSR, 5);  // on, HCLK
    write(reg::TIM_CR1, 1);
    uint32_t cvr = 0, cnt = 0;
    ASSERT_EQ(chip.debug_read(reg::SYST_CVR, 4, cvr), MemoryResult::Ok);
    ASSERT_EQ(chip.debug_read(reg::TIM_CNT, 4, cnt), MemoryResult::Ok);
    advance(10 * sim::kPicosPerUs);
    uint32_t cvr2 = 0, cnt2 = 0;
    ASSERT_EQ(chip.debug_read(reg::SYST_CVR, 4, cvr2), MemoryResult::Ok);
    ASSERT_EQ(chip.debug_read(reg::TIM_CNT, 4, cnt2), MemoryResult::Ok);
    EXPECT_NE(cvr, cvr2) << "SysTick counts";
    EXPECT_NE(cnt, cnt2) << "TIM2 counts";
    uint8_t bytes[4] = {};
    // Two bytes from the middle of the counter's word, through the overload that fills a byte
    // buffer.
    ASSERT_EQ(chip.debug_read(reg::TIM_CNT + 1, bytes, 2), MemoryResult::Ok) << "part of a register: its word";

    uint32_t v = 0;
    EXPECT_EQ(chip.debug_read(0xE004'2000u, 4, v), MemoryResult::Unmapped) << "nothing there on the G031";
    EXPECT_EQ(chip.debug_read(reg::ADC + 0x50, 4, v), MemoryResult::Unmapped) << "a register not modelled";
    EXPECT_EQ(chip.debug_read(reg::SYST_CVR, 2, v), MemoryResult::Unmapped) << "a word-only register";
    EXPECT_EQ(chip.debug_write(reg::DMA_CCR1, 4, 0x8000'0000u), MemoryResult::Unmapped) << "a reserved bit";
    EXPECT_EQ(chip.debug_write(0x1FFF'7000u, 4, 0), MemoryResult::ReadOnly) << "the OTP";
    // Turns the clock off for the ADC, so even a register that is modelled is refused.
    write(reg::RCC_APBENR2, 0);
    EXPECT_EQ(chip.debug_read(reg::ADC_CR, 4, v), MemoryResult::Unmapped) << "the ADC's clock off";
    // None of the refusals above may leave a fault behind: a debugger looking around must not stop
    // the run.
    EXPECT_FALSE(chip.faulted()) << chip.fault_message();
    // Bit 2 requests a reset, but AIRCR acts on it only with 0x05FA in the upper half. The write
    // still answers Ok, so the request has to be checked separately.
    EXPECT_EQ(chip.debug_write(reg::SCB_AIRCR, 4, 0x0000'0004u), MemoryResult::Ok);
    EXPECT_FALSE(chip.system_reset_requested()) << "without the key";
    EXPECT_EQ(chip.debug_write(reg::SCB_AIRCR, 4, 0x05FA'0004u), MemoryResult::Ok);
    EXPECT_TRUE(chip.system_reset_requested());
}

}  // namespace
