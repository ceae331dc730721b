// Roll view: the first input ("Wave") as a slowly scrolling trace of averaged
// values. Each averaging group of the block becomes one new point at the
// right edge of the history; the plot is then recomposed from the saved
// background and only the changed bytes go to the panel.
#include "capture.h"
#include "generator.h"
#include "mul_wide.h"
#include "oled.h"
#include "settings.h"

alignas(4) uint8_t Volt_Mask[VOLT_MASK_ENTRIES];

namespace {

constexpr int kNewestEntry = TRACE_COLUMNS - 1;  // 110
constexpr int kEntrySlot = TRACE_COLUMNS;        // 111
constexpr uint8_t kAboveRange = 255;
static_assert(kEntrySlot < VOLT_MASK_ENTRIES);

// Rows per tenth of a volt of each range, the double quotient 10 / V.
constexpr double kRowsPerTenth[kVoltRanges] = {10.0 / kVoltRange[0], 10.0 / kVoltRange[1], 10.0 / kVoltRange[2],
                                               10.0 / kVoltRange[3]};

// Plot row for an averaged voltage: 50 at 0 V, 10 rows per V / 10 volts.
// The offset and the tenths are single precision, only the scale factor and
// the product are double; results of -1 and below mark a point above the top.
uint8_t Roll_Row(float VoltC) {
    const uint8_t range = V_interval_Now_Count;
    const uint8_t V = V_interval[range];
    const float top = static_cast<float>(5 * V + V_Start) - VoltC * 10.0f;
    const int16_t temp1 = static_cast<int16_t>(static_cast<double>(top) * kRowsPerTenth[range]);
    return temp1 < 0 ? kAboveRange : static_cast<uint8_t>(temp1);
}

// The row of a group's sum without floating point where that is provably the
// same. With u = U2V, k = 10 / V and C = 5 V, the float form computes
// y = (C - 10 S u / n) k with five roundings: three single-precision ones on
// values up to 33 and 50 (each at most 2^-24 relative), one double; |y - Y| for
// the exact Y is below 2^-15. Y n 2^16 is formed in integers from k C and
// 10 k u fixed to 2^-16 and 2^-32; the quotient by n is within 2^-14.4 of Y.
// Unless Y lies within 2^-12 of an integer (about 1 sum in 2,000, and the
// integral values at sum 0), truncating it gives the float form's row. The other
// settings than the defaults the tables are built for, and the near cases, take
// the float form.
struct RowScale {
    int32_t top;      // k C 2^16, rounded
    uint32_t slope;   // 10 k u 2^32, rounded
};
constexpr RowScale row_scale(int range) {
    const double k = kRowsPerTenth[range];
    const double top = k * (5.0 * kVoltRange[range]);
    const double slope = 10.0 * k * static_cast<double>(kVoltsPerCount);
    return {static_cast<int32_t>(top * 65536.0 + 0.5), static_cast<uint32_t>(slope * 4294967296.0 + 0.5)};
}
constexpr RowScale kRowScale[kVoltRanges] = {row_scale(0), row_scale(1), row_scale(2), row_scale(3)};
static_assert(kVoltRange[0] >= 4 && kVoltRange[1] >= 4 && kVoltRange[2] >= 4 && kVoltRange[3] >= 4 &&
                  kVoltRange[0] <= 10 && kVoltRange[1] <= 10 && kVoltRange[2] <= 10 && kVoltRange[3] <= 10,
              "the error bounds take k <= 2.5 and C <= 50");
constexpr int32_t kNearInteger = 16;  // 2^-12 in units of 2^-16

// The group size of the last row and 2^32 over it, rounded up.
uint16_t row_divisor = 0;
uint32_t row_reciprocal = 0;

inline uint32_t float_bits(float x) {
    uint32_t b;
    __builtin_memcpy(&b, &x, sizeof b);
    return b;
}

// Entries 0..110 take the values of 1..111, a word at a time where whole
// words move (bytes 0..107), then the last three.
void shift_history() {
    static_assert(kEntrySlot == 111 && 4 * 28 == kEntrySlot + 1);
    uint32_t w = column_word(Volt_Mask, 0);
    for (int j = 0; j < 27; ++j) {
        const uint32_t next = column_word(Volt_Mask + 4 * (j + 1), 0);
        set_column_word(Volt_Mask + 4 * j, 0, (w >> 8) | (next << 24));
        w = next;
    }
    Volt_Mask[108] = Volt_Mask[109];
    Volt_Mask[109] = Volt_Mask[110];
    Volt_Mask[110] = Volt_Mask[111];
}

uint8_t Roll_Row_Float(uint32_t Sum, uint16_t present) {
    const float VoltC = (static_cast<float>(Sum) * U2V) / static_cast<float>(present);
    return Roll_Row(VoltC);
}

}  // namespace

