// What the panel driver needs of the board: the pins of the panel link. The
// board's own header (main.h) takes them from here, so they are stated once.
#pragma once

#include "stm32g0xx_hal.h"

#define DC_Pin GPIO_PIN_6
#define DC_GPIO_Port GPIOA
#define RES_Pin GPIO_PIN_7
#define RES_GPIO_Port GPIOA
#define SCK_Pin GPIO_PIN_15
#define SCK_GPIO_Port GPIOA
#define MOSI_Pin GPIO_PIN_3
#define MOSI_GPIO_Port GPIOB
