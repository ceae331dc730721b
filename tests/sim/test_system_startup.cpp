// The firmware's start-up as the panel receives it.
#include <gtest/gtest.h>

#include <vector>

#include "board_fixture.h"
#include "debug_target.h"
#include "link_driver.h"

namespace {

using sim::kPicosPerMs;
using sim::LinkByte;

using StartUp = simtest::BoardTest;

// Expected bytes of one full refresh of a blank buffer.
void expect_blank_refresh(const std::vector<LinkByte>& log, size_t& at, const char* which) {
    for (int page = 0; page < 8; ++page) {
        const uint8_t commands[] = {static_cast<uint8_t>(0xB0 + page), 0x00, 0x10};
        for (uint8_t c : commands) {
            ASSERT_LT(at, log.size()) << which;
            EXPECT_EQ(log[at].value, c) << which << " page " << page << " byte " << at;
            EXPECT_FALSE(log[at].data) << which << " byte " << at;
            ++at;
        }
        for (int column = 0; column < 128; ++column, ++at) {
            ASSERT_LT(at, log.size()) << which;
            ASSERT_TRUE(log[at].data && log[at].value == 0)
                << which << " page " << page << " column " << column << ": " << int(log[at].value);
        }
    }
}

TEST_F(StartUp, RefreshInitRefreshAndPartialRefreshInOrder) {
    run_until(100 * kPicosPerMs);
    const std::vector<LinkByte>& log = panel().log();
    ASSERT_GE(log.size(), 1048u + 28 + 1048 + 8);
    size_t at = 0;
    expect_blank_refresh(log, at, "first refresh");
    for (uint8_t expected : simtest::kInitSequence) {
        EXPECT_EQ(log[at].value, expected) << "init byte " << at - 1048;
        EXPECT_FALSE(log[at].data);
        ++at;
    }
    expect_blank_refresh(log, at, "second refresh");
    for (int page = 0; page < 8; ++page, ++at) {
        EXPECT_EQ(log[at].value, 0xB0 + page) << "partial refresh of an unchanged buffer";
        EXPECT_FALSE(log[at].data);
    }
    EXPECT_TRUE(panel().lit());
    EXPECT_EQ(panel().contrast(), 0xCF);
    // The bytes that follow belong to the first sweep, which starts with a
    // page command of a full refresh.
    if (at < log.size()) {
        EXPECT_EQ(log[at].value, 0xB0);
        EXPECT_FALSE(log[at].data);
    }
    // Link timing: the first byte starts after set-up, bytes are ordered in time.
    for (size_t i = 1; i < log.size(); ++i) ASSERT_LT(log[i - 1].when, log[i].when) << i;
}

// A system reset (AIRCR.SYSRESETREQ, here a debugger's write) restarts the
// image on the same board: the panel, which the reset does not reach, keeps
// its glass until the image clears it, and receives the start-up's bytes
// again, as after power-up.
TEST_F(StartUp, ASystemResetRunsTheStartUpAgainOnAPanelThatKeptItsGlass) {
    run_until(400 * kPicosPerMs);
    const sim::Glass before = panel().glass();
    ASSERT_NE(before, sim::Glass{}) << "a sweep on the glass";
    const size_t sent = panel().log().size();
    const sim::Picos reset_at = board_->now();
    ASSERT_EQ(machine_->debug_target()->write_bus(0xE000'ED0Cu, 4, 0x05FA'0004u), sim::MemoryResult::Ok);
    EXPECT_EQ(panel().glass(), before);
    EXPECT_EQ(board_->now(), reset_at) << "time goes on from the reset";

    run_until(reset_at + 100 * kPicosPerMs);
    const std::vector<LinkByte>& log = panel().log();
    constexpr size_t kStartUp = 1048 + 28 + 1048;
    ASSERT_GE(log.size(), sent + kStartUp);
    for (size_t i = 0; i < kStartUp; ++i) {
        ASSERT_EQ(log[sent + i].value, log[i].value) << "start-up byte " << i;
        ASSERT_EQ(log[sent + i].data, log[i].data) << "start-up byte " << i;
    }
    EXPECT_GT(log[sent].when, reset_at);
}

}  // namespace
