// DMA1 and the request multiplexer in front of it. A request the DMAMUX
// routes to a channel moves one element (read, then write), counts CNDTR
// down, raises the half-transfer and transfer-complete flags, and in circular
// mode reloads the count and both addresses. Every modelled channel runs the
// same code; the channels past kModelledChannels are present as registers
// but not modelled: setting any of their bits is reported.
#pragma once

#include <array>

#include "register_block.h"

namespace sim {

class Dma : public Peripheral {
public:
    static constexpr uint32_t kBase = 0x4002'0000u;
    static constexpr int kChannels = 5;
    static constexpr int kModelledChannels = 1;
    enum Offset : uint32_t { ISR = 0x00, IFCR = 0x04, CCR1 = 0x08, CNDTR1 = 0x0C, CPAR1 = 0x10, CMAR1 = 0x14 };
    // Registers of channel n (1-based) at channel_base(n) + these.
    enum ChannelOffset : uint32_t { CCR = 0x00, CNDTR = 0x04, CPAR = 0x08, CMAR = 0x0C };
    static constexpr uint32_t kChannelStride = 0x14;
    static constexpr uint32_t channel_base(int n) { return CCR1 + kChannelStride * static_cast<uint32_t>(n - 1); }
    // Interrupt of each channel: 1 alone, 2 with 3, 4 with 5.
    static constexpr std::array<int, kChannels> kChannelIrq{9, 10, 10, 11, 11};
    static constexpr int kIrq = kChannelIrq[0];

    Dma(Chip& chip, ClockGate gate);

    // One request on channel `channel` (1-based). Returns true when this was
    // the last transfer of a non-circular block.
    bool request(int channel);

protected:
    void on_write(const RegisterInfo& info, uint32_t old_value, uint32_t written) override;
    void on_reset() override;
    void update_interrupts() override;

private:
    // The running copies of a channel's addresses and its block length.
    struct Channel {
        uint32_t paddr = 0, maddr = 0;
        uint32_t block = 0;  // CNDTR at enable, for reloads and the half-way point
    };
    // The channel (1-based) whose registers hold `offset`, or 0.
    static int channel_of(uint32_t offset);
    void channel_written(int n, uint32_t reg_offset, uint32_t old_value, uint32_t written);
    std::array<Channel, kModelledChannels> channels_{};
};

class Dmamux : public Peripheral {
public:
    static constexpr uint32_t kBase = 0x4002'0800u;
    enum Offset : uint32_t {
        C0CR = 0x00, C1CR = 0x04, C2CR = 0x08, C3CR = 0x0C, C4CR = 0x10, CSR = 0x80, CFR = 0x84,
        RG0CR = 0x100, RG1CR = 0x104, RG2CR = 0x108, RG3CR = 0x10C, RGSR = 0x140, RGCFR = 0x144,
    };
    // Multiplexer channel x feeds DMA channel x + 1.
    Dmamux(Chip& chip, ClockGate gate, Dma& dma);

    // Routes one request of request id `id` to every DMA channel whose
    // multiplexer channel selects it. Returns whether one of them finished a
    // non-circular block with it.
    bool route(int id);

private:
    Dma& dma_;
};

}  // namespace sim
