// The capture cycle: one call per completed sample block. Acquisition is
// halted while the selected view turns the block into pixels, so the DMA never
// writes the block under the reader, then the next block is started.
#include "capture.h"

#include "main.h"
#include "settings.h"

uint16_t ADC_Data[ADC_BLOCK_ENTRIES];

uint16_t Next_Entry(uint16_t i, uint8_t channel, uint16_t modulus) {
    if (channel > 1) {
        return ADC_BLOCK_ENTRIES;
    }
    const uint16_t r = static_cast<uint16_t>((i + 1u) % modulus);
    return static_cast<uint16_t>(i + (channel >= r ? channel - r : modulus - r + channel));
}

namespace {

// A completion taken late (a button's wait runs above the capture cycle) finds
// the circular transfer already into the next block: the first entries have
// been written again, newer than the rest, and the block has a seam where the
// transfer stood. On time, nothing has moved since the reload at the transfer
// complete (the next conversion is one sample period away).
bool block_overwritten(const ADC_HandleTypeDef* hadc) {
    const DMA_HandleTypeDef* dma = hadc->DMA_Handle;
    return dma != nullptr && __HAL_DMA_GET_COUNTER(dma) != static_cast<uint32_t>(ADC_BLOCK_ENTRIES);
}

}  // namespace

// Every test reads the setting afresh: a button press (higher priority) may
// change it between two steps, and then more than one view runs in one call.
// A block the transfer ran on into is not drawn: the next one, started
// afresh, is.
void HAL_ADC_ConvCpltCallback(ADC_HandleTypeDef* hadc) {
    HAL_ADC_Stop_DMA(hadc);

    if (!block_overwritten(hadc)) {
        if (flag_refresh != 0 && Mode == 0 && Channal == 1) {
            Roll_Redraw();
        }
        if (Mode == 0 && Channal == 1) {
            Roll_Step();
        }
        if (Mode == 0 && Channal == 0) {
            Sweep_View();
        }
        if (Mode == 1 && FlagFFT == 0) {
            Spectrum_View();  // sets FlagFFT: the snapshot stands until Mode leaves 1
        }
    }

    HAL_ADC_Start_DMA(&hadc1, ADC_Data, ADC_BLOCK_ENTRIES);

    if (Mode != 1) {
        FlagFFT = 0;  // the next entry into the spectrum view draws a new one
    }
}
