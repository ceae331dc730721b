// Panel link and frame buffers: the bit-banged serial link to the OLED
// controller, its power-up sequence, full and partial refresh, clearing and
// the roll view's background save.
#include <array>
#include <bit>
#include <cstddef>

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

}  // namespace

// SPI mode 3 by hand: MOSI changes only while SCK is low, the panel takes the
// bit on the rising edge, and the clock idles high between bytes.
#if defined(__arm__)

// On the chip each bit is seven single-cycle steps at 64 MHz (109 ns, the
// panel needs 100): SCK low, MOSI, a step, SCK high, three steps that work out
// the next bit's MOSI word. SCK is low for 3 cycles (47 ns) and high for 4
// (63 ns), MOSI is stable 2 cycles (31 ns) before the rising edge and 5 after
// it (15 ns each way needed). The MOSI word goes to BSRR with the pin's reset
// bit always set and its set bit for a 1, set winning over reset, so the pin
// is written once per bit. Each byte is straight-line code: no branch, and so
// no flash wait state, inside it.
//
// The byte is the assembler macro link_byte, the one copy every routine below
// expands (LINK_BYTE). Its arguments are the asm's operands (LINK_INPUTS): the
// ports and pins of panel_pins.h, the register offsets of the register header,
// and `first`, the bit of x (counting from bit 31 down) that holds the byte's
// bit 7: 24 for a byte in bits 7..0, 0, 8 and 16 for the bytes of a packed
// word. `step` is the instruction in the free step before the last rising
// edge.
namespace {

__asm(R"(
.macro link_byte x, t, k, a, b, sck, bsrr, brr, mosi, first, step:vararg
    lsls \t, \x, #\first
    lsrs \t, \t, #31
    lsls \t, \t, \mosi
    orrs \t, \k
.irp bit, 1, 2, 3, 4, 5, 6, 7
    str \sck, [\a, \brr]
    str \t, [\b, \bsrr]
    lsls \t, \x, #(\first + \bit)
    str \sck, [\a, \bsrr]
    lsrs \t, \t, #31
    lsls \t, \t, \mosi
    orrs \t, \k
.endr
    str \sck, [\a, \brr]
    str \t, [\b, \bsrr]
    \step
    str \sck, [\a, \bsrr]
.endm
)");

constexpr uint32_t kSck = SCK_Pin;
constexpr uint32_t kMosiReset = uint32_t{MOSI_Pin} << 16;
constexpr uint32_t kMosiBit = std::countr_zero(unsigned{MOSI_Pin});
constexpr uint32_t kBsrr = offsetof(GPIO_TypeDef, BSRR);
constexpr uint32_t kBrr = offsetof(GPIO_TypeDef, BRR);
static_assert(std::has_single_bit(unsigned{MOSI_Pin}) && std::has_single_bit(unsigned{SCK_Pin}));

// SCK (and D/C, on the same port) through %[a], MOSI through %[b].
#define LINK_INPUTS                                                                                          \
    [a] "l"(SCK_GPIO_Port), [b] "l"(MOSI_GPIO_Port), [sck] "l"(kSck), [k] "l"(kMosiReset), [bsrr] "i"(kBsrr), \
        [brr] "i"(kBrr), [mosi] "i"(kMosiBit)
// One expansion of the macro: `first` and `step` as above. GCC sizes an asm
// by its lines when it chooses the reach of its own branches around it, so
// the call (57 instructions) takes its own line and 56 empty ones.
#define LINK_LINES_8 "\n\n\n\n\n\n\n\n"
#define LINK_BYTE(first, step)                                                                                 \
    "link_byte %[x], %[t], %[k], %[a], %[b], %[sck], %[bsrr], %[brr], %[mosi], " #first ", " step "\n\t" LINK_LINES_8 \
        LINK_LINES_8 LINK_LINES_8 LINK_LINES_8 LINK_LINES_8 LINK_LINES_8 LINK_LINES_8

// The bytes at p, p + 8, ... before end, an even number of them: one page of
// the drawing buffer. Two bytes per turn of the loop, so the branch back (and
// the flash wait state of its target) comes once per two bytes.
void send_page_run(const u8* p, const u8* end) {
    uint32_t x;
    uint32_t t;
    __asm volatile(
        ".syntax unified\n\t"
        "ldrb %[x], [%[p]]\n"
        "1:\n\t"
        LINK_BYTE(24, "adds %[p], %[stride]")
        "ldrb %[x], [%[p]]\n\t"
        LINK_BYTE(24, "adds %[p], %[stride]")
        "ldrb %[x], [%[p]]\n\t"
        "cmp %[p], %[end]\n\t"
        "bne 1b\n\t"
        ".syntax divided\n\t"
        : [x] "=&l"(x), [t] "=&l"(t), [p] "+l"(p)
        : [end] "l"(end), [stride] "i"(OLED_PAGES), LINK_INPUTS
        : "cc", "memory");
}

}  // namespace

