// Sweep view: the second input ("Mic") as a trace of 111 points, one per
// selected entry, with a peak-to-peak readout. The points collect in the frame
// buffer and the panel gets one full refresh per completed sweep, so it never
// shows a partial one.
#include "capture.h"
#include "oled.h"
#include "settings.h"

uint16_t y = 0;

namespace {
constexpr uint8_t kTraceBottomRow = 63;  // 0 V
constexpr int16_t kTraceHeight = 55;     // rows standing for V / 2 volts
constexpr uint8_t kLastColumn = TRACE_COLUMNS - 1;
constexpr int kCounts = 4096;

// The height of a point in rows above the bottom, as single-precision
// arithmetic gives it: volts of the sample times 55 over V / 2 (an integer
// division, done before the conversion to float), truncated, and clamped to
// the top row from 55 up. Evaluated at compile time only.
constexpr int16_t float_height(uint16_t counts, uint8_t V) {
    const float VoltC = static_cast<float>(counts) * kVoltsPerCount;
    const int16_t h = static_cast<int16_t>((VoltC * 55.0f) / static_cast<float>(V / 2));
    return h > kTraceHeight - 1 ? kTraceHeight : h;
}

// Each step of the height as a count: the height is a monotone function of
// the count, so first[r][h] (the least count of height h or more, kCounts if
// there is none) gives it with integer compares.
struct HeightSteps {
    uint16_t first[kVoltRanges][kTraceHeight + 1];
    uint16_t slope[kVoltRanges];  // heights per count, 16 fraction bits, rounded down
};

constexpr HeightSteps make_height_steps() {
    HeightSteps s{};
    for (int r = 0; r < kVoltRanges; ++r) {
        for (int h = 0; h <= kTraceHeight; ++h) {
            s.first[r][h] = kCounts;
        }
        for (int c = kCounts - 1; c >= 0; --c) {
            for (int h = 0; h <= float_height(static_cast<uint16_t>(c), kVoltRange[r]); ++h) {
                s.first[r][h] = static_cast<uint16_t>(c);
            }
        }
        const double per_count = 55.0 * (3.3 / 4095) / (kVoltRange[r] / 2);
        s.slope[r] = static_cast<uint16_t>(per_count * 65536.0);
    }
    return s;
}

constexpr HeightSteps kSteps = make_height_steps();

// An estimate from the slope, corrected by one step either way.
constexpr uint8_t height(uint16_t counts, uint8_t range) {
    const uint16_t* first = kSteps.first[range];
    uint32_t h = (uint32_t{counts} * kSteps.slope[range]) >> 16;
    if (h > static_cast<uint32_t>(kTraceHeight)) {
        h = kTraceHeight;
    }
    if (h < static_cast<uint32_t>(kTraceHeight) && counts >= first[h + 1]) {
        ++h;
    } else if (counts < first[h]) {
        --h;
    }
    return static_cast<uint8_t>(h);
}

constexpr bool heights_agree() {
    for (int r = 0; r < kVoltRanges; ++r) {
        for (int c = 0; c < kCounts; ++c) {
            if (height(static_cast<uint16_t>(c), static_cast<uint8_t>(r)) !=
                float_height(static_cast<uint16_t>(c), kVoltRange[r])) {
                return false;
            }
        }
    }
    return true;
}

// Range 8 (top 4 V): one row per 0.0727 V, the first at 91 counts (0.0733 V);
// range 4 (top 2 V) reaches the top row at 2 V, 2482 counts; range 10 (top
// 5 V) ends at height 36 (3.3 V is 36.3 rows).
static_assert(kSteps.first[0][1] == 91 && kSteps.first[0][0] == 0);
static_assert(kSteps.first[2][kTraceHeight] == 2482 && kSteps.first[2][kTraceHeight - 1] < 2482);
static_assert(kSteps.first[3][36] < kCounts && kSteps.first[3][37] == kCounts);
static_assert(heights_agree());

// Tenths of a volt of a sample, truncated.
uint8_t tenths(uint16_t counts) {
    const float VoltC = static_cast<float>(counts) * U2V;
    return static_cast<uint8_t>(VoltC * 10.0f);
}

}  // namespace

uint8_t Sweep_Height(uint16_t counts, uint8_t range) { return height(counts, range); }

void Sweep_View(void) {
    const uint16_t count = static_cast<uint16_t>(2 * T_interval0[T_interval_Now_Count0]);
    // The extreme counts of this block's points only; tenths grow with the
    // count, so the readout's extremes are theirs.
    uint16_t highest = 0;
    uint16_t lowest = kCounts;

    // The parity test picks the channel's entries: with Channal 0 the odd
    // ones, every (count / 2)-th of the second input. The setting is read
    // again at every entry used; when it has changed, the search goes on
    // from there with the new one.
    uint8_t channel = Channal;
    uint16_t i = Next_Entry(0, channel, count);
    uint16_t column = y;  // nothing else reads it while the view runs
    while (i < ADC_BLOCK_ENTRIES) {
        const uint8_t now = Channal;
        if (now != channel) {
            channel = now;
            i = Next_Entry(i, channel, count);
            continue;
        }

        const uint16_t sample = ADC_Data[i];
        highest = sample > highest ? sample : highest;
        lowest = sample < lowest ? sample : lowest;

        const u8 x = static_cast<u8>(column);
        const u8 row = static_cast<u8>(kTraceBottomRow - height(sample, V_interval_Now_Count));
        if (x < OLED_COLUMNS) {
            OLED_GRAM[x][row / 8] = static_cast<u8>(OLED_GRAM[x][row / 8] | (1u << (row % 8)));
        }
        column = static_cast<uint16_t>(column + 1);

        if (column > kLastColumn) {
            // The point just drawn was the 111th, at column 110.
            y = 0;
            const uint8_t max = tenths(highest);
            const uint8_t low = tenths(lowest);
            const uint8_t min = low < 33 ? low : 33;
            Draw_Plot_CH0();
            Show_Vpp(static_cast<u8>(max - min));
            Show_Menu_C(Channal);
            Show_Volt_Range(V_interval[V_interval_Now_Count], Channal);
            OLED_Refresh();
            OLED_Clear();  // the next sweep starts empty while the panel holds this one
            return;        // the rest of the block is not used
        }
        i = static_cast<uint16_t>(i + count);
    }
    y = column;
}
