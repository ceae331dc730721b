// The shared settings record with its power-up values. Everything lives in
// RAM and starts afresh at every reset; only the button handler changes the
// indexes and selectors, the views handle flag_refresh and FlagFFT.
#include "settings.h"

volatile uint8_t Mode = 0;
volatile uint8_t Channal = 0;

// Roll-view time base: averaging count is value / 5, the value is the label.
uint16_t T_interval[6] = {42, 83, 166, 312, 625, 1250};
uint8_t T_interval_Count = 6;
volatile uint8_t T_interval_Now_Count = 0;

// Sweep-view time base: every (2 * value)-th entry of the block is used.
uint16_t T_interval0[4] = {1, 2, 4, 8};
uint8_t T_interval_Count0 = 4;
volatile uint8_t T_interval_Now_Count0 = 0;

uint8_t V_interval[4] = {kVoltRange[0], kVoltRange[1], kVoltRange[2], kVoltRange[3]};
uint8_t V_interval_Count = 4;
volatile uint8_t V_interval_Now_Count = 0;

uint8_t V_Start = 0;

float U2V = kVoltsPerCount;

volatile uint8_t pwm_a = 0;
uint8_t pwm_a_max = 5;
uint16_t Prescaler = 64;

volatile uint8_t flag_refresh = 0;
volatile uint8_t FlagFFT = 0;
