// The views' painters: frames, labels and readouts drawn into OLED_GRAM, and
// the roll view's composer. Only Add_MASK pushes anything to the panel.
#include "oled.h"

namespace {
constexpr u8 kFont = 8;  // 6 x 8 cells
constexpr u8 kNormal = 1;
constexpr u8 kInverse = 0;
constexpr u8 kDotted = 1;
constexpr u8 kSolid = 0;
constexpr u8 kBottomTextRow = 56;

static_assert(PLOT_COLUMNS <= OLED_COLUMNS && PLOT_PAGES <= OLED_PAGES);
// The frames' right edge is the plot area's last column; the roll frame's
// bottom edge is the row below the lowest point.
constexpr u8 kFrameRight = PLOT_COLUMNS - 1;
constexpr u8 kRollFrameBottom = PLOT_ROWS;

void show_text(u8 x, u8 y, const char* text, u8 mode) {
    for (; *text != '\0'; ++text, x = static_cast<u8>(x + 6)) {
        OLED_ShowChar(x, y, static_cast<u8>(*text), kFont, mode);
    }
}
}  // namespace

// Roll frame: dotted rectangle (0, 0)-(110, 50).
void Draw_Plot(void) {
    OLED_DrawLine(0, 0, kFrameRight, 0, 1, kDotted);
    OLED_DrawLine(0, kRollFrameBottom, kFrameRight, kRollFrameBottom, 1, kDotted);
    OLED_DrawLine(0, 0, 0, kRollFrameBottom, 1, kDotted);
    OLED_DrawLine(kFrameRight, 0, kFrameRight, kRollFrameBottom, 1, kDotted);
    BACK_Save();
}

// Sweep frame: dotted rectangle (0, 8)-(110, 63).
void Draw_Plot_CH0(void) {
    OLED_DrawLine(0, 8, kFrameRight, 8, 1, kDotted);
    OLED_DrawLine(0, 63, kFrameRight, 63, 1, kDotted);
    OLED_DrawLine(0, 8, 0, 63, 1, kDotted);
    OLED_DrawLine(kFrameRight, 8, kFrameRight, 63, 1, kDotted);
    BACK_Save();
}

// Spectrum frame with its fixed kHz axis: bin 0, bin 8 and the half-rate bin
// at 46 243 samples per second per input.
void Draw_Plot_FFT(void) {
    OLED_DrawLine(0, 0, 127, 0, 1, kSolid);
    OLED_DrawLine(0, 0, 0, 56, 1, kSolid);
    OLED_DrawLine(127, 0, 127, 56, 1, kSolid);
    OLED_DrawLine(0, 56, 127, 56, 1, kSolid);
    OLED_ShowChar(103, 0, '/', kFont, kInverse);
    OLED_ShowChar(109, 0, 'K', kFont, kInverse);
    OLED_ShowChar(115, 0, 'H', kFont, kInverse);
    OLED_ShowChar(121, 0, 'z', kFont, kInverse);
    OLED_ShowNum(0, kBottomTextRow, 0, 1, kFont, kInverse);
    OLED_ShowNum(104, kBottomTextRow, 23, 2, kFont, kInverse);
    OLED_ShowChar(116, kBottomTextRow, '.', kFont, kInverse);
    OLED_ShowNum(122, kBottomTextRow, 1, 1, kFont, kInverse);
    OLED_ShowNum(52, kBottomTextRow, 11, 2, kFont, kInverse);
    OLED_ShowChar(64, kBottomTextRow, '.', kFont, kInverse);
    OLED_ShowNum(70, kBottomTextRow, 6, 1, kFont, kInverse);
}

// Voltages at the top, middle and bottom of the plot; num is the volt-range
// value (top = num / 2 volts). The second digit's cell starts at x 121, over
// the blank right-hand columns of the point's cell.
void Show_Volt_Range(u8 num, u8 Channal) {
    const bool roll = Channal == 1;
    const u8 rows[3] = {static_cast<u8>(roll ? 0 : 8), static_cast<u8>(roll ? 22 : 32),
                        static_cast<u8>(roll ? 44 : 56)};
    const u8 d1[3] = {static_cast<u8>(num / 2), static_cast<u8>(num / 4), 0};
    const u8 d2[3] = {static_cast<u8>((5 * num) % 10), static_cast<u8>(((5 * num) / 2) % 10), 0};
    for (int k = 0; k < 3; ++k) {
        OLED_ShowNum(111, rows[k], d1[k], 1, kFont, kNormal);
        OLED_ShowChar(117, rows[k], '.', kFont, kNormal);
        OLED_ShowNum(121, rows[k], d2[k], 1, kFont, kNormal);
    }
}

// Roll time base: "42us", "83us", or milliseconds truncated to one decimal.
void Show_Menu_T(u16 num) {
    if (num >= 100) {
        OLED_ShowNum(0, kBottomTextRow, num / 1000, 1, kFont, kInverse);
        OLED_ShowChar(6, kBottomTextRow, '.', kFont, kInverse);
        OLED_ShowNum(12, kBottomTextRow, (num / 100) % 10, 1, kFont, kInverse);
        OLED_ShowChar(18, kBottomTextRow, 'm', kFont, kInverse);
    } else {
        static constexpr u8 kMicro[] = "us";
        OLED_ShowNum(0, kBottomTextRow, num, 2, kFont, kInverse);
        OLED_ShowString(12, kBottomTextRow, kMicro, kFont, kInverse);
    }
}

// "Vpp d.dV" on row 0; num in tenths of a volt.
void Show_Vpp(u8 num) {
    show_text(25, 0, "Vpp ", kInverse);
    OLED_ShowNum(49, 0, num / 10, 1, kFont, kInverse);
    OLED_ShowChar(55, 0, '.', kFont, kInverse);
    OLED_ShowNum(61, 0, num % 10, 1, kFont, kInverse);
    OLED_ShowChar(67, 0, 'V', kFont, kInverse);
}

// Input label: the roll view's "Wave" at the bottom, the sweep view's "Mic" on top.
void Show_Menu_C(u8 num) {
    if (num == 1) {
        show_text(80, kBottomTextRow, "Wave", kInverse);
    } else {
        show_text(80, 0, "Mic", kInverse);
    }
}

// Exactly three characters: the names carry no terminator that is looked for.
void Show_Signal_Name(u8 pwm_a, const char* const* Signal_Name) {
    const char* name = Signal_Name[pwm_a];
    for (int k = 0; k < 3; ++k) {
        OLED_ShowChar(static_cast<u8>(62 + 6 * k), kBottomTextRow, static_cast<u8>(name[k]), kFont, kInverse);
    }
}

// Rebuilds every byte of the plot area from the saved background plus one
// point per column, so a column's old point never lingers; values of 50 and
// more (bottom frame line, above the range) show no point. A column's pages
// 0-6 are composed as two words; page 7 (bits 24-31 of the second) stays.
void Add_MASK(u8* Volt_Mask) {
    OLED_Refresh_Plot(Volt_Mask);
}
