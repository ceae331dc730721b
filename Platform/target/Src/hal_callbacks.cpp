// Empty defaults of the platform's callbacks. The firmware replaces the ones
// it uses by defining them under the same name; kept in a file of their own so
// that no caller can see (and inline) an empty body.
#include "stm32g0xx_hal.h"

__attribute__((weak)) void HAL_MspInit(void) {}
__attribute__((weak)) void HAL_ADC_MspInit(ADC_HandleTypeDef* /*hadc*/) {}
__attribute__((weak)) void HAL_TIM_Base_MspInit(TIM_HandleTypeDef* /*htim_base*/) {}
__attribute__((weak)) void HAL_TIM_PWM_MspInit(TIM_HandleTypeDef* /*htim*/) {}
__attribute__((weak)) void HAL_ADC_ConvCpltCallback(ADC_HandleTypeDef* /*hadc*/) {}
__attribute__((weak)) void HAL_ADC_ConvHalfCpltCallback(ADC_HandleTypeDef* /*hadc*/) {}
__attribute__((weak)) void HAL_ADC_ErrorCallback(ADC_HandleTypeDef* /*hadc*/) {}
__attribute__((weak)) void HAL_GPIO_EXTI_Falling_Callback(uint16_t /*GPIO_Pin*/) {}
__attribute__((weak)) void HAL_GPIO_EXTI_Rising_Callback(uint16_t /*GPIO_Pin*/) {}
__attribute__((weak)) void HAL_TIM_PWM_PulseFinishedCallback(TIM_HandleTypeDef* /*htim*/) {}
