// The five buttons. Each falling edge is one event: wait out the contact
// bounce, check that the button is still held, change its one setting, put the
// generator's prescaler back and ask the views for a redraw.
//
// The handler runs at the buttons' interrupt priority, above the capture cycle
// and the generator and below the tick, so its busy waits keep counting while
// both of those are held off.
#include "main.h"
#include "settings.h"

namespace {

constexpr uint32_t kBounceMs = 200;

// One step through a table of `count` entries; the index is written once, with
// its final value.
void step(volatile uint8_t& index, uint8_t count) {
    const uint8_t next = static_cast<uint8_t>(index + 1u);
    index = next >= count ? 0 : next;
}

// The second wait of the L, R, U and D buttons, then the re-read.
bool held_after_second_wait(GPIO_TypeDef* port, uint16_t pin) {
    HAL_Delay(kBounceMs);
    return HAL_GPIO_ReadPin(port, pin) == GPIO_PIN_RESET;
}

}  // namespace

void HAL_GPIO_EXTI_Falling_Callback(uint16_t GPIO_Pin) {
    HAL_Delay(kBounceMs);

    if (GPIO_Pin == L_Pin) {
        if (held_after_second_wait(L_GPIO_Port, L_Pin)) {
            step(T_interval_Now_Count, T_interval_Count);
            step(T_interval_Now_Count0, T_interval_Count0);
        }
    } else if (GPIO_Pin == R_Pin) {
        if (held_after_second_wait(R_GPIO_Port, R_Pin)) {
            step(V_interval_Now_Count, V_interval_Count);
        }
    } else if (GPIO_Pin == U_Pin) {
        if (held_after_second_wait(U_GPIO_Port, U_Pin)) {
            step(pwm_a, pwm_a_max);
        }
    } else if (GPIO_Pin == D_Pin) {
        if (held_after_second_wait(D_GPIO_Port, D_Pin)) {
            Channal = Channal == 0 ? 1 : 0;
        }
    } else if (GPIO_Pin == OK_Pin) {
        // The spectrum view belongs to the sweep input only: OK does nothing
        // while the roll view is selected.
        if (HAL_GPIO_ReadPin(OK_GPIO_Port, OK_Pin) == GPIO_PIN_RESET && Channal == 0) {
            step(Mode, 2);
        }
    }

    // The button lines interrupt from the end of the pin set-up on, before the
    // timer exists; its prescaler is only rewritten once the timer is set up.
    if (htim2.State != HAL_TIM_STATE_RESET) {
        TIM2->PSC = Prescaler + 1u;
    }
    flag_refresh = 1;
}
