// Panel link and frame buffers: the bit-banged serial link to the OLED
// controller, its power-up sequence, full and partial refresh, clearing and
// the roll view's background save.
#include <array>

#include "oled.h"

alignas(8) u8 OLED_GRAM[OLED_COLUMNS][OLED_PAGES];
alignas(8) u8 OLED_GRAM_P[OLED_COLUMNS][OLED_PAGES];
alignas(8) u8 BACK_GRAM[OLED_COLUMNS][OLED_PAGES];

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

namespace {

// D/C is driven only when its level changes; the panel reads it at each
// byte's eighth edge and sees the same level either way.
inline void dc_level(bool data) {
    if (((GPIOA->ODR & DC_Pin) != 0) != data) {
        HAL_GPIO_WritePin(GPIOA, DC_Pin, data ? GPIO_PIN_SET : GPIO_PIN_RESET);
    }
}

inline void command(u8 value) {
    dc_level(false);
    SPI_Write(value);
}

inline void data(u8 value) {
    dc_level(true);
    SPI_Write(value);
}

}  // namespace

void OLED_WR_Byte(u8 data, u8 control_num) {
    dc_level(control_num != 0);
    SPI_Write(data);
}

void OLED_Init(void) {
    for (u8 c : kInitSequence) {
        command(c);
    }
    OLED_Clear();
    command(kDisplayOn);
}

void OLED_Refresh(void) {
    for (u8 page = 0; page < OLED_PAGES; page++) {
        command(static_cast<u8>(kSetPage + page));
        command(kSetColumnLow);
        command(kSetColumnHigh);
        dc_level(true);
        const u8* byte = &OLED_GRAM[0][page];
        for (int n = 0; n < OLED_VISIBLE_COLUMNS; n++, byte += OLED_PAGES) {
            SPI_Write(*byte);
        }
    }
}

namespace {
// Columns with a change, one bit per column and page; the partial refresh
// fills it and leaves it all clear.
uint32_t changed_columns[OLED_PAGES][OLED_VISIBLE_COLUMNS / 32];
}  // namespace

// Sends only the bytes that differ from the shadow of the panel's RAM, each
// with its own column address, page by page, then the shadow takes over the
// new bytes. The changes are found and copied a column (two words) at a time.
void OLED_Refresh_Part(void) {
    for (int n = 0; n < OLED_VISIBLE_COLUMNS; n++) {
        const uint32_t bit = 1u << (n % 32);
        for (int half = 0; half < 2; half++) {
            const uint32_t now = column_word(OLED_GRAM[n], half);
            const uint32_t diff = now ^ column_word(OLED_GRAM_P[n], half);
            if (diff == 0) {
                continue;
            }
            // Nothing reads the shadow before the bytes are sent, and the
            // drawing buffer stays as it is meanwhile.
            set_column_word(OLED_GRAM_P[n], half, now);
            for (int k = 0; k < 4; k++) {
                if ((diff >> (8 * k)) & 0xFFu) {
                    changed_columns[4 * half + k][n / 32] |= bit;
                }
            }
        }
    }
    for (u8 page = 0; page < OLED_PAGES; page++) {
        command(static_cast<u8>(kSetPage + page));
        for (int w = 0; w < OLED_VISIBLE_COLUMNS / 32; w++) {
            u8 n = static_cast<u8>(32 * w);
            uint32_t m = changed_columns[page][w];
            changed_columns[page][w] = 0;
            for (; m != 0; m >>= 1, n++) {
                if (m & 1u) {
                    command(static_cast<u8>(kSetColumnLow + (n & 0x0F)));
                    command(static_cast<u8>(kSetColumnHigh + (n >> 4)));
                    data(OLED_GRAM[n][page]);
                }
            }
        }
    }
}

// The off-screen margin (columns 128-143) is left alone.
void OLED_Clear(void) {
    for (int n = 0; n < OLED_VISIBLE_COLUMNS; n++) {
        for (int half = 0; half < 2; half++) {
            set_column_word(OLED_GRAM[n], half, 0);
            set_column_word(OLED_GRAM_P[n], half, 0);
        }
    }
}

// Pages 0-6 of columns 0-110; page 7 (bits 24-31 of the second word) stays.
void BACK_Save(void) {
    static_assert(kBackPages == 7);
    for (int n = 0; n < kBackColumns; n++) {
        set_column_word(BACK_GRAM[n], 0, column_word(OLED_GRAM[n], 0));
        const uint32_t upper = (column_word(OLED_GRAM[n], 1) & 0x00FFFFFFu) | (column_word(BACK_GRAM[n], 1) & 0xFF000000u);
        set_column_word(BACK_GRAM[n], 1, upper);
    }
}
