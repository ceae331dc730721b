// Interrupt handlers: each hands its source to the platform's dispatch, which
// clears the event and calls the firmware's callback.
//   SysTick     priority 0  the 1 ms tick
//   EXTI0_1     priority 1  OK, L buttons
//   EXTI4_15    priority 1  D, R, U buttons
//   DMA1 ch 1   priority 2  sample block complete -> capture cycle
//   TIM2        priority 3  PWM period -> generator step
#include "stm32g0xx_it.h"

#include "main.h"

extern "C" {

void NMI_Handler(void) {
    for (;;) {
        __NOP();
    }
}

void HardFault_Handler(void) {
    for (;;) {
        __NOP();
    }
}

void SVC_Handler(void) {}

void PendSV_Handler(void) {}

void SysTick_Handler(void) { HAL_IncTick(); }

void EXTI0_1_IRQHandler(void) {
    HAL_GPIO_EXTI_IRQHandler(OK_Pin);
    HAL_GPIO_EXTI_IRQHandler(L_Pin);
}

void EXTI4_15_IRQHandler(void) {
    HAL_GPIO_EXTI_IRQHandler(D_Pin);
    HAL_GPIO_EXTI_IRQHandler(R_Pin);
    HAL_GPIO_EXTI_IRQHandler(U_Pin);
}

void DMA1_Channel1_IRQHandler(void) { HAL_DMA_IRQHandler(&hdma_adc1); }

void TIM2_IRQHandler(void) { HAL_TIM_IRQHandler(&htim2); }

}  // extern "C"
