// Spectrum view: a one-shot 32-point spectrum of the second input (or of the
// roll view's history) drawn as fourteen bars over a fixed 0..23.1 kHz axis.
// The picture stands until the view is left; FlagFFT marks it as drawn.
#include "capture.h"
#include "fft.h"
#include "oled.h"
#include "settings.h"

namespace {
constexpr int kPoints = 32;
constexpr int kLog2Points = 5;
static_assert(1 << kLog2Points == kPoints);
static_assert(2 * kPoints <= ADC_BLOCK_ENTRIES && kPoints <= VOLT_MASK_ENTRIES);

constexpr int kFirstBin = 2;  // DC and bin 1 are neither drawn nor taken into the peak
constexpr u8 kBaselineRow = 50;
constexpr double kTallestBar = 48.0;
}  // namespace

void Spectrum_View(void) {
    OLED_Clear();
    OLED_Refresh();
    Draw_Plot_FFT();
    OLED_Refresh_Part();  // frame and labels show while the transform runs

    const int n = kPoints;
    const int k = kLog2Points;
    // 1 KiB of working arrays, on the stack for this pass only.
    double data[kPoints];
    double pi[kPoints];
    double fr[kPoints];
    double fi[kPoints];

    // Raw counts or trace rows as they stand: no volts, no mean removal, no window.
    if (Channal == 1) {
        for (int i = 0; i < n; ++i) {
            data[i] = Volt_Mask[i];
        }
    } else {
        for (int i = 0; i < n; ++i) {
            data[i] = ADC_Data[2 * i + 1];
        }
    }
    for (int i = 0; i < n; ++i) {
        pi[i] = 0.0;
    }

    // data[f] is now the magnitude of bin f, for the bins drawn.
    fft_bins(data, pi, n, k, fr, fi, kFirstBin, n / 2);

    float max = 0;
    for (int i = kFirstBin; i < n / 2; ++i) {
        if (data[i] > static_cast<double>(max)) {
            max = static_cast<float>(data[i]);
        }
    }

    for (int i = kFirstBin; i < n / 2; ++i) {
        // A constant input leaves every bar bin exactly zero and no peak to
        // scale to: then each bar is its baseline pixel alone.
        int up = 0;
        if (max > 0.0f) {
            up = static_cast<int>(data[i] * kTallestBar / static_cast<double>(max));
        }
        const u8 x = static_cast<u8>((i * 256 / n) - 2);
        if (up >= 0 && up <= kBaselineRow) {
            // Rows baseline - up .. baseline: a solid line stops before its end.
            OLED_DrawLine(x, static_cast<u8>(kBaselineRow - up), x, kBaselineRow + 1, 1, 0);
        } else {
            for (int j = 0; j <= up; ++j) {
                OLED_DrawPoint(x, static_cast<u8>(kBaselineRow - j), 1);
            }
        }
    }

    OLED_Refresh();
    FlagFFT = 1;
}
