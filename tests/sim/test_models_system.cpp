// SysTick, the NVIC registers and the exception selection rules.
#include <gtest/gtest.h>

#include "chip_fixture.h"
#include "exceptions.h"

namespace {

using namespace simtest;
using sim::ExceptionState;
using sim::kPicosPerMs;
using sim::Picos;
namespace exc = sim::exc;

TEST_F(ChipTest, SysTickPendsItsExceptionOncePerPeriod) {
    run_at_64mhz();
    // The counter passes through RVR + 1 values, so 63 999 gives a period of 64 000 clocks.
    write(reg::SYST_RVR, 63'999);
    // Clears the counter, so the first clock after enabling loads RVR.
    write(reg::SYST_CVR, 0);
    const Picos t0 = chip.now();
    write(reg::SYST_CSR, 0x7);  // HCLK, TICKINT, ENABLE
    std::vector<Picos> ticks;
    for (int i = 0; i < 5; ++i) {
        while (!chip.exceptions().pending(exc::kSysTick)) advance(15'625);
        // Time advances one 64 MHz clock of 15 625 ps at a time, so the moment recorded is exact
        // to the clock.
        ticks.push_back(chip.now());
        // Pending stays set until it is cleared, and the next wait would end at once.
        chip.exceptions().clear_pending(exc::kSysTick);
    }
    // The first reload takes one clock, then every 64 000 clocks is 1 ms.
    EXPECT_EQ(ticks[0] - t0, 64'000u * 15'625u);
    for (size_t i = 1; i < ticks.size(); ++i) EXPECT_EQ(ticks[i] - ticks[i - 1], kPicosPerMs);
    // Reading CSR clears COUNTFLAG, so these two reads depend on their order.
    EXPECT_TRUE(read(reg::SYST_CSR) & (1u << 16)) << "COUNTFLAG";
    EXPECT_FALSE(read(reg::SYST_CSR) & (1u << 16)) << "cleared by the read";
}

TEST_F(ChipTest, SysTickCurrentValueCountsDownAndAWriteClearsIt) {
    write(reg::SYST_RVR, 999);
    write(reg::SYST_CVR, 0);
    write(reg::SYST_CSR, 0x5);  // 16 MHz core clock, no interrupt
    // One clock at 16 MHz is 62 500 ps. The first loads 999 and ten more count down to 989.
    advance(1 * 62'500 + 10 * 62'500);  // the reload, then ten counts
    EXPECT_EQ(read(reg::SYST_CVR), 989u);
    // The value written does not matter: any write sets the counter to 0, and the next clock
    // reloads 999.
    write(reg::SYST_CVR, 12345);
    EXPECT_EQ(read(reg::SYST_CVR), 0u);
    advance(62'500);
    EXPECT_EQ(read(reg::SYST_CVR), 999u);
    EXPECT_FALSE(chip.exceptions().pending(exc::kSysTick)) << "no TICKINT";
}

TEST_F(ChipTest, NvicRegistersPresentTheExceptionState) {
    write(reg::NVIC_ISER, (1u << 9) | (1u << 15));
    // Zeros written to ISER and ICER change nothing, so only IRQ 15 is disabled and IRQ 9 stays
    // on.
    write(reg::NVIC_ICER, 1u << 15);
    EXPECT_EQ(read(reg::NVIC_ISER), 1u << 9);
    EXPECT_EQ(read(reg::NVIC_ICER), 1u << 9);
    write(reg::NVIC_IPR0 + 8, 0x0000'FF80u);  // IRQ 8: 0x80, IRQ 9: 0xFF -> 0xC0
    EXPECT_EQ(read(reg::NVIC_IPR0 + 8), 0x0000'C080u) << "only bits 7:6 exist";
    EXPECT_EQ(chip.exceptions().priority(exc::irq(9)), 0xC0);
    write(reg::NVIC_ISPR, 1u << 9);
    EXPECT_EQ(read(reg::NVIC_ISPR), 1u << 9);
    // VECTPENDING holds an exception number, and external interrupts start at 16: IRQ 9 is 25.
    EXPECT_EQ((read(reg::SCB_ICSR) >> 12) & 0x1FFu, 25u) << "VECTPENDING";
    write(reg::NVIC_ICPR, 1u << 9);
    EXPECT_EQ(read(reg::NVIC_ISPR), 0u);
    // The top byte of SHPR3 is SysTick's priority.
    write(reg::SCB_SHPR3, 0x4000'0000u);
    EXPECT_EQ(chip.exceptions().priority(exc::kSysTick), 0x40);
    write(reg::SCB_ICSR, 1u << 26);  // PENDSTSET
    EXPECT_TRUE(chip.exceptions().pending(exc::kSysTick));
}

// Tests the selection rules on ExceptionState alone, with no chip or clock behind it. A lower
// priority value is more urgent.
class Selection : public ::testing::Test {
protected:
    void SetUp() override {
        // The firmware's priorities: SysTick 0, buttons 1, DMA 2, TIM2 3.
        ex.set_priority(exc::kSysTick, 0x00);
        for (int n : {5, 7}) ex.set_priority(exc::irq(n), 0x40);
        ex.set_priority(exc::irq(9), 0x80);
        ex.set_priority(exc::irq(15), 0xC0);
        // Enabling and the interrupt lines take the IRQ number, while priority, pending and active
        // calls take the exception number from exc::irq.
        for (int n : {5, 7, 9, 15}) ex.set_enabled(n, true);
    }
    ExceptionState ex;
};

TEST_F(Selection, MoreUrgentPreemptsEqualNeverDoes) {
    ex.activate(exc::irq(9));
    ex.set_pending(exc::irq(15));
    // IRQ 9 is active at 0x80 and IRQ 15 waits at 0xC0, which is less urgent; 0 means that nothing
    // preempts.
    EXPECT_EQ(ex.preempting(false), 0) << "TIM2 waits for the capture cycle";
    ex.set_irq_line(7, true);
    EXPECT_EQ(ex.preempting(false), exc::irq(7)) << "a button preempts the capture cycle";
    ex.activate(exc::irq(7));
    ex.set_irq_line(5, true);
    EXPECT_EQ(ex.preempting(false), 0) << "equal priority never preempts";
    ex.set_pending(exc::kSysTick);
    EXPECT_EQ(ex.preempting(false), exc::kSysTick) << "the tick preempts everything";
    EXPECT_EQ(ex.preempting(true), 0) << "PRIMASK masks every configurable priority";
}

TEST_F(Selection, AmongEqualPrioritiesTheLowerNumberGoesFirst) {
    ex.set_irq_line(7, true);
    ex.set_irq_line(5, true);
    EXPECT_EQ(ex.highest_pending(), exc::irq(5));
    ex.set_enabled(5, false);
    EXPECT_EQ(ex.highest_pending(), exc::irq(7));
}

TEST_F(Selection, ALevelLineStillHighPendsAgainAtReturn) {
    ex.set_irq_line(15, true);
    ex.activate(exc::irq(15));
    EXPECT_FALSE(ex.pending(exc::irq(15))) << "entry clears pending";
    ex.deactivate(exc::irq(15));
    EXPECT_TRUE(ex.pending(exc::irq(15))) << "flag not cleared by the handler";
    ex.activate(exc::irq(15));
    // The line drops while the handler is active, as when it clears the flag, so the return does
    // not pend it again.
    ex.set_irq_line(15, false);
    ex.deactivate(exc::irq(15));
    EXPECT_FALSE(ex.pending(exc::irq(15)));
}

}  // namespace
