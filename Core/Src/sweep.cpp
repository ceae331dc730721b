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
}  // namespace

void Sweep_View(void) {
    const uint16_t count = static_cast<uint16_t>(2 * T_interval0[T_interval_Now_Count0]);
    uint8_t max = 0;   // tenths of a volt, over this block's points only
    uint8_t min = 33;

    for (uint16_t i = 0; i < ADC_BLOCK_ENTRIES; ++i) {
        // The parity test picks the channel's entries: with Channal 0 the odd
        // ones, every (count / 2)-th of the second input.
        const uint16_t n = static_cast<uint16_t>(i + 1);
        if (n % 2 != Channal || n % count != Channal) {
            continue;
        }

        const float VoltC = static_cast<float>(ADC_Data[i]) * U2V;
        const float t = VoltC * 10.0f;
        if (t > max) {
            max = static_cast<uint8_t>(t);
        }
        if (t < min) {
            min = static_cast<uint8_t>(t);
        }

        // V / 2 is an integer division, done before the conversion to float.
        const uint8_t V = V_interval[V_interval_Now_Count];
        int16_t h = static_cast<int16_t>((VoltC * 55.0f) / static_cast<float>(V / 2));
        if (h > kTraceHeight - 1) {
            h = kTraceHeight;
        }

        OLED_DrawPoint(static_cast<u8>(y), static_cast<u8>(kTraceBottomRow - h), 1);
        y = static_cast<uint16_t>(y + 1);

        if (y > kLastColumn) {
            // The point just drawn was the 111th, at column 110.
            y = 0;
            Draw_Plot_CH0();
            Show_Vpp(static_cast<u8>(max - min));
            Show_Menu_C(Channal);
            Show_Volt_Range(V_interval[V_interval_Now_Count], Channal);
            OLED_Refresh();
            OLED_Clear();  // the next sweep starts empty while the panel holds this one
            break;         // the rest of the block is not used
        }
    }
}
