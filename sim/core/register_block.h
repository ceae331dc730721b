// The one shape of every peripheral model: a table of registers (offset,
// name, reset value, access kind, the bits the model implements), generic bus
// handling of access widths and flag-clearing styles, and per-model hooks for
// the registers that do something.
//
// Loud on the unknown: an access to an offset not in the table, a write that
// sets a bit the model does not implement, or an access width the bus does
// not allow is reported to the chip as a fault (the run stops with the
// address and the instruction).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "connections.h"
#include "machine.h"

namespace sim {

// "0x" and eight hex digits, as fault messages show addresses and values.
std::string hex32(uint32_t v);

class Chip;

enum class Access : uint8_t {
    ReadOnly,
    ReadWrite,
    WriteOnly,    // an action register: reads 0, the written value goes to on_write
    Write1Clear,  // writing 1 clears the bit, 0 leaves it
    Write0Clear,  // writing 0 clears the bit, 1 leaves it
};

struct RegisterInfo {
    uint32_t offset;
    const char* name;
    uint32_t reset;
    Access access;
    uint32_t implemented = 0xFFFF'FFFFu;  // a write of 1 outside these bits is reported
    uint32_t read_only = 0;              // bits of a read-write register software cannot change
};

// How the bus treats 8- and 16-bit accesses.
enum class BusWidth : uint8_t {
    Any,           // byte lanes: a narrow write changes only its lanes (IOPORT, AHB)
    ApbReplicate,  // a narrow write becomes a word write with the data replicated
    WordOnly,      // narrow accesses are reported
};

class Peripheral {
public:
    // `gate`: the RCC enable bit without which the registers do not answer
    // (none: always clocked).
    Peripheral(Chip& chip, std::string name, uint32_t base, uint32_t size, BusWidth width,
               std::vector<RegisterInfo> registers, std::optional<ClockGate> gate = std::nullopt);
    virtual ~Peripheral() = default;
    Peripheral(const Peripheral&) = delete;
    Peripheral& operator=(const Peripheral&) = delete;

    const std::string& name() const { return name_; }
    uint32_t base() const { return base_; }
    uint32_t size() const { return size_; }
    bool contains(uint32_t address) const { return address - base_ < size_; }

    // Bus access at `offset` within the window, `size` 1, 2 or 4 bytes.
    uint32_t read(uint32_t offset, unsigned size);
    void write(uint32_t offset, unsigned size, uint32_t value);

    // Every register back to its reset value, then the model's own state.
    void reset();
    // Whether a system reset leaves the model as it is (the debug registers:
    // only a power-on reset clears them).
    virtual bool kept_by_system_reset() const { return false; }

    // Stored value of the register at `offset` (which must be in the table),
    // for tests and for other models.
    uint32_t peek(uint32_t offset) const { return values_[static_cast<size_t>(slot_[offset / 4])]; }
    // Whether the table has a register at `offset` (any byte of it).
    bool has_register(uint32_t offset) const { return find(offset & ~3u) != nullptr; }

    // Whether the peripheral's clock is on (its registers are reachable).
    bool clocked() const;
    const std::optional<ClockGate>& clock_gate() const { return gate_; }
    // The register table, for tests that check it against other sources.
    const std::vector<RegisterInfo>& registers() const { return infos_; }

protected:
    // The stored value of a register in the table.
    uint32_t& reg(uint32_t offset);

    // Value a read returns (default: the stored value).
    virtual uint32_t on_read(const RegisterInfo& info, uint32_t stored) {
        (void)info;
        return stored;
    }
    // Called after the generic rule has stored the write. `written` is the
    // word as the bus delivered it (narrow writes already widened).
    virtual void on_write(const RegisterInfo& info, uint32_t old_value, uint32_t written) {
        (void)info;
        (void)old_value;
        (void)written;
    }
    virtual void on_reset() {}
    // Sets the model's interrupt line(s) to the OR of every flag AND enable pair.
    virtual void update_interrupts() {}
    void fault(const std::string& what);
    std::string register_name(uint32_t offset) const;
    // Adds `bits` to the implemented bits of the register at `offset`.
    void implement(uint32_t offset, uint32_t bits);

    Chip& chip_;

private:
    const RegisterInfo* find(uint32_t offset) const;

    std::string name_;
    uint32_t base_;
    uint32_t size_;
    BusWidth width_;
    std::optional<ClockGate> gate_;
    std::vector<RegisterInfo> infos_;
    std::vector<uint32_t> values_;
    std::vector<int16_t> slot_;  // per word offset: index into infos_, or -1
};

}  // namespace sim
