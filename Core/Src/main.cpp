// Thread-level start-up. After the set-up below everything happens in the
// interrupt handlers: the capture cycle on each completed sample block, the
// generator once per PWM period, the buttons on their edges.
#include "main.h"

#include "capture.h"
#include "oled.h"
#include "settings.h"

int main(void) {
    (void)HAL_Init();
    SystemClock_Config();

    MX_GPIO_Init();
    MX_DMA_Init();
    MX_ADC1_Init();
    MX_TIM2_Init();

    OLED_Clear();
    OLED_Refresh();
    OLED_Init();
    OLED_Refresh();
    OLED_Refresh_Part();

    // The timer was set up with a slow placeholder rate; this is the
    // generator's rate (64 MHz / 66).
    TIM2->PSC = Prescaler + 1u;

    (void)HAL_ADC_Start_DMA(&hadc1, ADC_Data, 500);
    (void)HAL_TIM_PWM_Start_IT(&htim2, TIM_CHANNEL_2);

    // The idle loop on one 8-byte flash line, wherever the code before it
    // ends: its two instructions never straddle a line or a page.
    __asm volatile(
        ".balign 8\n"
        "1:\n\t"
        "nop\n\t"
        "b 1b\n\t");
    for (;;) {
    }
}