void SPI_Write(u8 data) {
    uint32_t t;
    __asm volatile(".syntax unified\n\t"
                   LINK_BYTE(24, "nop")
                   ".syntax divided\n\t"
                   : [t] "=&l"(t)
                   : [x] "l"(uint32_t{data}), LINK_INPUTS
                   : "cc", "memory");
}

namespace {

constexpr uint32_t pack3(u8 first, u8 second, u8 third) {
    return uint32_t{first} << 24 | uint32_t{second} << 16 | uint32_t{third} << 8;
}

// Three bytes at D/C's present level.
void send3(u8 first, u8 second, u8 third) {
    uint32_t t;
    __asm volatile(".syntax unified\n\t"
                   LINK_BYTE(0, "nop")
                   LINK_BYTE(8, "nop")
                   LINK_BYTE(16, "nop")
                   ".syntax divided\n\t"
                   : [t] "=&l"(t)
                   : [x] "l"(pack3(first, second, third)), LINK_INPUTS
                   : "cc", "memory");
}

// The marked bytes of one word of marks: for each set bit i of m, lowest
// first, the column address of column n0 + i (two commands, D/C low) and its
// byte of the page, at column + 8 i (D/C high). `bit_index` is the de Bruijn
// table of the isolated bit. m is not 0. D/C goes low 25 cycles after the
// byte before it ended, and high 2 cycles (31 ns) after the second command's
// last rising edge, 57 before the data byte's eighth.
void send_columns(uint32_t m, const u8* column, uint32_t n0, const u8* bit_index) {
    uint32_t x;
    uint32_t t;
    uint32_t u;
    __asm volatile(
        ".syntax unified\n"
        "1:\n\t"
        "mov %[x], %[m]\n\t"
        "negs %[t], %[x]\n\t"
        "ands %[t], %[x]\n\t"  // the lowest mark ...
        "eors %[x], %[t]\n\t"
        "mov %[m], %[x]\n\t"  // ... taken off
        "mov %[u], %[mul]\n\t"
        "muls %[t], %[u], %[t]\n\t"
        "lsrs %[t], %[t], #27\n\t"
        "mov %[u], %[tab]\n\t"
        "ldrb %[t], [%[u], %[t]]\n\t"  // its bit number i
        "lsls %[x], %[t], %[stride_log2]\n\t"
        "add %[x], %[col]\n\t"
        "ldrb %[x], [%[x]]\n\t"  // the byte of column n0 + i
        "lsls %[x], %[x], #8\n\t"
        "add %[t], %[n0]\n\t"  // n
        "lsls %[u], %[t], #28\n\t"
        "lsrs %[u], %[u], #4\n\t"
        "orrs %[x], %[u]\n\t"  // kSetColumnLow + n % 16 in bits 31..24 ...
        "lsrs %[t], %[t], #4\n\t"
        "adds %[t], %[column_high]\n\t"
        "lsls %[t], %[t], #16\n\t"
        "orrs %[x], %[t]\n\t"  // ... kSetColumnHigh + n / 16 in 23..16, the byte in 15..8
        "str %[dc], [%[a], %[brr]]\n\t"
        LINK_BYTE(0, "nop")
        LINK_BYTE(8, "nop")
        "nop\n\t"
        "str %[dc], [%[a], %[bsrr]]\n\t"
        LINK_BYTE(16, "nop")
        "mov %[x], %[m]\n\t"
        "cmp %[x], #0\n\t"
        "beq 2f\n\t"
        "b 1b\n"  // (the loop is longer than a conditional branch reaches)
        "2:\n\t"
        ".syntax divided\n\t"
        : [x] "=&l"(x), [t] "=&l"(t), [u] "=&l"(u), [m] "+h"(m)
        : [col] "h"(column), [n0] "h"(n0), [mul] "h"(0x077CB531u), [tab] "h"(bit_index), LINK_INPUTS,
          [dc] "l"(uint32_t{DC_Pin}), [stride_log2] "i"(std::countr_zero(unsigned{OLED_PAGES})),
          [column_high] "i"(kSetColumnHigh)
        : "cc", "memory");
    static_assert(kSetColumnLow == 0 && std::has_single_bit(unsigned{OLED_PAGES}));
}

}  // namespace

