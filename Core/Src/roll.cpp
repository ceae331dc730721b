// Roll view: the first input ("Wave") as a slowly scrolling trace of averaged
// values. Each averaging group of the block becomes one new point at the
// right edge of the history; the plot is then recomposed from the saved
// background and only the changed bytes go to the panel.
#include "capture.h"
#include "generator.h"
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

}  // namespace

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

        const float VoltC = (static_cast<float>(Sum) * U2V) / static_cast<float>(present);

        Volt_Mask[kEntrySlot] = Roll_Row(VoltC);
        shift_history();
        Add_MASK(Volt_Mask);
        i = static_cast<uint16_t>(i + 2u * count);
    }
}
