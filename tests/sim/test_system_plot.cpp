// Every hand-written loop of the panel driver, as the chip runs it (the host
// build has a C form of its own), against the plain form over random data:
// the firmware's functions are called on the virtual board, between two
// capture cycles, and must leave the buffers and put on the link exactly what
// the plain form gives. OLED_Refresh_Plot runs the roll view's plot loop and
// the partial refresh's send loop on random backgrounds, buffers, shadows and
// rows; OLED_Refresh the page header and page loops on random buffers;
// OLED_WR_Byte the single byte on random bytes at either D/C level. The
// panel's timing checks (at the end of each test) hold for all of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <random>
#include <vector>

#include "board_fixture.h"
#include "debug_target.h"
#include "plot_area.h"

namespace {

using sim::DebugHalt;
using sim::DebugTarget;
using sim::HaltReason;
using sim::kPicosPerMs;

constexpr int kColumns = 144, kVisible = 128, kPages = 8;
using Buffer = std::array<uint8_t, kColumns * kPages>;  // [column][page], as in the image

using Stream = std::vector<std::pair<bool, uint8_t>>;  // (D/C, byte) as the panel takes them

class PanelLinkOnTheChip : public simtest::BoardTest {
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

    // Runs to where a capture cycle starts drawing (the transfer is stopped
    // and the link idle) and keeps the registers there: each call starts
    // from them and returns there.
    void halt_at_home() {
        mic("sine:1000:1");
        run_until(200 * kPicosPerMs);
        target_ = machine_->debug_target();
        ASSERT_NE(target_, nullptr);
        home_ = symbol("_Z10Sweep_Viewv");
        target_->set_breakpoint(home_, true);
        const DebugHalt h = target_->resume(machine_->now() + 100 * kPicosPerMs, never_);
        ASSERT_EQ(h.reason, HaltReason::Breakpoint);
        ASSERT_EQ(h.address, home_);
        for (int r = 0; r < 17; ++r) saved_[r] = target_->read_register(r);
    }

    // The firmware's function at `address` called with r0 and r1; what it
    // put on the link.
    Stream call(uint32_t address, uint32_t r0, uint32_t r1 = 0) {
        const size_t logged = panel().log().size();
        for (int r = 0; r < 17; ++r) target_->write_register(r, saved_[r]);
        target_->write_register(0, r0);
        target_->write_register(1, r1);
        target_->write_register(14, home_ | 1u);
        target_->write_register(15, address);
        const DebugHalt h = target_->resume(machine_->now() + 50 * kPicosPerMs, never_);
        EXPECT_EQ(h.reason, HaltReason::Breakpoint) << h.message;
        EXPECT_EQ(h.address, home_);
        Stream sent;
        const auto& log = panel().log();
        for (size_t i = logged; i < log.size(); ++i) sent.emplace_back(log[i].data, log[i].value);
        return sent;
    }

