/*
 * Moves data one element per request. Dmamux::route compares a request id with the multiplexer
 * channels and calls Dma::request for each match, which does the bus read and write, counts down
 * and raises flags. Register writes arrive in Dma::on_write; enabling a channel there latches its
 * addresses and count into channels_, and these copies, not CPAR and CMAR, advance with the
 * transfers. update_interrupts derives the interrupt lines from ISR and the enables in CCR.
 * Addresses and count have to be written before EN, as they are held while the channel runs.
 */
#include "dma.h"

#include "chip.h"

namespace sim {

namespace {
constexpr uint32_t kEn = 1u << 0, kTcie = 1u << 1, kHtie = 1u << 2, kTeie = 1u << 3, kDir = 1u << 4, kCirc = 1u << 5,
                   kPinc = 1u << 6, kMinc = 1u << 7, kMem2mem = 1u << 14;
// Flags of channel n in ISR / IFCR: these shifted by 4 (n - 1).
constexpr uint32_t kGif = 1u << 0, kTcif = 1u << 1, kHtif = 1u << 2, kTeif = 1u << 3;
constexpr uint32_t kFlags = kGif | kTcif | kHtif | kTeif;
constexpr uint32_t kIrqEnables = kTcie | kHtie | kTeie;
// MEM2MEM is not modelled.
constexpr uint32_t kCcrBits = 0x3FFFu;
// n is 1-based: channel 1 gives 0, channel 2 gives 4. Passing 0 would wrap to a shift count far
// beyond the word.
constexpr unsigned flag_shift(int n) { return 4u * static_cast<unsigned>(n - 1); }
// All flag bits below those of the first channel not modelled: with one modelled channel, (1 << 4)
// - 1 = 0xF.
constexpr uint32_t kModelledFlags = (1u << flag_shift(Dma::kModelledChannels + 1)) - 1u;

std::vector<RegisterInfo> dma_registers() {
    std::vector<RegisterInfo> r = {
        {Dma::ISR, "ISR", 0, Access::ReadOnly},
        {Dma::IFCR, "IFCR", 0, Access::WriteOnly, 0x000F'FFFFu},
    };
    static const char* const kNames[Dma::kChannels][4] = {{"CCR1", "CNDTR1", "CPAR1", "CMAR1"},
                                                          {"CCR2", "CNDTR2", "CPAR2", "CMAR2"},
                                                          {"CCR3", "CNDTR3", "CPAR3", "CMAR3"},
                                                          {"CCR4", "CNDTR4", "CPAR4", "CMAR4"},
                                                          {"CCR5", "CNDTR5", "CPAR5", "CMAR5"}};
    for (int n = 1; n <= Dma::kChannels; ++n) {
        const bool modelled = n <= Dma::kModelledChannels;
        const uint32_t base = Dma::channel_base(n);
        const char* const* names = kNames[n - 1];
        r.push_back({base + Dma::CCR, names[0], 0, Access::ReadWrite, modelled ? kCcrBits : 0});
        r.push_back({base + Dma::CNDTR, names[1], 0, Access::ReadWrite, modelled ? 0xFFFFu : 0});
        r.push_back({base + Dma::CPAR, names[2], 0, Access::ReadWrite, modelled ? 0xFFFF'FFFFu : 0});
        r.push_back({base + Dma::CMAR, names[3], 0, Access::ReadWrite, modelled ? 0xFFFF'FFFFu : 0});
    }
    return r;
}
}  // namespace

Dma::Dma(Chip& chip, ClockGate gate) : Peripheral(chip, "DMA1", kBase, 0x400, BusWidth::WordOnly, dma_registers(), gate) {}

void Dma::on_reset() { channels_ = {}; }

// The lower bound is tested first because the subtraction is unsigned. Offset 0x20 gives (0x20 -
// 0x08) / 0x14 = 1, so channel 2 (its CNDTR).
int Dma::channel_of(uint32_t offset) {
    if (offset < CCR1 || offset >= channel_base(kChannels + 1)) return 0;
    return static_cast<int>((offset - CCR1) / kChannelStride) + 1;
}

void Dma::on_write(const RegisterInfo& info, uint32_t old_value, uint32_t written) {
    if (info.offset == IFCR) {
        uint32_t& isr = reg(ISR);
        for (int n = 1; n <= kModelledChannels; ++n) {
            const unsigned s = flag_shift(n);
            const uint32_t w = (written >> s) & kFlags;
            uint32_t flags = (isr >> s) & kFlags;
            if (w & kGif) flags = 0;  // CGIF clears every flag of the channel
            flags &= ~(w & (kTcif | kHtif | kTeif));
            // GIF stays only while another flag of the channel does. From 0x7, clearing TCIF
            // leaves 0x5 (HTIF and GIF); clearing HTIF then leaves GIF alone, which becomes 0.
            if ((flags & (kTcif | kHtif | kTeif)) == 0) flags = 0;
            isr = (isr & ~(kFlags << s)) | (flags << s);
        }
        if (written & ~kModelledFlags)
            fault("DMA1.IFCR: flags of a channel written that is not modelled (" + hex32(written & ~kModelledFlags) + ")");
        return;
    }
    const int n = channel_of(info.offset);
    // The range check also guards the index into channels_, which has entries for modelled
    // channels only.
    if (n >= 1 && n <= kModelledChannels) channel_written(n, info.offset - channel_base(n), old_value, written);
}

void Dma::channel_written(int n, uint32_t reg_offset, uint32_t old_value, uint32_t written) {
    const uint32_t base = channel_base(n);
    Channel& ch = channels_[static_cast<size_t>(n - 1)];
    switch (reg_offset) {
    case CCR: {
        uint32_t& ccr = reg(base + CCR);
        // Example: old 0x81 (EN, MINC) and written 0x42 (PINC, TCIE) give 0x82: the channel stops
        // and TCIE is set, but MINC stays and PINC is ignored.
        if (old_value & kEn) {
            // Only EN and the interrupt enables change while the channel runs.
            ccr = (old_value & ~(kEn | kIrqEnables)) | (written & (kEn | kIrqEnables));
        }
        if (ccr & kMem2mem) fault("DMA1 memory-to-memory mode is not modelled");
        // Latch on the rising edge of EN only; doing it on every CCR write would send a running
        // channel back to its start addresses. After a stop with 3 of 8 elements left, enabling
        // again starts from CPAR and CMAR with a block of 3.
        if (!(old_value & kEn) && (ccr & kEn)) {
            if ((peek(ISR) >> flag_shift(n)) & kTeif) {
                ccr &= ~kEn;  // cannot be enabled again until TEIF is cleared
                break;
            }
            ch.paddr = peek(base + CPAR);
            ch.maddr = peek(base + CMAR);
            ch.block = peek(base + CNDTR);
        }
        break;
    }
    // The new value is already stored at this point, so refusing it means putting the old one
    // back.
    default:
        // CNDTR, CPAR and CMAR are fixed while the channel runs.
        if (peek(base + CCR) & kEn) reg(base + reg_offset) = old_value;
        break;
    }
}

bool Dma::request(int n) {
    if (n < 1 || n > kModelledChannels) {
        fault("DMA request routed to DMA1 channel " + std::to_string(n) + ", which is not modelled");
        return false;
    }
    const uint32_t base = channel_base(n);
    Channel& ch = channels_[static_cast<size_t>(n - 1)];
    uint32_t& ccr = reg(base + CCR);
    uint32_t& ndt = reg(base + CNDTR);
    // A finished non-circular channel keeps EN with a count of 0, so later requests end here until
    // software disables it, writes CNDTR and enables it again.
    if (!(ccr & kEn) || ndt == 0) return false;

    static constexpr unsigned kSize[4] = {1, 2, 4, 0};
    const unsigned psize = kSize[(ccr >> 8) & 3u], msize = kSize[(ccr >> 10) & 3u];
    if (psize == 0 || msize == 0) {
        fault("DMA1 channel " + std::to_string(n) + ": reserved transfer size");
        return false;
    }
    const bool to_memory = !(ccr & kDir);
    const uint32_t src = to_memory ? ch.paddr : ch.maddr, dst = to_memory ? ch.maddr : ch.paddr;
    const unsigned ssize = to_memory ? psize : msize, dsize = to_memory ? msize : psize;
    uint32_t value = 0;
    // The mask below is skipped for a 4-byte destination, where shifting by 32 would be undefined.
    // A halfword 0x1234 going to a byte destination is written as 0x34.
    bool ok = chip_.bus_read(src, ssize, value);
    // A narrower source is zero-extended, a wider one truncated.
    if (ok && dsize < 4) value &= (1u << (8 * dsize)) - 1;
    ok = ok && chip_.bus_write(dst, dsize, value);
    uint32_t& isr = reg(ISR);
    const unsigned s = flag_shift(n);
    // The count and addresses stay at the element that failed, and TEIF blocks enabling in
    // channel_written until it is cleared.
    if (!ok) {
        isr |= (kTeif | kGif) << s;
        ccr &= ~kEn;  // a bus error disables the channel
        update_interrupts();
        return false;
    }
    if (ccr & kPinc) ch.paddr += psize;
    if (ccr & kMinc) ch.maddr += msize;
    --ndt;
    // Half is rounded down: a block of 8 flags at 4 left, a block of 5 at 3 left (2 moved). A
    // block of 1 would need 1 left after the decrement, so it raises no half-transfer flag.
    if (ndt == ch.block - ch.block / 2) isr |= (kHtif | kGif) << s;  // half of the block moved
    bool last = false;
    if (ndt == 0) {
        isr |= (kTcif | kGif) << s;
        // Circular mode reloads and keeps running, so it does not report a last transfer to the
        // caller.
        if (ccr & kCirc) {
            ndt = ch.block;
            ch.paddr = peek(base + CPAR);
            ch.maddr = peek(base + CMAR);
        } else {
            last = true;
        }
    }
    update_interrupts();
    return last;
}

// Levels are computed afresh from flags and enables, so a line also drops when either is cleared.
// GIF alone requests nothing.
void Dma::update_interrupts() {
    const uint32_t isr = peek(ISR);
    // Channels that share an interrupt share its line: the OR of their requests.
    std::array<bool, 32> line{};
    for (int n = 1; n <= kModelledChannels; ++n) {
        const uint32_t flags = isr >> flag_shift(n), ccr = peek(channel_base(n) + CCR);
        const bool on = ((flags & kTcif) && (ccr & kTcie)) || ((flags & kHtif) && (ccr & kHtie)) ||
                        ((flags & kTeif) && (ccr & kTeie));
        line[static_cast<size_t>(kChannelIrq[static_cast<size_t>(n - 1)])] |= on;
    }
    // A second pass, after all channels are combined: setting lines in the first would let an idle
    // channel lower a line that another channel sharing it still holds.
    for (int n = 1; n <= kModelledChannels; ++n) {
        const int irq = kChannelIrq[static_cast<size_t>(n - 1)];
        chip_.exceptions().set_irq_line(irq, line[static_cast<size_t>(irq)]);
    }
}

namespace {
// x is 0-based here, unlike the DMA's channel numbers: with one modelled channel only C0CR takes a
// request id.
std::vector<RegisterInfo> dmamux_registers() {
    // Plain request routing only: no synchronisation, events or generators.
    // The request id of a channel whose DMA channel is not modelled stays 0.
    auto id_bits = [](int x) { return x < Dma::kModelledChannels ? 0x7Fu : 0u; };
    return {
        {Dmamux::C0CR, "C0CR", 0, Access::ReadWrite, id_bits(0)},
        {Dmamux::C1CR, "C1CR", 0, Access::ReadWrite, id_bits(1)},
        {Dmamux::C2CR, "C2CR", 0, Access::ReadWrite, id_bits(2)},
        {Dmamux::C3CR, "C3CR", 0, Access::ReadWrite, id_bits(3)},
        {Dmamux::C4CR, "C4CR", 0, Access::ReadWrite, id_bits(4)},
        {Dmamux::CSR, "CSR", 0, Access::ReadOnly},
        {Dmamux::CFR, "CFR", 0, Access::WriteOnly},
        {Dmamux::RG0CR, "RG0CR", 0, Access::ReadWrite, 0},
        {Dmamux::RG1CR, "RG1CR", 0, Access::ReadWrite, 0},
        {Dmamux::RG2CR, "RG2CR", 0, Access::ReadWrite, 0},
        {Dmamux::RG3CR, "RG3CR", 0, Access::ReadWrite, 0},
        {Dmamux::RGSR, "RGSR", 0, Access::ReadOnly},
        {Dmamux::RGCFR, "RGCFR", 0, Access::WriteOnly},
    };
}
}  // namespace

// Only a reference to the DMA is kept, so it must outlive the multiplexer.
Dmamux::Dmamux(Chip& chip, ClockGate gate, Dma& dma)
    : Peripheral(chip, "DMAMUX1", kBase, 0x400, BusWidth::WordOnly, dmamux_registers(), gate), dma_(dma) {}

bool Dmamux::route(int id) {
    // An unclocked multiplexer (and DMA: they share the enable) serves nothing.
    if (!clocked() || !dma_.clocked()) return false;
    bool last = false;
    // No stop at the first match, as several channels may select the same id. request() stands
    // left of the || so that an earlier finished block cannot short-circuit a later channel's
    // transfer.
    for (int x = 0; x < Dma::kModelledChannels; ++x)
        if (static_cast<int>(peek(C0CR + 4u * static_cast<uint32_t>(x)) & 0x7Fu) == id) last = dma_.request(x + 1) || last;
    return last;
}

}  // namespace sim