#undef LINK_BYTE
#undef LINK_LINES_8
#undef LINK_INPUTS

#else

// Elsewhere (the host double records every pin write) the same writes in the
// same order, one call each.
void SPI_Write(u8 data) {
    for (int bit = 7; bit >= 0; bit--) {
        SCK_L;
        HAL_GPIO_WritePin(GPIOB, MOSI_Pin, (data >> bit) & 1u ? GPIO_PIN_SET : GPIO_PIN_RESET);
        SCK_H;
    }
}

namespace {
void send3(u8 first, u8 second, u8 third) {
    SPI_Write(first);
    SPI_Write(second);
    SPI_Write(third);
}

void send2_then_data(u8 first, u8 second, u8 value) {
    SPI_Write(first);
    SPI_Write(second);
    HAL_GPIO_WritePin(GPIOA, DC_Pin, GPIO_PIN_SET);
    SPI_Write(value);
}

void send_page_run(const u8* p, const u8* end) {
    static_assert(OLED_VISIBLE_COLUMNS % 2 == 0);
    for (; p != end; p += OLED_PAGES) {
        SPI_Write(*p);
    }
}
}  // namespace

#endif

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
        dc_level(false);
        send3(static_cast<u8>(kSetPage + page), kSetColumnLow, kSetColumnHigh);
        dc_level(true);
        send_page_run(&OLED_GRAM[0][page], &OLED_GRAM[OLED_VISIBLE_COLUMNS][page]);
    }
}

