// The waveform table and the per-period step of the PWM output. The timer
// raises a compare event once per PWM period; the callback puts the next
// sample of the selected row into the compare register, which the timer takes
// over at its next overflow.
#include "generator.h"

#include <initializer_list>

#include "settings.h"
#include "stm32g0xx_hal.h"

// Row 0 is floor(128 + 127 * sin(2 * pi * k / 128)): truncated, not rounded,
// so entry 10 is 187 and entry 65 is 121. Row 2 takes every second entry of
// row 0 twice over. The triangle's peak is clipped to fit a byte.
constexpr uint8_t pwm[PWM_ROWS][PWM_SAMPLES] = {
    // 0: one sine period
    {
        128, 134, 140, 146, 152, 158, 164, 170, 176, 182, 187, 193, 198, 203, 208, 213,
        217, 222, 226, 230, 233, 236, 240, 242, 245, 247, 249, 251, 252, 253, 254, 254,
        255, 254, 254, 253, 252, 251, 249, 247, 245, 242, 240, 236, 233, 230, 226, 222,
        217, 213, 208, 203, 198, 193, 187, 182, 176, 170, 164, 158, 152, 146, 140, 134,
        128, 121, 115, 109, 103,  97,  91,  85,  79,  73,  68,  62,  57,  52,  47,  42,
         38,  33,  29,  25,  22,  19,  15,  13,  10,   8,   6,   4,   3,   2,   1,   1,
          1,   1,   1,   2,   3,   4,   6,   8,  10,  13,  15,  19,  22,  25,  29,  33,
         38,  42,  47,  52,  57,  62,  68,  73,  79,  85,  91,  97, 103, 109, 115, 121,
    },
    // 1: square, high level 250
    {
        250, 250, 250, 250, 250, 250, 250, 250, 250, 250, 250, 250, 250, 250, 250, 250,
        250, 250, 250, 250, 250, 250, 250, 250, 250, 250, 250, 250, 250, 250, 250, 250,
        250, 250, 250, 250, 250, 250, 250, 250, 250, 250, 250, 250, 250, 250, 250, 250,
        250, 250, 250, 250, 250, 250, 250, 250, 250, 250, 250, 250, 250, 250, 250, 250,
          0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
          0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
          0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
          0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
    },
    // 2: two sine periods
    {
        128, 140, 152, 164, 176, 187, 198, 208, 217, 226, 233, 240, 245, 249, 252, 254,
        255, 254, 252, 249, 245, 240, 233, 226, 217, 208, 198, 187, 176, 164, 152, 140,
        128, 115, 103,  91,  79,  68,  57,  47,  38,  29,  22,  15,  10,   6,   3,   1,
          1,   1,   3,   6,  10,  15,  22,  29,  38,  47,  57,  68,  79,  91, 103, 115,
        128, 140, 152, 164, 176, 187, 198, 208, 217, 226, 233, 240, 245, 249, 252, 254,
        255, 254, 252, 249, 245, 240, 233, 226, 217, 208, 198, 187, 176, 164, 152, 140,
        128, 115, 103,  91,  79,  68,  57,  47,  38,  29,  22,  15,  10,   6,   3,   1,
          1,   1,   3,   6,  10,  15,  22,  29,  38,  47,  57,  68,  79,  91, 103, 115,
    },
    // 3: triangle, peak 255
    {
          0,   4,   8,  12,  16,  20,  24,  28,  32,  36,  40,  44,  48,  52,  56,  60,
         64,  68,  72,  76,  80,  84,  88,  92,  96, 100, 104, 108, 112, 116, 120, 124,
        128, 132, 136, 140, 144, 148, 152, 156, 160, 164, 168, 172, 176, 180, 184, 188,
        192, 196, 200, 204, 208, 212, 216, 220, 224, 228, 232, 236, 240, 244, 248, 252,
        255, 252, 248, 244, 240, 236, 232, 228, 224, 220, 216, 212, 208, 204, 200, 196,
        192, 188, 184, 180, 176, 172, 168, 164, 160, 156, 152, 148, 144, 140, 136, 132,
        128, 124, 120, 116, 112, 108, 104, 100,  96,  92,  88,  84,  80,  76,  72,  68,
         64,  60,  56,  52,  48,  44,  40,  36,  32,  28,  24,  20,  16,  12,   8,   4,
    },
    // 4: half-height triangle
    {
          0,   2,   4,   6,   8,  10,  12,  14,  16,  18,  20,  22,  24,  26,  28,  30,
         32,  34,  36,  38,  40,  42,  44,  46,  48,  50,  52,  54,  56,  58,  60,  62,
         64,  66,  68,  70,  72,  74,  76,  78,  80,  82,  84,  86,  88,  90,  92,  94,
         96,  98, 100, 102, 104, 106, 108, 110, 112, 114, 116, 118, 120, 122, 124, 126,
        128, 126, 124, 122, 120, 118, 116, 114, 112, 110, 108, 106, 104, 102, 100,  98,
         96,  94,  92,  90,  88,  86,  84,  82,  80,  78,  76,  74,  72,  70,  68,  66,
         64,  62,  60,  58,  56,  54,  52,  50,  48,  46,  44,  42,  40,  38,  36,  34,
         32,  30,  28,  26,  24,  22,  20,  18,  16,  14,  12,  10,   8,   6,   4,   2,
    },
};

