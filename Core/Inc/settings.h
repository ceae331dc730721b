// The shared settings record: plain globals read by the views and the
// generator at the moment of use, written at run time by the button handler.
#pragma once

#include <cstdint>

// Values the settings below start from and that the views' per-point tables
// are built from: only the indexes into the tables change at run time.
// Volts per ADC count, 3.3 V full scale over 12 bits, in single precision.
inline constexpr float kVoltsPerCount = 3.3f / 4095;
static_assert(kVoltsPerCount > 0.00080586f && kVoltsPerCount < 0.00080587f);
// Volt range: the top edge of the plot stands for value / 2 volts.
inline constexpr int kVoltRanges = 4;
inline constexpr uint8_t kVoltRange[kVoltRanges] = {8, 6, 4, 10};

extern volatile uint8_t Mode;
extern volatile uint8_t Channal;
extern uint16_t T_interval[6];
extern uint8_t T_interval_Count;
extern volatile uint8_t T_interval_Now_Count;
extern uint16_t T_interval0[4];
extern uint8_t T_interval_Count0;
extern volatile uint8_t T_interval_Now_Count0;
extern uint8_t V_interval[4];
extern uint8_t V_interval_Count;
extern volatile uint8_t V_interval_Now_Count;
extern uint8_t V_Start;
extern float U2V;
extern volatile uint8_t pwm_a;
extern uint8_t pwm_a_max;
extern uint16_t Prescaler;
extern volatile uint8_t flag_refresh;
extern volatile uint8_t FlagFFT;