namespace {
// The changed bytes: bit n % 32 of word n / 32 of page p stands for column n.
// Filled by a partial refresh and left all clear by it.
uint32_t changed_bytes[OLED_PAGES][OLED_VISIBLE_COLUMNS / 32];

// Index of the lowest set bit of m (m not 0): the bit alone times a de Bruijn
// sequence puts a distinct pattern in the top five bits.
constexpr u8 kDeBruijnIndex[32] = {0,  1,  28, 2,  29, 14, 24, 3, 30, 22, 20, 15, 25, 17, 4,  8,
                                   31, 27, 13, 23, 21, 19, 16, 7, 26, 12, 18, 6,  11, 5,  10, 9};
constexpr int lowest_bit(uint32_t m) { return kDeBruijnIndex[((m & (0u - m)) * 0x077CB531u) >> 27]; }
constexpr bool lowest_bits_right() {
    for (int b = 0; b < 32; b++) {
        if (lowest_bit(1u << b) != b || lowest_bit((0xFFFFFFFFu << b)) != b) return false;
    }
    return true;
}
static_assert(lowest_bits_right());

// Bit 7 of each byte of the result: that byte of d is not zero, without a
// branch: set by the byte's high bit or by the carry of adding 0x7F to its low seven.
constexpr uint32_t nonzero_bytes(uint32_t d) { return (((d & 0x7F7F7F7Fu) + 0x7F7F7F7Fu) | d) & 0x80808080u; }
static_assert(nonzero_bytes(0) == 0 && nonzero_bytes(0x01000000u) == 0x80000000u && nonzero_bytes(0x00008000u) == 0x8000u &&
              nonzero_bytes(0xFF0000FFu) == 0x80000080u && nonzero_bytes(0x00010100u) == 0x00808000u);

// A column's changed pages as one word: page p < 4 at bit 8 p + 7 (byte p of the
// first word), page p >= 4 at bit 8 (p - 4) + 3 (the second word's flags moved
// down by four). The page of such a bit straight from the de Bruijn pattern of it.
constexpr int page_of_flag(int bit) { return (bit & 7) == 7 ? bit / 8 : 4 + bit / 8; }
constexpr std::array<u8, 32> page_table() {
    std::array<u8, 32> t{};
    for (int i = 0; i < 32; i++) t[i] = static_cast<u8>(page_of_flag(kDeBruijnIndex[i]) & 7);
    return t;
}
constexpr std::array<u8, 32> kFlagPage = page_table();
constexpr int flag_page(uint32_t m) { return kFlagPage[((m & (0u - m)) * 0x077CB531u) >> 27]; }
constexpr bool flag_pages_right() {
    for (int p = 0; p < 8; p++) {
        const int bit = p < 4 ? 8 * p + 7 : 8 * (p - 4) + 3;
        if (flag_page(1u << bit) != p || flag_page(0xFFFFFFFFu << bit) != p) return false;
    }
    return true;
}
static_assert(flag_pages_right());

// Column n of the drawing buffer is (low, high): the bytes that differ from the
// shadow are marked and the shadow takes the column.
inline void mark_column(int n, uint32_t low, uint32_t high) {
    const uint32_t d0 = low ^ column_word(OLED_GRAM_P[n], 0);
    const uint32_t d1 = high ^ column_word(OLED_GRAM_P[n], 1);
    if ((d0 | d1) == 0) {
        return;
    }
    // Nothing reads the shadow before the bytes are sent, and the drawing
    // buffer stays as it is meanwhile.
    set_column_word(OLED_GRAM_P[n], 0, low);
    set_column_word(OLED_GRAM_P[n], 1, high);
    const uint32_t bit = 1u << (n % 32);
    uint32_t* const word = &changed_bytes[0][n / 32];
    for (uint32_t pages = nonzero_bytes(d0) | nonzero_bytes(d1) >> 4; pages != 0; pages &= pages - 1) {
        word[flag_page(pages) * (OLED_VISIBLE_COLUMNS / 32)] |= bit;
    }
}

// Columns from..to-1 as they stand in the drawing buffer.
void mark_columns(int from, int to) {
    for (int n = from; n < to; n++) {
        mark_column(n, column_word(OLED_GRAM[n], 0), column_word(OLED_GRAM[n], 1));
    }
}

#if !defined(__arm__)
void send_columns(uint32_t m, const u8* column, uint32_t n0, const u8*) {
    for (; m != 0; m &= m - 1) {
        const int i = lowest_bit(m);
        const u8 n = static_cast<u8>(n0 + static_cast<uint32_t>(i));
        dc_level(false);
        send2_then_data(static_cast<u8>(kSetColumnLow + (n & 0x0F)), static_cast<u8>(kSetColumnHigh + (n >> 4)), column[8 * i]);
    }
}
#endif

// The marked bytes, page by page, each with its own column address; the marks
// are left all clear.
void send_marked() {
    for (u8 page = 0; page < OLED_PAGES; page++) {
        command(static_cast<u8>(kSetPage + page));
        for (int w = 0; w < OLED_VISIBLE_COLUMNS / 32; w++) {
            const uint32_t m = changed_bytes[page][w];
            changed_bytes[page][w] = 0;
            if (m != 0) {
                send_columns(m, &OLED_GRAM[32 * w][page], static_cast<uint32_t>(32 * w), kDeBruijnIndex);
            }
        }
    }
}
}  // namespace