    DebugTarget* target_ = nullptr;
    uint32_t home_ = 0;
    std::array<uint32_t, 17> saved_{};
    const std::atomic<bool> never_{false};
};

TEST_F(PanelLinkOnTheChip, PlotComposesMarksAndSendsWhatThePlainFormDoes) {
    ASSERT_NO_FATAL_FAILURE(halt_at_home());
    const uint32_t plot = symbol("_Z17OLED_Refresh_PlotPKh");
    const uint32_t back_at = symbol("BACK_GRAM"), gram_at = symbol("OLED_GRAM"), shadow_at = symbol("OLED_GRAM_P");
    const uint32_t rows_at = symbol("Volt_Mask");

    std::mt19937 rng(11);
    for (int round = 0; round < 24; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Buffer back{}, gram{}, shadow{};
        std::array<uint8_t, PLOT_COLUMNS> rows{};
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
        for (auto& v : rows) v = static_cast<uint8_t>(rng() % 4 == 0 ? rng() : rng() % (PLOT_ROWS + 2));
        write(back_at, back.data(), back.size());
        write(gram_at, gram.data(), gram.size());
        write(shadow_at, shadow.data(), shadow.size());
        write(rows_at, rows.data(), rows.size());

        // The plain form: pages 0-6 of the plot columns are the background with
        // the point of their row; every visible byte that differs from the
        // shadow goes out, page by page, with its column address.
        Buffer expected = gram;
        for (int n = 0; n < PLOT_COLUMNS; ++n) {
            for (int p = 0; p < PLOT_PAGES; ++p) {
                uint8_t b = back[n * kPages + p];
                if (rows[n] < PLOT_ROWS && rows[n] / 8 == p) b = static_cast<uint8_t>(b | 1u << (rows[n] % 8));
                expected[n * kPages + p] = b;
            }
        }
        Stream stream;
        for (int p = 0; p < kPages; ++p) {
            stream.emplace_back(false, static_cast<uint8_t>(0xB0 + p));
            for (int n = 0; n < kVisible; ++n) {
                if (expected[n * kPages + p] == shadow[n * kPages + p]) continue;
                stream.emplace_back(false, static_cast<uint8_t>(n & 0x0F));
                stream.emplace_back(false, static_cast<uint8_t>(0x10 | n >> 4));
                stream.emplace_back(true, expected[n * kPages + p]);
            }
        }

        EXPECT_EQ(call(plot, rows_at), stream) << "bytes on the link";
        EXPECT_EQ(read(gram_at), expected) << "the drawing buffer";
        Buffer shadow_after = expected;
        for (int i = kVisible * kPages; i < kColumns * kPages; ++i) shadow_after[i] = shadow[i];  // the margin stays
        EXPECT_EQ(read(shadow_at), shadow_after) << "the shadow";
    }
}

// The full refresh (the page headers three bytes at a time, each page's 128
// bytes two a turn) and the single byte, on random bytes: every bit of every
// byte position goes out as the plain form sends it.
TEST_F(PanelLinkOnTheChip, FullRefreshAndSingleBytesSendWhatThePlainFormDoes) {
    ASSERT_NO_FATAL_FAILURE(halt_at_home());
    const uint32_t refresh = symbol("_Z12OLED_Refreshv");
    const uint32_t write_byte = symbol("_Z9SPI_Writeh");
    const uint32_t gram_at = symbol("OLED_GRAM");

    std::mt19937 rng(5);
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Buffer gram{};
        for (auto& b : gram) b = static_cast<uint8_t>(rng());
        write(gram_at, gram.data(), gram.size());
        Stream stream;
        for (int p = 0; p < kPages; ++p) {
            stream.emplace_back(false, static_cast<uint8_t>(0xB0 + p));
            stream.emplace_back(false, 0x00);
            stream.emplace_back(false, 0x10);
            for (int n = 0; n < kVisible; ++n) stream.emplace_back(true, gram[n * kPages + p]);
        }
        EXPECT_EQ(call(refresh, 0), stream);
    }

    // Every byte value as data, 127 after each partial refresh that sends
    // one byte, the last of page 7 at column 0 (so that they fill the page's
    // columns 1-127 with D/C high).
    const uint32_t part = symbol("_Z17OLED_Refresh_Partv"), shadow_at = symbol("OLED_GRAM_P");
    std::vector<uint8_t> values(256);
    for (int v = 0; v < 256; ++v) values[v] = static_cast<uint8_t>(v);
    std::shuffle(values.begin(), values.end(), rng);
    Stream sent, expected;
    for (size_t from = 0; from < values.size(); from += kVisible - 1) {
        Buffer gram{}, shadow{};
        gram[7] = 0x5A;
        write(gram_at, gram.data(), gram.size());
        write(shadow_at, shadow.data(), shadow.size());
        Stream header;
        for (int p = 0; p < kPages; ++p) header.emplace_back(false, static_cast<uint8_t>(0xB0 + p));
        header.insert(header.end(), {{false, 0x00}, {false, 0x10}, {true, 0x5A}});
        EXPECT_EQ(call(part, 0), header);
        for (size_t i = from; i < std::min(values.size(), from + kVisible - 1); ++i) {
            const Stream one = call(write_byte, values[i]);
            sent.insert(sent.end(), one.begin(), one.end());
            expected.emplace_back(true, values[i]);
        }
    }
    EXPECT_EQ(sent, expected);
}

}  // namespace
