/*
 * Implements the bus side that all peripheral models share. An access is looked up through slot_,
 * checked for width and clock, and for a write widened to a full word according to the bus type.
 * The access kind then decides what is stored, and the model's hook runs on the result. A refused
 * access reports a fault and returns before any hook, leaving the registers unchanged.
 */
#include "register_block.h"

#include <cstdio>
#include <stdexcept>

#include "chip.h"
#include "rcc.h"

namespace sim {

std::string hex32(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

Peripheral::Peripheral(Chip& chip, std::string name, uint32_t base, uint32_t size, BusWidth width,
                       std::vector<RegisterInfo> registers, std::optional<ClockGate> gate)
    : chip_(chip), name_(std::move(name)), base_(base), size_(size), width_(width), gate_(gate), infos_(std::move(registers)) {
    // One slot per word of the window, with -1 for a hole, so a lookup needs no search.
    slot_.assign(size_ / 4, -1);
    values_.resize(infos_.size());
    for (size_t i = 0; i < infos_.size(); ++i) {
        const RegisterInfo& s = infos_[i];
        // The range test has to come before the slot test, which would otherwise index past the
        // vector. The slot test catches two entries at one offset.
        if (s.offset % 4 != 0 || s.offset >= size_ || slot_[s.offset / 4] != -1)
            throw std::logic_error(name_ + ": bad register table entry " + s.name);
        // Otherwise firmware that reads a read-write register and writes it back unchanged would
        // be reported for setting unimplemented bits.
        if ((s.reset & ~s.implemented) != 0)
            throw std::logic_error(name_ + "." + s.name + ": reset value outside the implemented bits");
        slot_[s.offset / 4] = static_cast<int16_t>(i);
        values_[i] = s.reset;
    }
}

const RegisterInfo* Peripheral::find(uint32_t offset) const {
    if (offset >= size_) return nullptr;
    int16_t i = slot_[offset / 4];
    return i < 0 ? nullptr : &infos_[static_cast<size_t>(i)];
}

// Unlike peek, this checks its offset: at() throws beyond the window and the test below throws for
// a hole.
uint32_t& Peripheral::reg(uint32_t offset) {
    int16_t i = slot_.at(offset / 4);
    if (i < 0) throw std::logic_error(name_ + ": no register at offset " + hex32(offset));
    return values_[static_cast<size_t>(i)];
}

// Changes this object's own copy of the table and only adds bits; reset() does not take them away.
void Peripheral::implement(uint32_t offset, uint32_t bits) {
    const int16_t i = slot_.at(offset / 4);
    if (i < 0) throw std::logic_error(name_ + ": no register at offset " + hex32(offset));
    infos_[static_cast<size_t>(i)].implemented |= bits;
}

std::string Peripheral::register_name(uint32_t offset) const {
    const RegisterInfo* s = find(offset & ~3u);
    return name_ + "." + (s ? s->name : hex32(offset));
}

void Peripheral::fault(const std::string& what) { chip_.fault(what); }

bool Peripheral::clocked() const { return !gate_ || chip_.rcc().gate_open(*gate_); }

// The values come first because on_reset may compute from them, as the RCC does; the interrupt
// lines are updated last, from the final state.
void Peripheral::reset() {
    for (size_t i = 0; i < infos_.size(); ++i) values_[i] = infos_[i].reset;
    on_reset();
    update_interrupts();
}

uint32_t Peripheral::read(uint32_t offset, unsigned size) {
    const RegisterInfo* info = find(offset & ~3u);
    if (info == nullptr) {
        fault("read of an unmodelled register of " + name_ + " at " + hex32(base_ + offset));
        return 0;
    }
    if (width_ == BusWidth::WordOnly && size != 4) {
        fault(std::to_string(size * 8) + "-bit read of " + name_ + "." + info->name + ", which takes word access only");
        return 0;
    }
    if (!clocked()) {
        fault("read of " + name_ + "." + info->name + " while the peripheral's clock is off (RCC enable bit clear)");
        return 0;
    }
    // Copied before on_read runs, so a hook can clear a flag on read and still return it as set.
    uint32_t stored = info->access == Access::WriteOnly ? 0 : values_[static_cast<size_t>(slot_[info->offset / 4])];
    uint32_t word = on_read(*info, stored);
    unsigned shift = (offset & 3u) * 8;
    // Size 4 is handled apart because a shift by 32 is undefined. A byte read at offset 1 of
    // 0x00000500 shifts by 8 and returns 0x05.
    uint32_t mask = size == 4 ? 0xFFFF'FFFFu : ((1u << (size * 8)) - 1);
    return (word >> shift) & mask;
}

void Peripheral::write(uint32_t offset, unsigned size, uint32_t value) {
    const RegisterInfo* info = find(offset & ~3u);
    if (info == nullptr) {
        fault("write of " + hex32(value) + " to an unmodelled register of " + name_ + " at " + hex32(base_ + offset));
        return;
    }
    if (!clocked()) {
        fault("write to " + name_ + "." + info->name + " while the peripheral's clock is off (RCC enable bit clear)");
        return;
    }
    uint32_t& stored = values_[static_cast<size_t>(slot_[info->offset / 4])];
    const uint32_t old = stored;

    // Widen a narrow access to the word the register sees.
    uint32_t word = value;
    uint32_t lanes = 0xFFFF'FFFFu;
    if (size != 4) {
        if (width_ == BusWidth::WordOnly) {
            fault(std::to_string(size * 8) + "-bit write to " + name_ + "." + info->name + ", which takes word access only");
            return;
        }
        uint32_t narrow = value & ((1u << (size * 8)) - 1);
        if (width_ == BusWidth::ApbReplicate) {
            word = size == 1 ? narrow * 0x0101'0101u : narrow | (narrow << 16);
            // The copies outside the addressed lanes land on whatever bits are
            // there; into reserved bits they go nowhere.
            const uint32_t addressed = ((1u << (size * 8)) - 1) << ((offset & 3u) * 8);
            // Byte 0x02 written at offset 1 of a register implementing 0x073F becomes 0x02020202,
            // and the mask 0xFF3F leaves 0x0202. Unimplemented bits in the addressed lane stay in
            // the word and are still reported below.
            word &= info->implemented | addressed;
        } else {
            unsigned shift = (offset & 3u) * 8;
            lanes = ((1u << (size * 8)) - 1) << shift;
            // Byte 0xAB at offset 2 gives lanes 0x00FF0000 and word 0x00AB0000.
            word = narrow << shift;
            // Lanes not written behave as "no change" for every access kind.
            if (info->access == Access::ReadWrite) word |= old & ~lanes;
            if (info->access == Access::Write0Clear) word |= ~lanes;
        }
    }

    switch (info->access) {
    case Access::ReadOnly:
        return;  // the bus ignores writes to read-only registers
    case Access::ReadWrite:
    case Access::WriteOnly:
        if ((word & ~info->implemented) != 0) {
            fault("write of " + hex32(word) + " to " + name_ + "." + info->name + " sets bits the model does not implement (" +
                  hex32(word & ~info->implemented) + ")");
            return;
        }
        // Read-only bits keep their old value in the store, but on_write still gets the word with
        // whatever was written to them.
        if (info->access == Access::ReadWrite) stored = (old & info->read_only) | (word & ~info->read_only);
        break;
    case Access::Write1Clear:
        stored = old & ~(word & lanes);
        break;
    case Access::Write0Clear:
        stored = old & word;
        break;
    }
    on_write(*info, old, word);
    update_interrupts();
}

}  // namespace sim
