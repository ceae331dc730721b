// The firmware's start-up as the panel receives it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "board_fixture.h"
#include "debug_target.h"
#include "link_driver.h"
#include "system_control.h"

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

// The image report's worst-case stack nests the deepest handler of each
// interrupt priority level: the levels it assumes (the figures the chip build
// writes beside the image) are those the firmware gives its handlers on the
// chip, as it writes them to the priority registers while it sets up.
TEST_F(StartUp, InterruptPrioritiesAreThoseTheImageReportAssumes) {
    const auto figures_path = std::filesystem::path(FIRMWARE_ELF).replace_extension(".figures.json");
    std::ifstream in(figures_path);
    ASSERT_TRUE(in) << "the image's figures: " << figures_path;
    const nlohmann::json levels = nlohmann::json::parse(in).at("priority_levels");
    ASSERT_FALSE(levels.empty());

    // The last word written to each priority register (whole words only: a
    // read-modify-write on this core).
    struct Written : sim::RegisterObserver {
        std::map<uint32_t, uint32_t> words;
        void register_written(const sim::RegisterWrite& w) override { words[w.address] = w.value; }
    } written;
    auto priority_register = [](int exception) {
        return exception >= 16 ? sim::Nvic::kBase + sim::Nvic::IPR0 + 4 * static_cast<uint32_t>((exception - 16) / 4)
                               : sim::Scb::kBase + sim::Scb::SHPR2 + 4 * static_cast<uint32_t>((exception - 8) / 4);
    };
    for (int exception = 11; exception < 48; exception += 4) machine_->add_register_observer(priority_register(exception), &written);
    for (int exception = 12; exception < 16; exception += 4) machine_->add_register_observer(priority_register(exception), &written);
    run_until(300 * kPicosPerMs);

    constexpr int kVectors = 47;
    const std::vector<uint8_t> table = machine_->read_memory(0x0800'0000u, 4 * kVectors);
    ASSERT_EQ(table.size(), 4u * kVectors);
    auto vector = [&](int n) {
        return uint32_t{table[4 * n]} | uint32_t{table[4 * n + 1]} << 8 | uint32_t{table[4 * n + 2]} << 16 |
               uint32_t{table[4 * n + 3]} << 24;
    };
    for (const auto& [handler, level] : levels.items()) {
        SCOPED_TRACE(handler);
        const auto address = machine_->symbol_address(handler);
        ASSERT_TRUE(address);
        int exception = 0;
        for (int n = 1; n < kVectors; ++n)
            if ((vector(n) & ~1u) == (*address & ~1u)) exception = n;
        ASSERT_GE(exception, 11) << "a handler with a priority of its own";
        const auto word = written.words.find(priority_register(exception));
        ASSERT_NE(word, written.words.end()) << "its priority is never set";
        // Two priority bits, the top of the handler's byte.
        EXPECT_EQ((word->second >> (8 * (exception % 4) + 6)) & 3u, level.get<uint32_t>());
    }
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
