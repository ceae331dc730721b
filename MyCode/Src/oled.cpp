// Panel link and frame buffers: the bit-banged serial link to the OLED
// controller, its power-up sequence, full and partial refresh, clearing and
// the roll view's background save.
#include <array>

#include "oled.h"

u8 OLED_GRAM[OLED_COLUMNS][OLED_PAGES];
u8 OLED_GRAM_P[OLED_COLUMNS][OLED_PAGES];
u8 BACK_GRAM[OLED_COLUMNS][OLED_PAGES];

static_assert(sizeof OLED_GRAM == 1152 && sizeof OLED_GRAM_P == 1152 && sizeof BACK_GRAM == 1152);

namespace {

// Controller set-up, sent as commands in this order. The buffers are cleared
// between the last of these and the final display-on command.
constexpr std::array<u8, 27> kInitSequence = {
    0xAE,        // display off while it is being set up
    0x00,        // lower column start address 0
    0x10,        // higher column start address 0
    0x40,        // display start line 0
    0x81, 0xCF,  // contrast
    0xA1,        // segment re-map: column 127 on SEG0 ...
    0xC8,        // ... and COM scan reversed, so column 0 / row 0 is top left
    0xA6,        // normal display: a 1 bit lights the pixel
    0xA8, 0x3F,  // multiplex ratio 64
    0xD3, 0x00,  // display offset 0
    0xD5, 0x80,  // clock divide ratio 1, oscillator setting 8
    0xD9, 0xF1,  // pre-charge: phase 1 one clock, phase 2 fifteen clocks
    0xDA, 0x12,  // COM pins: alternative configuration, no left/right remap
    0xDB, 0x40,  // VCOMH deselect level
    0x20, 0x02,  // page addressing mode
    0x8D, 0x14,  // charge pump on
    0xA4,        // output follows display RAM
    0xA6,        // normal display
};
constexpr u8 kDisplayOn = 0xAF;
static_assert(kInitSequence.size() + 1 == 28);

constexpr u8 kSetPage = 0xB0;        // + page
constexpr u8 kSetColumnLow = 0x00;   // + low nibble of the column
constexpr u8 kSetColumnHigh = 0x10;  // + high nibble of the column

constexpr int kBackColumns = 111;  // the roll view's trace area: columns 0-110 ...
constexpr int kBackPages = 7;      // ... and rows 0-55

}  // namespace

// SPI mode 3 by hand: MOSI changes only while SCK is low, the panel takes the
// bit on the rising edge, and the clock idles high between bytes.
// The working byte and the count are full registers so the loop carries no
// narrowing instructions; only bit 7 of the working byte is ever looked at.
void SPI_Write(u8 data) {
    u32 bits = data;
    for (u32 i = 8; i != 0; i--) {
        SCK_L;
        if (bits & 0x80u) {
            MOSI_H;
        } else {
            MOSI_L;
        }
        bits <<= 1;
        __NOP();
        SCK_H;
    }
}

// DC is driven before every byte, even when its level does not change.
void OLED_WR_Byte(u8 data, u8 control_num) {
    HAL_GPIO_WritePin(GPIOA, DC_Pin, control_num != 0 ? GPIO_PIN_SET : GPIO_PIN_RESET);
    SPI_Write(data);
}

void OLED_Init(void) {
    for (u8 command : kInitSequence) {
        OLED_WR_Byte(command, OLED_CMD);
    }
    OLED_Clear();
    OLED_WR_Byte(kDisplayOn, OLED_CMD);
}

void OLED_Refresh(void) {
    for (u8 page = 0; page < OLED_PAGES; page++) {
        OLED_WR_Byte(static_cast<u8>(kSetPage + page), OLED_CMD);
        OLED_WR_Byte(kSetColumnLow, OLED_CMD);
        OLED_WR_Byte(kSetColumnHigh, OLED_CMD);
        for (u8 n = 0; n < OLED_VISIBLE_COLUMNS; n++) {
            OLED_WR_Byte(OLED_GRAM[n][page], OLED_DATA);
        }
    }
}

// Sends only the bytes that differ from the shadow of the panel's RAM, each
// with its own column address, then brings the shadow up to date.
void OLED_Refresh_Part(void) {
    for (u8 page = 0; page < OLED_PAGES; page++) {
        OLED_WR_Byte(static_cast<u8>(kSetPage + page), OLED_CMD);
        for (u8 n = 0; n < OLED_VISIBLE_COLUMNS; n++) {
            if (OLED_GRAM_P[n][page] != OLED_GRAM[n][page]) {
                OLED_WR_Byte(static_cast<u8>(kSetColumnLow + (n & 0x0F)), OLED_CMD);
                OLED_WR_Byte(static_cast<u8>(kSetColumnHigh + (n >> 4)), OLED_CMD);
                OLED_WR_Byte(OLED_GRAM[n][page], OLED_DATA);
            }
        }
    }
    for (u8 n = 0; n < OLED_VISIBLE_COLUMNS; n++) {
        for (u8 page = 0; page < OLED_PAGES; page++) {
            OLED_GRAM_P[n][page] = OLED_GRAM[n][page];
        }
    }
}

// The off-screen margin (columns 128-143) is left alone.
void OLED_Clear(void) {
    for (u8 n = 0; n < OLED_VISIBLE_COLUMNS; n++) {
        for (u8 page = 0; page < OLED_PAGES; page++) {
            OLED_GRAM[n][page] = 0;
            OLED_GRAM_P[n][page] = 0;
        }
    }
}

void BACK_Save(void) {
    for (u8 n = 0; n < kBackColumns; n++) {
        for (u8 m = 0; m < kBackPages; m++) {
            BACK_GRAM[n][m] = OLED_GRAM[n][m];
        }
    }
}
