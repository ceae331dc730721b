// Core clock figure and the first set-up step after reset.
#include "stm32g0xx_hal.h"

// The core runs from the 16 MHz internal oscillator until the clock tree is
// set; the clock configuration updates this figure.
uint32_t SystemCoreClock = 16000000u;

// Runs before the data are initialised: it must touch no RAM variable.
void SystemInit(void) { SCB->VTOR = addr::FLASH_BASE; }
