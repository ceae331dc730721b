#include "dma.h"

#include <cstdio>

#include "chip.h"
#include "rcc.h"

namespace sim {

namespace {
constexpr uint32_t kEn = 1u << 0, kTcie = 1u << 1, kHtie = 1u << 2, kTeie = 1u << 3, kDir = 1u << 4, kCirc = 1u << 5,
                   kPinc = 1u << 6, kMinc = 1u << 7, kMem2mem = 1u << 14;
constexpr uint32_t kGif = 1u << 0, kTcif = 1u << 1, kHtif = 1u << 2, kTeif = 1u << 3;
// MEM2MEM is not modelled.
constexpr uint32_t kCcrBits = 0x3FFFu;

std::vector<RegisterInfo> dma_registers() {
    std::vector<RegisterInfo> r = {
        {Dma::ISR, "ISR", 0, Access::ReadOnly},
        {Dma::IFCR, "IFCR", 0, Access::WriteOnly, 0x000F'FFFFu},
        {Dma::CCR1, "CCR1", 0, Access::ReadWrite, kCcrBits},
        {Dma::CNDTR1, "CNDTR1", 0, Access::ReadWrite, 0xFFFF},
        {Dma::CPAR1, "CPAR1", 0, Access::ReadWrite},
        {Dma::CMAR1, "CMAR1", 0, Access::ReadWrite},
    };
    static const char* const kNames[4][4] = {{"CCR2", "CNDTR2", "CPAR2", "CMAR2"},
                                             {"CCR3", "CNDTR3", "CPAR3", "CMAR3"},
                                             {"CCR4", "CNDTR4", "CPAR4", "CMAR4"},
                                             {"CCR5", "CNDTR5", "CPAR5", "CMAR5"}};
    for (uint32_t ch = 2; ch <= 5; ++ch)
        for (uint32_t i = 0; i < 4; ++i)
            r.push_back({0x08 + 0x14 * (ch - 1) + 4 * i, kNames[ch - 2][i], 0, Access::ReadWrite, 0});
    return r;
}
}  // namespace

Dma::Dma(Chip& chip) : Peripheral(chip, "DMA1", kBase, 0x400, BusWidth::WordOnly, dma_registers()) {}

bool Dma::clocked() const { return chip_.rcc().ahb_enabled(0); }

void Dma::on_reset() {
    paddr_ = maddr_ = 0;
    block_ = 0;
}

void Dma::on_write(const RegisterInfo& info, uint32_t old_value, uint32_t written) {
    switch (info.offset) {
    case IFCR: {
        uint32_t& isr = reg(ISR);
        if (written & kGif) isr &= ~(kGif | kTcif | kHtif | kTeif);  // CGIF clears every flag of the channel
        isr &= ~(written & (kTcif | kHtif | kTeif));
        if ((isr & (kTcif | kHtif | kTeif)) == 0) isr &= ~kGif;
        if (written & 0x000F'FFF0u) fault("DMA1.IFCR: flags of channels 2-5 written; those channels are not modelled");
        break;
    }
    case CCR1: {
        uint32_t& ccr = reg(CCR1);
        if (old_value & kEn) {
            // Only EN and the interrupt enables change while the channel runs.
            ccr = (old_value & ~(kEn | kTcie | kHtie | kTeie)) | (written & (kEn | kTcie | kHtie | kTeie));
        }
        if (ccr & kMem2mem) fault("DMA1 memory-to-memory mode is not modelled");
        if (!(old_value & kEn) && (ccr & kEn)) {
            if (peek(ISR) & kTeif) {
                ccr &= ~kEn;  // cannot be enabled again until TEIF is cleared
                break;
            }
            paddr_ = peek(CPAR1);
            maddr_ = peek(CMAR1);
            block_ = peek(CNDTR1);
        }
        break;
    }
    case CNDTR1:
    case CPAR1:
    case CMAR1:
        if (peek(CCR1) & kEn) reg(info.offset) = old_value;  // fixed while the channel runs
        break;
    default:
        break;
    }
}

bool Dma::request(int channel) {
    if (channel != 1) {
        fault("DMA request routed to DMA1 channel " + std::to_string(channel) + ", which is not modelled");
        return false;
    }
    uint32_t& ccr = reg(CCR1);
    uint32_t& ndt = reg(CNDTR1);
    if (!(ccr & kEn) || ndt == 0) return false;

    static constexpr unsigned kSize[4] = {1, 2, 4, 0};
    const unsigned psize = kSize[(ccr >> 8) & 3u], msize = kSize[(ccr >> 10) & 3u];
    if (psize == 0 || msize == 0) {
        fault("DMA1 channel 1: reserved transfer size");
        return false;
    }
    const bool to_memory = !(ccr & kDir);
    const uint32_t src = to_memory ? paddr_ : maddr_, dst = to_memory ? maddr_ : paddr_;
    const unsigned ssize = to_memory ? psize : msize, dsize = to_memory ? msize : psize;
    uint32_t value = 0;
    bool ok = chip_.bus_read(src, ssize, value);
    // A narrower source is zero-extended, a wider one truncated.
    if (ok && dsize < 4) value &= (1u << (8 * dsize)) - 1;
    ok = ok && chip_.bus_write(dst, dsize, value);
    uint32_t& isr = reg(ISR);
    if (!ok) {
        isr |= kTeif | kGif;
        ccr &= ~kEn;  // a bus error disables the channel
        update_interrupts();
        return false;
    }
    if (ccr & kPinc) paddr_ += psize;
    if (ccr & kMinc) maddr_ += msize;
    --ndt;
    if (ndt == block_ - block_ / 2) isr |= kHtif | kGif;  // half of the block moved
    bool last = false;
    if (ndt == 0) {
        isr |= kTcif | kGif;
        if (ccr & kCirc) {
            ndt = block_;
            paddr_ = peek(CPAR1);
            maddr_ = peek(CMAR1);
        } else {
            last = true;
        }
    }
    update_interrupts();
    return last;
}

void Dma::update_interrupts() {
    const uint32_t isr = peek(ISR), ccr = peek(CCR1);
    const bool line = ((isr & kTcif) && (ccr & kTcie)) || ((isr & kHtif) && (ccr & kHtie)) || ((isr & kTeif) && (ccr & kTeie));
    chip_.exceptions().set_irq_line(kIrq, line);
}

Dmamux::Dmamux(Chip& chip)
    : Peripheral(chip, "DMAMUX1", kBase, 0x400, BusWidth::WordOnly,
                 {
                     // Plain request routing only: no synchronisation, events or generators.
                     {0x00, "C0CR", 0, Access::ReadWrite, 0x7F},
                     {0x04, "C1CR", 0, Access::ReadWrite, 0},
                     {0x08, "C2CR", 0, Access::ReadWrite, 0},
                     {0x0C, "C3CR", 0, Access::ReadWrite, 0},
                     {0x10, "C4CR", 0, Access::ReadWrite, 0},
                     {0x80, "CSR", 0, Access::ReadOnly},
                     {0x84, "CFR", 0, Access::WriteOnly},
                     {0x100, "RG0CR", 0, Access::ReadWrite, 0},
                     {0x104, "RG1CR", 0, Access::ReadWrite, 0},
                     {0x108, "RG2CR", 0, Access::ReadWrite, 0},
                     {0x10C, "RG3CR", 0, Access::ReadWrite, 0},
                     {0x140, "RGSR", 0, Access::ReadOnly},
                     {0x144, "RGCFR", 0, Access::WriteOnly},
                 }) {}

bool Dmamux::clocked() const { return chip_.rcc().ahb_enabled(0); }

int Dmamux::channel_for(int id) const {
    // DMAMUX channel x drives DMA1 channel x + 1.
    return static_cast<int>(peek(0x00) & 0x7Fu) == id ? 1 : 0;
}

}  // namespace sim
