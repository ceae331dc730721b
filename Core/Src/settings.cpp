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

// Volt range: the top edge of the plot stands for value / 2 volts.
uint8_t V_interval[4] = {8, 6, 4, 10};
uint8_t V_interval_Count = 4;
volatile uint8_t V_interval_Now_Count = 0;

uint8_t V_Start = 0;

// Volts per ADC count, 3.3 V full scale over 12 bits, in single precision.
constexpr float kVoltsPerCount = 3.3f / 4095;
static_assert(kVoltsPerCount > 0.00080586f && kVoltsPerCount < 0.00080587f);
float U2V = kVoltsPerCount;

volatile uint8_t pwm_a = 0;
uint8_t pwm_a_max = 5;
uint16_t Prescaler = 64;

volatile uint8_t flag_refresh = 0;
volatile uint8_t FlagFFT = 0;
