// Generic register behaviour of the peripheral models: reset values, the
// flag-clearing styles, and the faults for what the models do not know.
#include <gtest/gtest.h>

#include "chip_fixture.h"

namespace {

using namespace simtest;

// The name doubles as the test's name, so it must be unique in the table and hold only letters,
// digits and underscores.
struct ResetCase {
    const char* name;
    uint32_t address;
    uint32_t value;
};
// Lets gtest print the case by name instead of as raw bytes. It is found by argument-dependent
// lookup, so it belongs in the namespace of the struct.
void PrintTo(const ResetCase& c, std::ostream* os) { *os << c.name; }

// ChipTest is already a gtest fixture, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class ResetValues : public ChipTest, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(ResetValues, ReadBackAfterReset) {
    // Peripherals whose clock is off fault on access, as the ClockOff case further down shows.
    enable_clocks();
    EXPECT_EQ(read(GetParam().address), GetParam().value) << GetParam().name;
    // Several rows expect 0, so a matching value alone would not show that the read was accepted.
    EXPECT_FALSE(chip.faulted()) << chip.fault_message();
}

INSTANTIATE_TEST_SUITE_P(
    Table, ResetValues,
    ::testing::Values(ResetCase{"RCC_CR", reg::RCC_CR, 0x0000'0500}, ResetCase{"RCC_PLLCFGR", reg::RCC_PLLCFGR, 0x0000'1000},
                      ResetCase{"RCC_CFGR", reg::RCC_CFGR, 0}, ResetCase{"FLASH_ACR", reg::FLASH_ACR, 0x0004'0600},
                      ResetCase{"PWR_CR1", reg::PWR_CR1, 0x0000'0208}, ResetCase{"PWR_SR2", reg::PWR_SR2, 0},
                      ResetCase{"GPIOA_MODER", reg::GPIOA + reg::MODER, 0xEBFF'FFFF},
                      ResetCase{"GPIOB_MODER", reg::GPIOB + reg::MODER, 0xFFFF'FFFF},
                      ResetCase{"GPIOA_PUPDR", reg::GPIOA + reg::PUPDR, 0x2400'0000},
                      ResetCase{"GPIOA_OSPEEDR", reg::GPIOA + reg::OSPEEDR, 0x0C00'0000},
                      ResetCase{"EXTI_IMR1", reg::EXTI_IMR1, 0xFFF8'0000}, ResetCase{"ADC_CR", reg::ADC_CR, 0},
                      ResetCase{"ADC_AWD1TR", reg::ADC_AWD1TR, 0x0FFF'0000}, ResetCase{"ADC_CHSELR", reg::ADC_CHSELR, 0},
                      ResetCase{"DMA_CCR1", reg::DMA_CCR1, 0}, ResetCase{"TIM2_ARR", reg::TIM_ARR, 0xFFFF'FFFF},
                      ResetCase{"TIM2_CNT", reg::TIM_CNT, 0}, ResetCase{"SYST_CSR", reg::SYST_CSR, 0},
                      ResetCase{"SCB_CPUID", reg::SCB_CPUID, 0x410C'C601}, ResetCase{"SCB_CCR", reg::SCB_CCR, 0x0000'0208},
                      ResetCase{"SCB_AIRCR", reg::SCB_AIRCR, 0xFA05'0000}),
    [](const auto& info) { return std::string(info.param.name); });

// Follows the order the hardware needs: wait states first, then the PLL settings, PLL on, and the
// switch last.
TEST_F(ChipTest, ReadyFlagsAndClockSwitchFollowTheirRequests) {
    EXPECT_EQ(read(reg::RCC_CR) & (1u << 10), 1u << 10) << "HSIRDY at reset";
    write(reg::FLASH_ACR, 0x0000'0702);
    // HSI16 as the source, multiplied by 8 and divided by 2 with the R output enabled: 16 MHz * 8
    // / 2 = 64 MHz.
    write(reg::RCC_PLLCFGR, 0x3000'0802);
    // Read and written back, so that the oscillator the core is running on stays enabled.
    write(reg::RCC_CR, read(reg::RCC_CR) | (1u << 24));
    EXPECT_TRUE(read(reg::RCC_CR) & (1u << 25)) << "PLLRDY follows PLLON";
    EXPECT_EQ(read(reg::FLASH_ACR) & 7u, 2u) << "LATENCY reads back";
    write(reg::RCC_CFGR, 2);
    // SW is bits 2:0 and SWS the same code in bits 5:3, hence the shift by 3.
    EXPECT_EQ((read(reg::RCC_CFGR) >> 3) & 7u, 2u) << "SWS follows SW";
    EXPECT_EQ(chip.clocks().hclk, 64'000'000u);
    EXPECT_EQ(chip.clocks().timpclk, 64'000'000u);
}

// The same switch as above without the FLASH_ACR write: latency is still 0 from reset, where the
// test before set 2 for 64 MHz.
TEST_F(ChipTest, SwitchingToThePllWithTooFewWaitStatesIsReported) {
    write(reg::RCC_PLLCFGR, 0x3000'0802);
    write(reg::RCC_CR, read(reg::RCC_CR) | (1u << 24));
    chip.write32(reg::RCC_CFGR, 2);
    ASSERT_TRUE(chip.faulted());
    EXPECT_NE(chip.fault_message().find("wait states"), std::string::npos) << chip.fault_message();
}

TEST_F(ChipTest, WriteOneToClearLeavesOtherFlags) {
    enable_clocks();
    // Two falling edges on lines 0 and 1 (PB0, PB1) set two pending flags.
    write(reg::EXTI_EXTICR1, 0x0000'0101);
    write(reg::EXTI_FTSR1, 0x3);
    write(reg::EXTI_IMR1, 0xFFF8'0003);
    // The pins must read high before they are driven low, or there would be no falling edge to
    // detect.
    write(reg::GPIOB + reg::MODER, 0xFFFF'FFF0);  // PB0, PB1 inputs (board pull-ups: high)
    chip.drive_input({'B', 0}, false, chip.now());
    chip.drive_input({'B', 1}, false, chip.now());
    advance(1);
    ASSERT_EQ(read(reg::EXTI_FPR1), 0x3u);
    // Only the bit written as one is cleared: 0x3 becomes 0x2.
    write(reg::EXTI_FPR1, 0x1);
    EXPECT_EQ(read(reg::EXTI_FPR1), 0x2u);
}

// The timer's status flags work the other way round from EXTI: a zero clears and a one has no
// effect, so ~1u clears UIF and nothing else.
TEST_F(ChipTest, WriteZeroToClearLeavesFlagsWrittenOne) {
    enable_clocks();
    write(reg::TIM_EGR, 1);  // UG sets UIF
    ASSERT_EQ(read(reg::TIM_SR) & 1u, 1u);
    write(reg::TIM_SR, 0xFFFF'FFFF);
    EXPECT_EQ(read(reg::TIM_SR) & 1u, 1u) << "writing 1 leaves the flag";
    write(reg::TIM_SR, ~1u);
    EXPECT_EQ(read(reg::TIM_SR) & 1u, 0u);
}

TEST_F(ChipTest, ByteWritesToGpioChangeOnlyTheirLane) {
    enable_clocks();
    chip.write32(reg::GPIOB + reg::MODER, 0x1234'5678);
    // Offset 1 is bits 15:8 on this little-endian bus, so 0x56 becomes 0xAB and the other three
    // bytes stay.
    ASSERT_TRUE(chip.bus_write(reg::GPIOB + reg::MODER + 1, 1, 0xAB));
    EXPECT_EQ(read(reg::GPIOB + reg::MODER), 0x1234'AB78u);
}

// The bus puts a halfword on both halves of the word. A 32-bit register takes both copies: 0x00B4
// written to CCR2 reads back as 0x00B4'00B4.
TEST_F(ChipTest, ApbHalfWordWritesAreReplicated) {
    enable_clocks();
    ASSERT_TRUE(chip.bus_write(reg::TIM_PSC, 2, 0x0041));
    EXPECT_EQ(read(reg::TIM_PSC), 0x0041u) << "PSC is 16 bits: the copy in the upper half goes nowhere";
    ASSERT_TRUE(chip.bus_write(reg::TIM_CCR2, 2, 0x00B4));
    EXPECT_EQ(read(reg::TIM_CCR2), 0x00B4'00B4u);
}

// One access that must fault. The value is used only for writes, and message_part is text the
// fault message has to contain.
struct LoudCase {
    const char* name;
    uint32_t address;
    unsigned size;
    bool is_write;
    uint32_t value;
    const char* message_part;
};
void PrintTo(const LoudCase& c, std::ostream* os) { *os << c.name; }

class LoudOnTheUnknown : public ChipTest, public ::testing::WithParamInterface<LoudCase> {};

TEST_P(LoudOnTheUnknown, IsAFaultNamingTheRegister) {
    const LoudCase& c = GetParam();
    // This case is recognised by its name, so renaming its row would switch the clocks on and
    // remove the fault it expects.
    if (std::string(c.name) != "ClockOff") enable_clocks();
    uint32_t v = 0;
    // The result of the access is not looked at; the fault recorded by the chip is what the test
    // examines.
    if (c.is_write) chip.bus_write(c.address, c.size, c.value);
    else chip.bus_read(c.address, c.size, v);
    ASSERT_TRUE(chip.faulted()) << c.name;
    EXPECT_NE(chip.fault_message().find(c.message_part), std::string::npos) << chip.fault_message();
}

// An offset with no known register can only be named by its address, while known ones appear as
// peripheral and register, such as TIM2.CR1.
INSTANTIATE_TEST_SUITE_P(
    Table, LoudOnTheUnknown,
    ::testing::Values(LoudCase{"UnknownOffset", reg::ADC + 0x18, 4, false, 0, "0x40012418"},
                      LoudCase{"UnimplementedBits", reg::TIM_CR1, 4, true, 1u << 4, "TIM2.CR1"},
                      LoudCase{"NarrowDmaAccess", reg::DMA_CCR1, 2, true, 1, "word access only"},
                      LoudCase{"NarrowNvicAccess", reg::NVIC_IPR0, 1, true, 0x40, "word access only"},
                      LoudCase{"ClockOff", reg::GPIOB + reg::ODR, 4, true, 1, "clock is off"},
                      LoudCase{"OtherDmaChannel", reg::DMA_CCR2, 4, true, 1, "DMA1.CCR2"},
                      // TIM3's enable: the chip has no model clocked by it.
                      LoudCase{"EnableWithoutAModel", reg::RCC_APBENR1, 4, true, (1u << 0) | (1u << 1), "RCC.APBENR1"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// A pulse on a reset bit puts back the peripheral behind the matching enable
// bit (the reset registers sit 0x10 below the enable registers).
TEST_F(ChipTest, AResetPulsePutsBackThePeripheralBehindTheBit) {
    // The bit is a position in the reset register. The value written must differ from the reset
    // value and read back unchanged, or the case proves nothing.
    struct Case {
        const char* name;
        uint32_t reset_register;
        uint32_t bit;
        uint32_t address;
        uint32_t written, reset;
    };
    enable_clocks();
    for (Case c : {Case{"GPIOB", reg::RCC + sim::Rcc::IOPRSTR, 1, reg::GPIOB + reg::MODER, 0x5555'5555u, 0xFFFF'FFFFu},
                   Case{"TIM2", reg::RCC + sim::Rcc::APBRSTR1, 0, reg::TIM_ARR, 255, 0xFFFF'FFFFu},
                   Case{"ADC", reg::RCC + sim::Rcc::APBRSTR2, 20, reg::ADC_CFGR1, 1u << 13, 0}}) {
        write(c.address, c.written);
        // Shows that the register really changed, so the reset value read at the end is the work
        // of the pulse.
        ASSERT_EQ(read(c.address), c.written) << c.name;
        write(c.reset_register, 1u << c.bit);
        // The second half of the pulse: the peripheral is released from reset before its register
        // is read.
        write(c.reset_register, 0);
        EXPECT_EQ(read(c.address), c.reset) << c.name;
    }
}
