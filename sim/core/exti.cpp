/*
 * Turns GPIO pin edges and software triggers into pending bits, and pending bits into three
 * interrupt request lines. pin_edge checks the port selector, the mask and the edge enables, then
 * sets a bit in RPR1 or FPR1, from which update_interrupts derives the lines. rebuild_armed
 * condenses the same settings into one pin mask per port for armed_pins, so it has to run again
 * whenever they change, as on_write and on_reset do.
 */
#include "exti.h"

#include "chip.h"

namespace sim {

namespace {
constexpr uint32_t kConfigurable = 0x0001'FFFFu;  // lines 0..16
constexpr uint32_t kGpioLines = 0x0000'FFFFu;
// EXTICRn: one byte per line, low 3 bits used.
constexpr uint32_t kCrBits = 0x0707'0707u;
// The port an EXTICR field selects.
constexpr char kPorts[8] = {'A', 'B', 'C', 'D', '?', 'F', '?', '?'};
}  // namespace

Exti::Exti(Chip& chip)
    : Peripheral(chip, "EXTI", kBase, 0x400, BusWidth::Any,
                 {
                     {RTSR1, "RTSR1", 0, Access::ReadWrite, kGpioLines},
                     {FTSR1, "FTSR1", 0, Access::ReadWrite, kGpioLines},
                     {SWIER1, "SWIER1", 0, Access::WriteOnly, kGpioLines},
                     {RPR1, "RPR1", 0, Access::Write1Clear, kConfigurable},
                     {FPR1, "FPR1", 0, Access::Write1Clear, kConfigurable},
                     {EXTICR1, "EXTICR1", 0, Access::ReadWrite, kCrBits},
                     {EXTICR2, "EXTICR2", 0, Access::ReadWrite, kCrBits},
                     {EXTICR3, "EXTICR3", 0, Access::ReadWrite, kCrBits},
                     {EXTICR4, "EXTICR4", 0, Access::ReadWrite, kCrBits},
                     // Direct lines unmasked at reset; the GPIO lines masked.
                     {IMR1, "IMR1", 0xFFF8'0000u, Access::ReadWrite},
                     {EMR1, "EMR1", 0, Access::ReadWrite, 0},  // events (WFE) are not modelled
                 }) {
    rebuild_armed();
}

void Exti::rebuild_armed() {
    armed_.fill(0);
    const uint32_t edges = (peek(RTSR1) | peek(FTSR1)) & peek(IMR1);
    for (int pin = 0; pin < 16; ++pin) {
        if (!((edges >> pin) & 1u)) continue;
        // Pin 6 reads EXTICR2 (6 / 4 = 1) and there byte 2, a shift of 16.
        const uint32_t cr = peek(EXTICR1 + 4u * static_cast<uint32_t>(pin / 4));
        // A '?' port gives -2, which as unsigned lies far beyond the array, so the size test below
        // drops the pin.
        const unsigned port = static_cast<unsigned>(kPorts[(cr >> (8 * (pin % 4))) & 7u] - 'A');
        if (port < armed_.size()) armed_[port] |= static_cast<uint16_t>(1u << pin);
    }
}

void Exti::pin_edge(char port, int pin, bool level, Picos) {
    const uint32_t cr = peek(EXTICR1 + 4u * static_cast<uint32_t>(pin / 4));
    const uint32_t selected = (cr >> (8 * (pin % 4))) & 7u;
    if (kPorts[selected] != port) return;
    const uint32_t bit = 1u << pin;
    // A pending bit is set only for an unmasked line whose edge is enabled.
    if (!(peek(IMR1) & bit)) return;
    if (level && (peek(RTSR1) & bit)) reg(RPR1) |= bit;
    if (!level && (peek(FTSR1) & bit)) reg(FPR1) |= bit;
    update_interrupts();
}

void Exti::on_write(const RegisterInfo& info, uint32_t, uint32_t written) {
    // Only unmasked lines take the event, whether or not RTSR1 enables their rising edge.
    if (info.offset == SWIER1) reg(RPR1) |= written & peek(IMR1);  // software rising event
    rebuild_armed();
}

void Exti::update_interrupts() {
    // Either edge holds the request, so an interrupt line falls only once both registers are clear
    // for its group.
    const uint32_t pending = peek(RPR1) | peek(FPR1);
    chip_.exceptions().set_irq_line(kIrq01, (pending & 0x0003u) != 0);
    chip_.exceptions().set_irq_line(kIrq23, (pending & 0x000Cu) != 0);
    chip_.exceptions().set_irq_line(kIrq415, (pending & 0xFFF0u) != 0);
}

}  // namespace sim
