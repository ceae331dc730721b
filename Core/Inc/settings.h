// The shared settings record: plain globals read by the views and the
// generator at the moment of use, written at run time by the button handler.
#pragma once

#include <cstdint>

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
