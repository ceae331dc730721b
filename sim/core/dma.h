// DMA1 channel 1 and the request multiplexer in front of it. Each request
// moves one element (read, then write), counts CNDTR down, raises the
// half-transfer and transfer-complete flags, and in circular mode reloads
// the count and both addresses. Channels 2 to 5 are present as registers
// but not modelled: setting any of their bits is reported.
#pragma once

#include "register_block.h"

namespace sim {

class Dma : public Peripheral {
public:
    static constexpr uint32_t kBase = 0x4002'0000u;
    enum Offset : uint32_t { ISR = 0x00, IFCR = 0x04, CCR1 = 0x08, CNDTR1 = 0x0C, CPAR1 = 0x10, CMAR1 = 0x14 };
    static constexpr int kIrq = 9;

    explicit Dma(Chip& chip);

    // One request on channel `channel` (1 only). Returns true when this was
    // the last transfer of a non-circular block.
    bool request(int channel);
    bool enabled() const { return peek(CCR1) & 1u; }

protected:
    void on_write(const RegisterInfo& info, uint32_t old_value, uint32_t written) override;
    void on_reset() override;
    void update_interrupts() override;
    bool clocked() const override;

private:
    uint32_t paddr_ = 0, maddr_ = 0;
    uint32_t block_ = 0;  // CNDTR at enable, for reloads and the half-way point
};

class Dmamux : public Peripheral {
public:
    static constexpr uint32_t kBase = 0x4002'0800u;
    explicit Dmamux(Chip& chip);

    // DMA channel (1-based) that request `id` is routed to, or 0.
    int channel_for(int id) const;

protected:
    bool clocked() const override;
};

}  // namespace sim
