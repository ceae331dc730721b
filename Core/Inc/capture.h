// The capture cycle and the measurement views it runs on every completed
// sample block: sweep, roll (redraw step and roll step) and spectrum.
#pragma once

#include <cstdint>

#include "plot_area.h"
#include "stm32g0xx_hal.h"

inline constexpr int ADC_BLOCK_ENTRIES = 500;  // interleaved: even = "Wave", odd = "Mic"
inline constexpr int VOLT_MASK_ENTRIES = 144;
inline constexpr int TRACE_COLUMNS = PLOT_COLUMNS;  // a point per plot column in both time-domain views

// The sample block the DMA fills; read only while acquisition is halted.
extern uint16_t ADC_Data[ADC_BLOCK_ENTRIES];

// Roll-view trace history: entries 0..110 are the plot columns (0 oldest),
// entry 111 the slot a new value passes through. Values are plot rows:
// 0 top edge, 50 bottom edge (0 V), 255 above the range.
extern uint8_t Volt_Mask[VOLT_MASK_ENTRIES];

// Column at which the sweep view draws its next point; survives from one
// block to the next because a slow sweep spans several blocks.
extern uint16_t y;

// The first entry at or after `i` whose number (i + 1) leaves `channel` over
// both 2 and `modulus` (even): the number is `channel` modulo `modulus`.
// ADC_BLOCK_ENTRIES or more when there is none in the block; channels 2 and
// up never match.
uint16_t Next_Entry(uint16_t i, uint8_t channel, uint16_t modulus);

// Sweep view: a point's height in rows above the bottom row (0..55) for a
// sample of `counts` at volt-range index `range`.
uint8_t Sweep_Height(uint16_t counts, uint8_t range);

// Roll view: the plot row of an averaging group's sum of `present` counts
// (present >= 1) at the present volt range, 255 above the top.
uint8_t Roll_Row_Of_Sum(uint32_t Sum, uint16_t present);

// The views, each run by HAL_ADC_ConvCpltCallback while acquisition is halted.
void Sweep_View(void);
void Roll_Redraw(void);
void Roll_Step(void);
void Spectrum_View(void);
