// Chief header of the board's application code: pin assignments and the
// functions of start-up and board set-up.
#pragma once

#include "panel_pins.h"  // the panel link's pins
#include "stm32g0xx_hal.h"

// Buttons, active low, falling-edge interrupts.
#define OK_Pin GPIO_PIN_0
#define OK_GPIO_Port GPIOB
#define L_Pin GPIO_PIN_1
#define L_GPIO_Port GPIOB
#define R_Pin GPIO_PIN_8
#define R_GPIO_Port GPIOA
#define U_Pin GPIO_PIN_11
#define U_GPIO_Port GPIOA
#define D_Pin GPIO_PIN_6
#define D_GPIO_Port GPIOC

// Platform handles, filled once by the board set-up.
extern ADC_HandleTypeDef hadc1;
extern DMA_HandleTypeDef hdma_adc1;
extern TIM_HandleTypeDef htim2;

void SystemClock_Config(void);
void MX_GPIO_Init(void);
void MX_DMA_Init(void);
void MX_ADC1_Init(void);
void MX_TIM2_Init(void);
void HAL_TIM_MspPostInit(TIM_HandleTypeDef* htim);
[[noreturn]] void Error_Handler(void);
