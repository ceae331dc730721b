// Test-signal generator: TIM2 channel 2 runs a fixed-frequency PWM whose duty
// follows one stored waveform, one table entry per PWM period.
#pragma once

#include <cstdint>

inline constexpr int PWM_ROWS = 5;
inline constexpr int PWM_SAMPLES = 128;

// Waveform rows; entry [r][k] is the compare value (duty k / 256) of sample k.
extern const uint8_t pwm[PWM_ROWS][PWM_SAMPLES];

// Three-letter name of each row, same index as pwm.
extern const char* const Signal_Name[5];

// Index of the next sample to put out, 0..127 between callbacks.
extern uint8_t pwm_count;
