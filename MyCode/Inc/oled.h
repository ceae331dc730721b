// Panel driver: the serial link to the OLED controller, the three frame
// buffers, refreshes, and the drawing and text primitives.
#pragma once

#include <cstdint>

#include "panel_pins.h"
#include "plot_area.h"

using u8 = uint8_t;
using u16 = uint16_t;
using u32 = uint32_t;

#define OLED_CMD GPIO_PIN_RESET
#define OLED_DATA GPIO_PIN_SET

#define SCK_H HAL_GPIO_WritePin(GPIOA, SCK_Pin, GPIO_PIN_SET)
#define SCK_L HAL_GPIO_WritePin(GPIOA, SCK_Pin, GPIO_PIN_RESET)
#define MOSI_H HAL_GPIO_WritePin(GPIOB, MOSI_Pin, GPIO_PIN_SET)
#define MOSI_L HAL_GPIO_WritePin(GPIOB, MOSI_Pin, GPIO_PIN_RESET)

inline constexpr int OLED_COLUMNS = 144;  // 128 visible + 16 off-screen margin
inline constexpr int OLED_VISIBLE_COLUMNS = 128;
inline constexpr int OLED_PAGES = 8;

// [column][page]; bit b of a byte is pixel row 8 * page + b. Each column is
// 8-byte aligned, so it can be read and written as two words (pages 0-3 and
// 4-7, page p in bits 8p..8p+7).
extern u8 OLED_GRAM[OLED_COLUMNS][OLED_PAGES];    // drawing buffer
extern u8 OLED_GRAM_P[OLED_COLUMNS][OLED_PAGES];  // image of the panel's display RAM
extern u8 BACK_GRAM[OLED_COLUMNS][OLED_PAGES];    // saved background of the roll view

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "columns are read as little-endian words");

// The words of one column.
inline uint32_t column_word(const u8* column, int half) {
    uint32_t w;
    __builtin_memcpy(&w, __builtin_assume_aligned(column + 4 * half, 4), 4);
    return w;
}
inline void set_column_word(u8* column, int half, uint32_t w) {
    __builtin_memcpy(__builtin_assume_aligned(column + 4 * half, 4), &w, 4);
}

// Link and buffers.
void SPI_Write(u8 data);
void OLED_WR_Byte(u8 data, u8 control_num);
void OLED_Init(void);
void OLED_Refresh(void);
void OLED_Refresh_Part(void);
// The roll view's plot area (columns 0-110, rows 0-55) recomposed from BACK_GRAM
// with the point of row rows[n] in column n (none for 50 and up), then
// OLED_Refresh_Part, in one pass over the columns.
void OLED_Refresh_Plot(const u8* rows);
void OLED_Clear(void);
void BACK_Save(void);

// Drawing and text.
void OLED_DrawPoint(u8 x, u8 y, u8 t);
void OLED_DrawLine(u8 x1, u8 y1, u8 x2, u8 y2, u8 mode, u8 flag);
void OLED_ShowChar(u8 x, u8 y, u8 chr, u8 size1, u8 mode);
void OLED_ShowString(u8 x, u8 y, const u8* chr, u8 size1, u8 mode);
u32 OLED_Pow(u8 m, u8 n);
void OLED_ShowNum(u8 x, u8 y, u32 num, u8 len, u8 size1, u8 mode);

// The views' painters and composer.
void Draw_Plot(void);
void Draw_Plot_CH0(void);
void Draw_Plot_FFT(void);
void Show_Volt_Range(u8 num, u8 Channal);
void Show_Menu_T(u16 num);
void Show_Vpp(u8 num);
void Show_Menu_C(u8 num);
void Show_Signal_Name(u8 pwm_a, const char* const* Signal_Name);
void Add_MASK(u8* Volt_Mask);