namespace {

// Rows 0 and 2 share this one array and rows 3 and 4 share kTri, so neither the text nor the
// pointer tells such a pair apart.
constexpr char kSin[] = "Sin";
constexpr char kSqu[] = "Squ";
constexpr char kTri[] = "Tri";

// Distance from k to the nearer end of the table, where k = 128 would be entry 0 again: fold(63) =
// 63, fold(64) = 64, fold(65) = 63. Scaled by 4 or 2 it gives the rising and falling sides of both
// triangles.
constexpr int fold(int k) { return k < PWM_SAMPLES - k ? k : PWM_SAMPLES - k; }

// Recomputes rows 1 to 4 entry by entry during compilation. Row 2 is compared with row 0, so an
// edit to the sine has to be carried into both rows.
constexpr bool rows_follow_their_rules() {
    for (int k = 0; k < PWM_SAMPLES; ++k) {
        if (pwm[1][k] != (k < 64 ? 250 : 0)) return false;
        // The modulo starts the second period: k = 70 gives 140 % 128 = 12, and both entries are
        // 198.
        if (pwm[2][k] != pwm[0][(2 * k) % PWM_SAMPLES]) return false;
        // At k = 64 the rule would give 4 * 64 = 256, one more than a byte holds, hence the
        // exception.
        if (pwm[3][k] != (k == 64 ? 255 : 4 * fold(k))) return false;
        if (pwm[4][k] != 2 * fold(k)) return false;
    }
    return true;
}

// Compares only as many entries as the list has; an empty list passes.
constexpr bool starts_with(const uint8_t* row, std::initializer_list<int> expected) {
    int k = 0;
    for (int v : expected) {
        if (row[k++] != v) return false;
    }
    return true;
}

}  // namespace

// Entry 10 tells truncation from rounding: the formula gives about 187.87, which rounding would
// turn into 188.
static_assert(starts_with(pwm[0], {128, 134, 140, 146, 152, 158, 164, 170, 176, 182, 187, 193}));
static_assert(pwm[0][32] == 255 && pwm[0][64] == 128 && pwm[0][65] == 121 && pwm[0][96] == 1);
static_assert(rows_follow_their_rules());
static_assert(pwm[1][0] == 250 && pwm[1][127] == 0);
static_assert(pwm[2][16] == 255 && pwm[2][32] == 128 && pwm[2][48] == 1 && pwm[2][64] == 128);
// The clipped peak makes the two steps around it 3 instead of 4.
static_assert(pwm[3][63] == 252 && pwm[3][64] == 255 && pwm[3][65] == 252);
static_assert(pwm[4][64] == 128);

// The extern declaration in generator.h gives this const array external linkage; without that
// include it would be local to this file and the views could not link to it.
const char* const Signal_Name[5] = {kSin, kSqu, kSin, kTri, kTri};
// The size counts the terminating zero, hence 4 for three letters.
static_assert(sizeof kSin == 4 && sizeof kSqu == 4 && sizeof kTri == 4, "names are three characters");

// Until the first callback the output runs on the compare value 180 from MX_TIM2_Init.
uint8_t pwm_count = 0;

// Runs in the TIM2 interrupt, started by HAL_TIM_PWM_Start_IT. At 64 MHz / 66 with 256 counts a
// period and 128 samples, the table repeats about 29.6 times a second.
void HAL_TIM_PWM_PulseFinishedCallback(TIM_HandleTypeDef* htim) {
    // Read once, since a button press can interrupt this handler and change it. The value must
    // stay below PWM_ROWS, as nothing here checks it. A new row goes on from the current sample
    // index, not from entry 0.
    const uint8_t row = pwm_a;
    const uint8_t v = pwm[row][pwm_count++];
    // A sample of 0 keeps the output low for the whole period; 255 still leaves one low count in
    // 256.
    htim->Instance->CCR2 = v;
    // The byte would count on to 255, past the row's end, so it is put back to 0 as soon as it
    // reaches 128.
    if (pwm_count >= PWM_SAMPLES) {
        pwm_count = 0;
    }
}
