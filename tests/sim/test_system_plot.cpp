// The roll view's plot loop and the send loop of the partial refresh, as the
// chip runs them (hand-written for the core; the host build has a C form of
// its own), against the plain form over random pictures: the firmware's
// OLED_Refresh_Plot is called on the virtual board, between two capture
// cycles, on random backgrounds, buffers, shadows and rows, and must leave
// the buffers and put on the link exactly what composing pixel by pixel and
// sending every changed byte with its column address gives.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <random>
#include <vector>

#include "board_fixture.h"
#include "debug_target.h"

namespace {

using sim::DebugHalt;
using sim::DebugTarget;
using sim::HaltReason;
using sim::kPicosPerMs;

constexpr int kColumns = 144, kVisible = 128, kPages = 8;
constexpr int kPlotColumns = 111, kPlotPages = 7, kPlotRows = 50;
using Buffer = std::array<uint8_t, kColumns * kPages>;  // [column][page], as in the image

class PlotOnTheChip : public simtest::BoardTest {
protected:
    uint32_t symbol(const char* name) {
        const auto a = machine_->symbol_address(name);
        EXPECT_TRUE(a) << name;
        return a.value_or(0) & ~1u;
    }
    Buffer read(uint32_t address) {
        Buffer b{};
        EXPECT_EQ(target_->read_memory(address, b.data(), b.size()), sim::MemoryResult::Ok);
        return b;
    }
    void write(uint32_t address, const uint8_t* data, uint32_t size) {
        ASSERT_EQ(target_->write_memory(address, data, size), sim::MemoryResult::Ok);
    }
    DebugTarget* target_ = nullptr;
};

TEST_F(PlotOnTheChip, ComposesMarksAndSendsWhatThePlainFormDoes) {
    mic("sine:1000:1");
    run_until(200 * kPicosPerMs);
    target_ = machine_->debug_target();
    ASSERT_NE(target_, nullptr);

    // Halted where a capture cycle starts drawing: the transfer is stopped and
    // the link idle. Each call returns there.
    const uint32_t home = symbol("_Z10Sweep_Viewv");
    const uint32_t plot = symbol("_Z17OLED_Refresh_PlotPKh");
    const uint32_t back_at = symbol("BACK_GRAM"), gram_at = symbol("OLED_GRAM"), shadow_at = symbol("OLED_GRAM_P");
    const uint32_t rows_at = symbol("Volt_Mask");
    target_->set_breakpoint(home, true);
    const std::atomic<bool> never{false};
    DebugHalt h = target_->resume(machine_->now() + 100 * kPicosPerMs, never);
    ASSERT_EQ(h.reason, HaltReason::Breakpoint);
    ASSERT_EQ(h.address, home);
    std::array<uint32_t, 17> saved{};
    for (int r = 0; r < 17; ++r) saved[r] = target_->read_register(r);

    std::mt19937 rng(11);
    for (int round = 0; round < 24; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Buffer back{}, gram{}, shadow{};
        std::array<uint8_t, kPlotColumns> rows{};
        // Sparse pictures (a few bits a byte, as a trace is) and dense ones;
        // the shadow equal to the buffer in most bytes, so both long runs of
        // unchanged columns and changes in several pages of a column occur.
        const bool sparse = round % 2 == 0;
        auto byte = [&] { return static_cast<uint8_t>(sparse ? (rng() % 4 == 0 ? 1u << (rng() % 8) : 0u) : rng()); };
        for (int i = 0; i < kColumns * kPages; ++i) {
            back[i] = byte();
            gram[i] = byte();
            shadow[i] = rng() % 3 == 0 ? byte() : gram[i];
        }
        for (auto& v : rows) v = static_cast<uint8_t>(rng() % 4 == 0 ? rng() : rng() % (kPlotRows + 2));
        write(back_at, back.data(), back.size());
        write(gram_at, gram.data(), gram.size());
        write(shadow_at, shadow.data(), shadow.size());
        write(rows_at, rows.data(), rows.size());

        // The plain form: pages 0-6 of the plot columns are the background with
        // the point of their row; every visible byte that differs from the
        // shadow goes out, page by page, with its column address.
        Buffer expected = gram;
        for (int n = 0; n < kPlotColumns; ++n) {
            for (int p = 0; p < kPlotPages; ++p) {
                uint8_t b = back[n * kPages + p];
                if (rows[n] < kPlotRows && rows[n] / 8 == p) b = static_cast<uint8_t>(b | 1u << (rows[n] % 8));
                expected[n * kPages + p] = b;
            }
        }
        std::vector<std::pair<bool, uint8_t>> stream;
        for (int p = 0; p < kPages; ++p) {
            stream.emplace_back(false, static_cast<uint8_t>(0xB0 + p));
            for (int n = 0; n < kVisible; ++n) {
                if (expected[n * kPages + p] == shadow[n * kPages + p]) continue;
                stream.emplace_back(false, static_cast<uint8_t>(n & 0x0F));
                stream.emplace_back(false, static_cast<uint8_t>(0x10 | n >> 4));
                stream.emplace_back(true, expected[n * kPages + p]);
            }
        }

        const size_t logged = panel().log().size();
        for (int r = 0; r < 17; ++r) target_->write_register(r, saved[r]);
        target_->write_register(0, rows_at);
        target_->write_register(14, home | 1u);
        target_->write_register(15, plot);
        h = target_->resume(machine_->now() + 50 * kPicosPerMs, never);
        ASSERT_EQ(h.reason, HaltReason::Breakpoint) << h.message;
        ASSERT_EQ(h.address, home);

        EXPECT_EQ(read(gram_at), expected) << "the drawing buffer";
        Buffer shadow_after = expected;
        for (int i = kVisible * kPages; i < kColumns * kPages; ++i) shadow_after[i] = shadow[i];  // the margin stays
        EXPECT_EQ(read(shadow_at), shadow_after) << "the shadow";
        const auto& log = panel().log();
        ASSERT_EQ(log.size() - logged, stream.size()) << "bytes on the link";
        for (size_t i = 0; i < stream.size(); ++i) {
            ASSERT_EQ(log[logged + i].data, stream[i].first) << "byte " << i;
            ASSERT_EQ(log[logged + i].value, stream[i].second) << "byte " << i;
        }
    }
    // The panel saw every byte inside its timing (checked when the test ends).
}

}  // namespace
