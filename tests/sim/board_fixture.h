// The firmware image on the virtual board, for system tests: the machine
// with the panel on its link, the settings read back from RAM by name,
// and golden screens to compare the glass with.
//
// Without the image the tests are skipped, except under CI (env CI set),
// where a missing image is a failure. Golden screens live in golden/ next to
// this file; with SCOPE_SIM_UPDATE_GOLDEN=1 a test writes the glass as the
// new golden instead of comparing, with a PNG of it in the temp folder's
// scope_sim_golden/ to review before committing.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "board/board.h"
#include "output/glass_image.h"

#ifndef FIRMWARE_ELF
#error "FIRMWARE_ELF must name the firmware image"
#endif

namespace simtest {

inline std::filesystem::path golden_dir() { return std::filesystem::path(__FILE__).parent_path() / "golden"; }

inline std::string glass_diff(const sim::Glass& actual, const sim::Glass& expected) {
    std::string text;
    for (int y = 0; y < sim::kGlassHeight; ++y) {
        for (int x = 0; x < sim::kGlassWidth; ++x) {
            text += actual[y][x] == expected[y][x] ? (actual[y][x] ? '#' : '.') : (actual[y][x] ? '+' : '-');
        }
        text += '\n';
    }
    return text + "(# lit in both, + lit only on the glass, - lit only in the golden)\n";
}

class BoardTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(FIRMWARE_ELF)) {
            if (std::getenv("CI") != nullptr) FAIL() << "firmware image missing: " << FIRMWARE_ELF;
            GTEST_SKIP() << "firmware image not built: " << FIRMWARE_ELF;
        }
        std::string error;
        board_ = sim::Board::load(FIRMWARE_ELF, error, /*keep_panel_log=*/true);
        ASSERT_TRUE(board_) << error;
        machine_ = &board_->machine();
    }

    void TearDown() override {
        if (!board_) return;
        const sim::Panel& panel_ = board_->panel();
        // A warning from the board fails the test.
        std::string issues;
        for (const auto& issue : panel_.issues()) {
            if (issue.kind != sim::IssueKind::Note) issues += std::string(sim::issue_kind_name(issue.kind)) + ": " + issue.text + "\n";
        }
        EXPECT_EQ(panel_.issue_count(sim::IssueKind::Timing), 0u) << issues;
        EXPECT_EQ(panel_.issue_count(sim::IssueKind::Framing), 0u) << issues;
        EXPECT_EQ(panel_.issue_count(sim::IssueKind::Protocol), 0u) << issues;
    }

    void mic(const std::string& arg) { set_input("mic", arg); }
    void wave(const std::string& arg) { set_input("wave", arg); }

    void set_input(const char* key, const std::string& arg) {
        std::string error;
        auto source = sim::parse_signal(arg, error);
        ASSERT_TRUE(source) << error;
        board_->set_input(sim::wiring::channel_of(key), std::move(*source));
    }

    void press(const std::string& arg, sim::Picos bounce = 0) {
        std::string error;
        const auto p = sim::parse_press(arg, error);
        ASSERT_TRUE(p) << error;
        board_->press({*p}, bounce);
    }

    void run_until(sim::Picos t) {
        const sim::RunResult result = machine_->run_until(t);
        ASSERT_EQ(result.reason, sim::StopReason::ReachedTime) << result.message;
    }

    uint8_t setting(const std::string& name) const {
        const auto address = machine_->symbol_address(name);
        EXPECT_TRUE(address) << name;
        if (!address) return 0xFF;
        return machine_->read_memory(*address, 1).at(0);
    }

    // Compares the glass with golden/NAME.pbm, pixels where `mask` is set
    // (all by default).
    void expect_golden(const std::string& name, const sim::Glass* mask = nullptr) {
        const sim::Glass glass = board_->panel().glass();
        const auto path = (golden_dir() / (name + ".pbm")).string();
        std::string error;
        if (std::getenv("SCOPE_SIM_UPDATE_GOLDEN") != nullptr) {
            std::filesystem::create_directories(golden_dir());
            ASSERT_TRUE(sim::write_pbm(glass, path, error)) << error;
            // A picture to review the new golden by eye.
            const auto review = std::filesystem::temp_directory_path() / "scope_sim_golden";
            std::filesystem::create_directories(review);
            ASSERT_TRUE(sim::write_png(glass, (review / (name + ".png")).string(), error)) << error;
            return;
        }
        const auto golden = sim::read_pbm(path, error);
        ASSERT_TRUE(golden) << error;
        sim::Glass a = glass, e = *golden;
        if (mask) {
            for (int y = 0; y < sim::kGlassHeight; ++y) {
                for (int x = 0; x < sim::kGlassWidth; ++x) {
                    a[y][x] = a[y][x] && (*mask)[y][x];
                    e[y][x] = e[y][x] && (*mask)[y][x];
                }
            }
        }
        EXPECT_EQ(a, e) << name << "\n" << glass_diff(a, e);
    }

    sim::Panel& panel() { return board_->panel(); }
    const sim::Probe* probe() const { return &board_->probe(); }

    std::unique_ptr<sim::Board> board_;
    sim::Machine* machine_ = nullptr;  // the board's
};

}  // namespace simtest