// Sends only the bytes that differ from the shadow of the panel's RAM, each
// with its own column address, page by page, then the shadow holds the new
// bytes. The changes are found a column (two words) at a time; only the
// changed columns are copied, and only the changed bytes visited.
void OLED_Refresh_Part(void) {
    mark_columns(0, OLED_VISIBLE_COLUMNS);
    send_marked();
}

namespace {

// The roll view's plot: each column n of the trace area becomes its
// background with the point of its row (`rows[n]`, none for PLOT_ROWS and up)
// in pages 0-6 and page 7 as it stands, is compared with the shadow as it is
// written, and is marked where it differs.
#if defined(__arm__)

// Per column: the background and the shadow as register pairs (ldm), the
// composed column stored as one (stm), and no branch taken unless its point
// is in pages 4-6 or it changed. r4, r5 and r6 walk the background, the
// drawing buffer and the shadow, r7 the rows up to ip; r8 holds 0x7F7F7F7F
// for the changed-byte flags, r9 the marks, sl the page table and fp the
// de Bruijn multiplier. Every register is the asm's own (the compiler saves
// what it must keep, and counts it in the frame).
void compose_and_mark(const u8* rows) {
    // Pages 0-3 in the first word, 4-6 and the kept page 7 in the second; a
    // page's marks 16 bytes after the page before's.
    static_assert(PLOT_PAGES == 7 && OLED_PAGES == 8 && OLED_VISIBLE_COLUMNS / 32 == 4);
    static_assert(PLOT_COLUMNS <= 255 && PLOT_ROWS <= 255 && PLOT_ROWS > 32);
    register const u8* r0 asm("r0") = rows;
    register uint32_t* r1 asm("r1") = changed_bytes[0];
    register const u8* r2 asm("r2") = kFlagPage.data();
    __asm volatile(
        ".syntax unified\n\t"
        "mov r9, r1\n\t"
        "mov sl, r2\n\t"
        "ldr r1, =0x7F7F7F7F\n\t"
        "mov r8, r1\n\t"
        "ldr r1, =0x077CB531\n\t"
        "mov fp, r1\n\t"
        "movs r7, r0\n\t"
        "adds r0, %[columns]\n\t"
        "mov ip, r0\n\t"
        "ldr r4, =BACK_GRAM\n\t"
        "ldr r5, =OLED_GRAM\n\t"
        "ldr r6, =OLED_GRAM_P\n"
        "1:\n\t"
        "ldm r4!, {r0, r1}\n\t"  // the background's pages 0-3 and 4-7 ...
        "lsls r1, r1, #8\n\t"
        "lsrs r1, r1, #8\n\t"
        "ldrb r2, [r5, %[kept_page]]\n\t"  // ... with the buffer's page 7
        "lsls r2, r2, #24\n\t"
        "orrs r1, r2\n\t"
        "ldrb r2, [r7]\n\t"
        "adds r7, #1\n\t"
        "movs r3, #1\n\t"
        "cmp r2, #32\n\t"
        "bhs 3f\n\t"
        "lsls r3, r2\n\t"  // the point in pages 0-3
        "orrs r0, r3\n"
        "2:\n\t"
        "stm r5!, {r0, r1}\n\t"
        "ldm r6!, {r2, r3}\n\t"
        "eors r2, r0\n\t"
        "bne 4f\n\t"
        "eors r3, r1\n\t"
        "bne 6f\n"
        "5:\n\t"
        "cmp r7, ip\n\t"
        "bne 1b\n\t"
        "b 9f\n"
        "3:\n\t"  // row 32 and up: in pages 4-6 above the frame
        "cmp r2, %[rows]\n\t"
        "bhs 2b\n\t"
        "subs r2, #32\n\t"
        "lsls r3, r2\n\t"
        "orrs r1, r3\n\t"
        "b 2b\n"
        "4:\n\t"  // pages 0-3 differ (r2); r3 is still the shadow's pages 4-7
        "eors r3, r1\n"
        "6:\n\t"  // the column differs: r2, r3 the changed bits of its two words
        "subs r6, #8\n\t"
        "stm r6!, {r0, r1}\n\t"  // the shadow takes it
        "mov lr, r4\n\t"
        "mov r0, r8\n\t"
        "movs r1, r2\n\t"  // bit 7 of each byte of r2 that is not zero ...
        "ands r1, r0\n\t"
        "adds r1, r0\n\t"
        "orrs r1, r2\n\t"
        "bics r1, r0\n\t"
        "movs r2, r3\n\t"  // ... and of r3, moved down by four
        "ands r2, r0\n\t"
        "adds r2, r0\n\t"
        "orrs r2, r3\n\t"
        "bics r2, r0\n\t"
        "lsrs r2, r2, #4\n\t"
        "orrs r1, r2\n\t"
        "ldr r0, =BACK_GRAM\n\t"
        "subs r4, r4, r0\n\t"
        "subs r4, #8\n\t"  // 8 n for column n
        "lsrs r0, r4, #3\n\t"
        "movs r2, #31\n\t"
        "ands r2, r0\n\t"
        "movs r0, #1\n\t"
        "lsls r0, r2\n\t"  // its bit in a word of marks ...
        "lsrs r4, r4, #8\n\t"
        "lsls r4, r4, #2\n\t"
        "add r4, r9\n"  // ... and that word for page 0
        "7:\n\t"  // each changed page: its word gets the column's bit
        "negs r2, r1\n\t"
        "ands r2, r1\n\t"
        "mov r3, fp\n\t"
        "muls r2, r3, r2\n\t"
        "lsrs r2, r2, #27\n\t"
        "add r2, sl\n\t"
        "ldrb r2, [r2]\n\t"
        "lsls r2, r2, #4\n\t"
        "ldr r3, [r4, r2]\n\t"
        "orrs r3, r0\n\t"
        "str r3, [r4, r2]\n\t"
        "subs r2, r1, #1\n\t"
        "ands r1, r2\n\t"
        "bne 7b\n\t"
        "mov r4, lr\n\t"
        "b 5b\n\t"
        ".ltorg\n"
        "9:\n\t"
        ".syntax divided\n\t"
        : "+l"(r0), "+l"(r1), "+l"(r2)
        : [columns] "i"(PLOT_COLUMNS), [rows] "i"(PLOT_ROWS), [kept_page] "i"(PLOT_PAGES)
        : "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10", "r11", "r12", "lr", "cc", "memory");
}

#else

void compose_and_mark(const u8* rows) {
    for (int n = 0; n < PLOT_COLUMNS; ++n) {
        const u8 v = rows[n];
        uint32_t low = column_word(BACK_GRAM[n], 0);
        uint32_t high = (column_word(BACK_GRAM[n], 1) & 0x00FFFFFFu) | uint32_t{OLED_GRAM[n][7]} << 24;
        // Row v is bit v of the column's pages taken as one little-endian value.
        if (v < 32) {
            low |= 1u << v;
        } else if (v < PLOT_ROWS) {
            high |= 1u << (v - 32);
        }
        set_column_word(OLED_GRAM[n], 0, low);
        set_column_word(OLED_GRAM[n], 1, high);
        mark_column(n, low, high);
    }
}

#endif

}  // namespace

// The plot composed and marked, then the rest as OLED_Refresh_Part does.
void OLED_Refresh_Plot(const u8* rows) {
    compose_and_mark(rows);
    mark_columns(PLOT_COLUMNS, OLED_VISIBLE_COLUMNS);
    send_marked();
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
    static_assert(PLOT_PAGES == 7);
    for (int n = 0; n < PLOT_COLUMNS; n++) {
        set_column_word(BACK_GRAM[n], 0, column_word(OLED_GRAM[n], 0));
        const uint32_t upper = (column_word(OLED_GRAM[n], 1) & 0x00FFFFFFu) | (column_word(BACK_GRAM[n], 1) & 0xFF000000u);
        set_column_word(BACK_GRAM[n], 1, upper);
    }
}
