// Loads and stores beyond aligned RAM: flash and its boot alias, the
// peripherals (each access at its own cycle, after the events due by then
// and the port writes before it), the single-cycle port's fast path, and
// the faults of accesses nothing answers or the bus refuses.
#include <cstring>

#include "debug_registers.h"
#include "exti.h"
#include "gpio.h"
#include "m0_core.h"
#include "power_flash.h"
#include "rcc.h"
#include "register_block.h"

namespace sim {

namespace {
bool peripheral_space(uint32_t a) { return (a >= 0x4000'0000u && a < 0x6000'0000u) || a >= 0xE000'0000u; }
std::string bits(unsigned size) { return std::to_string(size * 8) + "-bit"; }
}  // namespace

bool M0Core::unaligned(uint32_t address, unsigned size, bool write) {
    return fault("unaligned " + bits(size) + (write ? " write to " : " read of ") + hex32(address) +
                 " (a HardFault on the chip)" + describe_access(address));
}

bool M0Core::load(uint32_t address, unsigned size, uint32_t& value, uint64_t at) {
    if (address & (size - 1)) return unaligned(address, size, false);
    value = 0;
    if (address - kRamBase < kRamSize) {
        std::memcpy(&value, ram_ + (address - kRamBase), size);
        return true;
    }
    if (address - kFlashBase < kFlashSize) {
        std::memcpy(&value, flash_ + (address - kFlashBase), size);
        return true;
    }
    if (address < kFlashSize) {  // the boot alias
        std::memcpy(&value, flash_ + address, size);
        return true;
    }
    if (address - kInfoBase < kInfoSize) {  // OTP, the engineering bytes
        chip_->bus_read(address, size, value);
        return true;
    }
    if (peripheral_space(address)) return peripheral_read(address, size, value, at);
    return fault(bits(size) + " read of unmapped address " + hex32(address) + describe_access(address));
}

bool M0Core::store(uint32_t address, unsigned size, uint32_t value, uint64_t at) {
    if (address & (size - 1)) return unaligned(address, size, true);
    if (address - kRamBase < kRamSize) {
        std::memcpy(ram_ + (address - kRamBase), &value, size);
        if (ram_lines_[(address - kRamBase) >> 5]) drop_ram_code(address - kRamBase, size);
        return true;
    }
    if (address - kFlashBase < kFlashSize || address < kFlashSize) {
        // To the flash interface, at the access's own time (it programs with PG).
        chip_->advance_to(time_at(at));
        chip_->current_access_address = address;
        chip_->in_cpu_access = true;
        chip_->bus_write(address, size, value);
        chip_->in_cpu_access = false;
        update_stop();
        return !chip_->faulted();
    }
    if (peripheral_space(address)) return peripheral_write(address, size, value, at);
    return fault(bits(size) + " write of " + hex32(value) + " to unmapped address " + hex32(address) + describe_access(address));
}

Peripheral* M0Core::peripheral_at(uint32_t address) {
    if (address - 0x4000'0000u < 0x10'0000u) {
        if (Peripheral* p = window_[(address - 0x4000'0000u) >> 10]) return p->contains(address) ? p : nullptr;
    }
    return chip_->peripheral_at(address);
}

Peripheral* M0Core::begin_peripheral_access(uint32_t address, uint64_t at) {
    access_cycle_ = at;
    chip_->advance_to(time_at(at));
    chip_->drain_pins(time_at(at));
    Peripheral* p = peripheral_at(address);
    chip_->current_access_address = address;
    chip_->in_cpu_access = true;
    return p;
}

bool M0Core::peripheral_read(uint32_t address, unsigned size, uint32_t& value, uint64_t at) {
    // The events due by the access run first, and the port writes before it
    // reach the pins.
    Peripheral* p = begin_peripheral_access(address, at);
    if (p == nullptr) chip_->fault(bits(size) + " read of " + hex32(address) + ", where nothing is modelled");
    else value = p->read(address - p->base(), size);
    chip_->in_cpu_access = false;
    access_cycle_.reset();
    update_stop();
    return !chip_->faulted();
}

bool M0Core::peripheral_write(uint32_t address, unsigned size, uint32_t value, uint64_t at) {
    Peripheral* p = begin_peripheral_access(address, at);
    if (p == nullptr)
        chip_->fault(bits(size) + " write of " + hex32(value) + " to " + hex32(address) + ", where nothing is modelled");
    else p->write(address - p->base(), size, value);
    chip_->in_cpu_access = false;
    if (p == static_cast<Peripheral*>(&chip_->flash_interface())) {
        configure_fetch();
        check_exceptions_ = true;  // out of the loop after this instruction: its form may change (prefetch)
    }
    if (p != nullptr) chip_->notify_register_write(address, value);
    access_cycle_.reset();
    ports_changed();  // a clock gate, a pin's mode or an EXTI line may have changed
    if (chip_->system_reset_requested()) check_exceptions_ = true;  // out of the loop: the run loop resets
    update_stop();
    return !chip_->faulted();
}

// ------------------------------------------------------------------ the single-cycle port

void M0Core::refresh_port_fast() {
    // A port's stores take the fast path while its clock is on, no register
    // observer watches it, and then only for pins no EXTI edge can come from.
    port_dirty_ = false;
    for (unsigned port = 0; port < port_fast_.size(); ++port) {
        const char name = static_cast<char>('A' + port);
        Gpio& g = chip_->gpio(name);
        const uint32_t base = Gpio::base_of(name);
        port_fast_[port].ok = g.clocked() && !chip_->watched(base, base + 0x3FF);
        port_fast_[port].latch = &g.latch_word();
        port_fast_[port].armed = chip_->exti().armed_pins(name);
    }
}

// ------------------------------------------------------------------ the checked form's accesses

void M0Core::checked_access(uint32_t address, unsigned size, uint32_t value, bool write) {
    if (tracer_ != nullptr) tracer_->access({address, value, static_cast<uint8_t>(size), write});
    for (const Watch& w : watches_) {
        const bool kind = w.kind == WatchKind::Access || (w.kind == WatchKind::Write) == write;
        const bool overlaps = address < w.address + w.length && address + size > w.address;
        // The DWT's comparators halt only while a debugger is attached.
        if (!kind || !overlaps || halt_ || (w.dwt && !chip_->core_debug().debugger_attached())) continue;
        halt_ = DebugHalt{HaltReason::Watchpoint, std::max(address, w.address), {}};
        if (w.dwt) chip_->dwt().matched(halt_->address);
    }
}

std::string M0Core::describe_access(uint32_t) const {
    if (!access_pc_) return {};
    return " by the instruction at " + hex32(*access_pc_);
}

}  // namespace sim
