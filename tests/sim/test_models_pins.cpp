// GPIO and EXTI through their registers: the level of a pin from its mode,
// latch and pull, what the observers see, and edge detection.
#include <gtest/gtest.h>

#include "chip_fixture.h"

namespace {

using namespace simtest;
using sim::Picos;

class PinTest : public ChipTest {
protected:
    void SetUp() override {
        enable_clocks();
        chip.add_observer(&log);
    }
    PinLog log;
};

TEST_F(PinTest, OutputLatchDrivesThePinAndEveryChangeIsReported) {
    write(reg::GPIOA + reg::BSRR, 1u << 6);          // latch high before the pin becomes an output
    EXPECT_TRUE(log.changes.empty()) << "an analog pin drives nothing";
    write(reg::GPIOA + reg::MODER, 0xEBFF'DFFF);      // PA6 output
    chip.advance_to(1000);
    write(reg::GPIOA + reg::BRR, 1u << 6);
    chip.advance_to(2000);
    write(reg::GPIOA + reg::BSRR, (1u << 6) | (1u << 22));  // set and reset: set wins
    const auto pa6 = log.of({'A', 6});
    ASSERT_EQ(pa6.size(), 3u);
    EXPECT_TRUE(pa6[0].level);
    EXPECT_FALSE(pa6[1].level);
    EXPECT_EQ(pa6[1].when, 1000u);
    EXPECT_TRUE(pa6[2].level);
    EXPECT_EQ(pa6[2].when, 2000u);
    EXPECT_EQ(read(reg::GPIOA + reg::IDR) & (1u << 6), 1u << 6);
    EXPECT_EQ(read(reg::GPIOA + reg::BSRR), 0u) << "BSRR reads 0";
}

// A floating pin reads low; made an output with its latch at 0 it keeps that
// level, and the observers still hear of it: the level it is driven to now.
TEST_F(PinTest, AnOutputFirstDrivenAtTheLevelItHadIsReported) {
    chip.advance_to(500);
    write(reg::GPIOA + reg::MODER, 0xEBFF'FFF7);  // PA1 output, latch 0
    chip.advance_to(900);
    write(reg::GPIOA + reg::MODER, 0xEBFF'FFF7);  // nothing new
    write(reg::GPIOA + reg::BSRR, 1u << 1);
    const auto pa1 = log.of({'A', 1});
    ASSERT_EQ(pa1.size(), 2u);
    EXPECT_FALSE(pa1[0].level);
    EXPECT_EQ(pa1[0].when, 500u);
    EXPECT_TRUE(pa1[1].level);
    EXPECT_EQ(pa1[1].when, 900u);
}

TEST_F(PinTest, InputLevelComesFromOutsideThenPullThenBoard) {
    // PB0 is a button line: the board's pull-up holds it high; PB5 floats low.
    write(reg::GPIOB + reg::MODER, 0xFFFF'F3FC);  // PB0 and PB5 inputs
    EXPECT_EQ(read(reg::GPIOB + reg::IDR) & 0x21u, 0x01u);
    write(reg::GPIOB + reg::PUPDR, 1u << 10);      // pull-up on PB5
    EXPECT_EQ(read(reg::GPIOB + reg::IDR) & 0x21u, 0x21u);
    chip.drive_input({'B', 0}, false, 500);
    chip.advance_to(499);
    EXPECT_EQ(read(reg::GPIOB + reg::IDR) & 0x1u, 0x1u) << "not before its time";
    chip.advance_to(500);
    EXPECT_EQ(read(reg::GPIOB + reg::IDR) & 0x1u, 0x0u);
    const auto pb0 = log.of({'B', 0});
    ASSERT_EQ(pb0.size(), 1u) << "observers see a level driven from outside too";
    EXPECT_FALSE(pb0[0].level);
    EXPECT_EQ(pb0[0].when, 500u);
    // Analog pins read 0 whatever drives them.
    write(reg::GPIOB + reg::MODER, 0xFFFF'FFFF);
    EXPECT_EQ(read(reg::GPIOB + reg::IDR), 0u);
}

TEST_F(PinTest, OpenDrainReleasesTheLineOnHigh) {
    write(reg::GPIOC + 0x04, 1u << 6);                            // PC6 open-drain
    write(reg::GPIOC + reg::MODER, 0xFFFF'DFFF);                   // PC6 output
    write(reg::GPIOC + reg::ODR, 0);
    EXPECT_EQ(read(reg::GPIOC + reg::IDR) & (1u << 6), 0u);
    write(reg::GPIOC + reg::ODR, 1u << 6);                         // released: the board pull-up
    EXPECT_EQ(read(reg::GPIOC + reg::IDR) & (1u << 6), 1u << 6);
}

class ExtiTest : public PinTest {
protected:
    void SetUp() override {
        PinTest::SetUp();
        // PB0 (line 0) and PA8 (line 8) as falling-edge interrupt inputs.
        write(reg::GPIOB + reg::MODER, 0xFFFF'FFFC);
        write(reg::GPIOA + reg::MODER, 0xEBFC'FFFF);
        write(reg::EXTI_EXTICR1, 0x01);
        write(reg::EXTI_FTSR1, (1u << 0) | (1u << 8));
        write(reg::EXTI_IMR1, 0xFFF8'0000u | (1u << 0) | (1u << 8));
    }
};

TEST_F(ExtiTest, FallingEdgePendsItsLineAndRaisesItsGroupIrq) {
    chip.drive_input({'B', 0}, false, 100);
    chip.advance_to(100);
    EXPECT_EQ(read(reg::EXTI_FPR1), 1u << 0);
    EXPECT_EQ(read(reg::EXTI_RPR1), 0u);
    EXPECT_TRUE(irq_line(5));
    EXPECT_FALSE(irq_line(7));
    chip.drive_input({'B', 0}, true, 200);  // release: a rising edge, not enabled
    chip.drive_input({'A', 8}, false, 300);
    chip.advance_to(300);
    EXPECT_EQ(read(reg::EXTI_FPR1), (1u << 0) | (1u << 8));
    EXPECT_TRUE(irq_line(7));
    write(reg::EXTI_FPR1, 1u << 0);
    EXPECT_FALSE(irq_line(5));
    EXPECT_TRUE(irq_line(7));
}

TEST_F(ExtiTest, MaskedLinesAndOtherPortsDoNotPend) {
    write(reg::EXTI_IMR1, 0xFFF8'0000u | (1u << 8));
    chip.drive_input({'B', 0}, false, 10);  // line 0 masked
    chip.drive_input({'C', 8}, false, 20);  // line 8 selects port A, not C
    chip.advance_to(20);
    EXPECT_EQ(read(reg::EXTI_FPR1), 0u);
}

TEST_F(ExtiTest, ALineHeldLowAtSetUpGivesNoEventUntilItFallsAgain) {
    chip.drive_input({'A', 8}, false, 10);
    chip.advance_to(10);
    write(reg::EXTI_FPR1, 1u << 8);
    chip.drive_input({'A', 8}, false, 20);  // still low: no edge
    chip.advance_to(20);
    EXPECT_EQ(read(reg::EXTI_FPR1), 0u);
    chip.drive_input({'A', 8}, true, 30);
    chip.drive_input({'A', 8}, false, 40);
    chip.advance_to(40);
    EXPECT_EQ(read(reg::EXTI_FPR1), 1u << 8);
}

}  // namespace