uint8_t Roll_Row_Of_Sum(uint32_t Sum, uint16_t present) {
    const uint8_t range = V_interval_Now_Count;
    if (range < kVoltRanges && V_interval[range] == kVoltRange[range] && V_Start == 0 && float_bits(U2V) == float_bits(kVoltsPerCount) &&
        present != 0 && Sum <= 4095u * present) {
        const RowScale& c = kRowScale[range];
        // S * slope: S < 2^20 and slope < 2^27 (a 64-bit product), kept to 2^-16.
        const Wide product = mul_wide(Sum, c.slope);
        const int32_t slope_part = static_cast<int32_t>((product.hi << 16) | (product.lo >> 16));
        const int32_t scaled = c.top * static_cast<int32_t>(present) - slope_part;
        // Y 2^16 towards zero, the quotient by n as a product with 2^32 / n rounded up (within half a
        // unit more: |scaled| < 2^31); that n's reciprocal is kept from the group before.
        if (present != row_divisor) {
            row_divisor = present;
            row_reciprocal = static_cast<uint32_t>(0xFFFFFFFFu / present + 1u);
        }
        const uint32_t size = scaled < 0 ? 0u - static_cast<uint32_t>(scaled) : static_cast<uint32_t>(scaled);
        const int32_t quotient = static_cast<int32_t>(present == 1 ? size : mul_wide(size, row_reciprocal).hi);
        const int32_t y = scaled < 0 ? -quotient : quotient;
        const int32_t whole = y >= 0 ? (y >> 16) : -((-y) >> 16);
        const int32_t rest = y - whole * 65536;  // -65535 .. 65535
        const int32_t below = rest >= 0 ? rest : -rest;
        if (below > kNearInteger && below < 65536 - kNearInteger) {
            return whole < 0 ? kAboveRange : static_cast<uint8_t>(whole);
        }
    }
    return Roll_Row_Float(Sum, present);
}

void Roll_Redraw(void) {
    // Take the request before drawing anything: a button press while the
    // labels are being painted sets it again and gets its own redraw next cycle.
    flag_refresh = 0;

    OLED_Clear();
    OLED_Refresh();  // panel blank, shadow all zero
    Draw_Plot();
    Show_Volt_Range(V_interval[V_interval_Now_Count], Channal);
    Show_Menu_T(T_interval[T_interval_Now_Count]);
    Show_Menu_C(Channal);
    Show_Signal_Name(pwm_a, Signal_Name);
    OLED_Refresh_Part();
}

void Roll_Step(void) {
    // The time base and the input are read again at every entry used; when
    // either has changed the search goes on from there with the new values.
    // With Channal 1 this picks even entries (the first input), one group
    // start every 2 * count entries.
    uint16_t count = static_cast<uint16_t>(T_interval[T_interval_Now_Count] / 5);
    uint8_t channel = Channal;
    uint16_t i = Next_Entry(0, channel, static_cast<uint16_t>(2u * count));
    while (i < ADC_BLOCK_ENTRIES) {
        const uint16_t now_count = static_cast<uint16_t>(T_interval[T_interval_Now_Count] / 5);
        const uint8_t now_channel = Channal;
        if (now_count != count || now_channel != channel) {
            count = now_count;
            channel = now_channel;
            i = Next_Entry(i, channel, static_cast<uint16_t>(2u * count));
            continue;
        }

        // The block's last group may be cut short by its end: it is averaged
        // over the entries present, so no entry past the block is read and the
        // trace keeps its rate of points per block.
        uint32_t Sum = 0;
        uint16_t present = 0;
        for (uint32_t e = i; present < count && e < ADC_BLOCK_ENTRIES; e += 2) {
            Sum += ADC_Data[e];
            ++present;
        }

        Volt_Mask[kEntrySlot] = Roll_Row_Of_Sum(Sum, present);
        shift_history();
        Add_MASK(Volt_Mask);
        i = static_cast<uint16_t>(i + 2u * count);
    }
}
