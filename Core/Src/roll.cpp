// Roll view: the first input ("Wave") as a slowly scrolling trace of averaged
// values. Each averaging group of the block becomes one new point at the
// right edge of the history; the plot is then recomposed from the saved
// background and only the changed bytes go to the panel.
#include "capture.h"
#include "generator.h"
#include "oled.h"
#include "settings.h"

uint8_t Volt_Mask[VOLT_MASK_ENTRIES];

namespace {

constexpr int kNewestEntry = TRACE_COLUMNS - 1;  // 110
constexpr int kEntrySlot = TRACE_COLUMNS;        // 111
constexpr uint8_t kAboveRange = 255;
static_assert(kEntrySlot < VOLT_MASK_ENTRIES);

// Plot row for an averaged voltage: 50 at 0 V, 10 rows per V / 10 volts.
// The offset and the tenths are single precision, only the scale factor and
// the product are double; results of -1 and below mark a point above the top.
uint8_t Roll_Row(float VoltC) {
    const uint8_t V = V_interval[V_interval_Now_Count];
    const float top = static_cast<float>(5 * V + V_Start) - VoltC * 10.0f;
    const int16_t temp1 = static_cast<int16_t>(static_cast<double>(top) * (10.0 / static_cast<double>(V)));
    return temp1 < 0 ? kAboveRange : static_cast<uint8_t>(temp1);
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
    for (uint16_t i = 0; i < ADC_BLOCK_ENTRIES; ++i) {
        // Read for every entry: a time-base change takes effect at once.
        const uint16_t count = static_cast<uint16_t>(T_interval[T_interval_Now_Count] / 5);
        // With Channal 1 this picks even entries (the first input), one
        // group start every 2 * count entries.
        const uint32_t n = i + 1u;
        if (n % 2 != Channal || n % (2u * count) != Channal) {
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
        for (int k = 0; k <= kNewestEntry; ++k) {
            Volt_Mask[k] = Volt_Mask[k + 1];
        }
        Add_MASK(Volt_Mask);
    }
}
