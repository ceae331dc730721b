// The emulated chip as the rest of the virtual board sees it: load an image,
// feed its pins and analog inputs, run it for a span of simulated time, and
// watch its output pins, its register writes, its exceptions and its cycles.
//
// Time is virtual: picoseconds since reset, advanced only by the cycles the
// image executes (and by idle fast-forward to the next event).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chip_faults.h"

namespace sim {

using Picos = uint64_t;
inline constexpr Picos kPicosPerUs = 1'000'000;
inline constexpr Picos kPicosPerMs = 1'000'000'000;
inline constexpr Picos kPicosPerSecond = 1'000'000'000'000;

// A pin of the chip: port letter 'A'..'C' and number 0..15.
struct Pin {
    char port;
    int number;
    bool operator==(const Pin&) const = default;
};

// Receives every change of a pin's level: as the chip drives it (computed
// from the GPIO mode, the output latch and the alternate function), or as
// something outside drives it, or its pull resistor holds it.
class PinObserver {
public:
    virtual ~PinObserver() = default;
    virtual void pin_changed(Pin pin, bool level, Picos when) = 0;
    // Whether it wants to hear of `pin` at all. Asked once for every pin when
    // the observer is added; it then hears only of the pins it watches.
    virtual bool watches(Pin pin) const {
        (void)pin;
        return true;
    }
    // Several pins of one port changed at once: the pins in `changed` (only
    // watched ones) are now at their levels in `levels`. By default one
    // pin_changed each, lowest pin first; an observer may take them together.
    virtual void pins_changed(char port, uint16_t changed, uint16_t levels, Picos when) {
        for (uint16_t left = changed; left != 0; left &= static_cast<uint16_t>(left - 1)) {
            const int p = __builtin_ctz(left);
            pin_changed(Pin{port, p}, (levels >> p) & 1u, when);
        }
    }
    // A run of such changes, oldest first, that no other observer's changes
    // come between: `watched` by port (0 for A) are the pins it watches (the
    // changes may name others). By default one pins_changed each.
    struct PortChange {
        Picos when;
        uint16_t changed;  // the pins that changed
        uint16_t levels;   // the port's levels after the change
        uint8_t port;      // 0 for A
    };
    virtual void ports_changed(const PortChange* changes, size_t count, const uint16_t* watched) {
        for (size_t i = 0; i < count; ++i) {
            const PortChange& c = changes[i];
            const uint16_t mine = c.changed & watched[c.port];
            if (mine != 0) pins_changed(static_cast<char>('A' + c.port), mine, c.levels, c.when);
        }
    }
};

// A write to a peripheral register: its bus address, the value on the bus
// (for a byte or halfword store, the stored bits), the time of the access,
// and the exception the core was executing then (0 in Thread mode).
struct RegisterWrite {
    uint32_t address;
    uint32_t value;
    Picos when;
    int exception;
};

// Receives the writes of the registers it was added for, after the
// peripheral has taken each one.
class RegisterObserver {
public:
    virtual ~RegisterObserver() = default;
    virtual void register_written(const RegisterWrite& write) = 0;
};

// Supplies the voltage at an analog input at the moment the ADC samples it.
using AnalogInput = std::function<double(Picos when)>;

// Why a run stopped.
enum class StopReason {
    ReachedTime,   // the requested time was reached: normal
    Fault,         // a fault the board reports (message says which)
};

// The image stopped itself: it spins with interrupts masked, where nothing
// can wake it (an error handler). Not a fault: the chip runs on around the
// spinning core, and time goes on to the requested end.
struct ImageHalt {
    uint32_t address;  // the spinning loop
    Picos when;        // when the core first reached it
};

struct RunResult {
    RunResult() = default;
    RunResult(StopReason reason_, std::string message_, std::optional<ImageHalt> halted_ = std::nullopt)
        : reason(reason_), message(std::move(message_)), halted(halted_) {}

    StopReason reason = StopReason::ReachedTime;
    std::string message;  // for Fault: one line naming the address and the instruction
    std::optional<ImageHalt> halted;  // set from the run in which the image halted on
};

struct MachineStats {
    const char* core = "";          // the core that ran: "builtin" or "unicorn" (core_name)
    uint64_t cycles = 0;            // core cycles executed since reset
    uint64_t instructions = 0;
    uint32_t peak_stack_bytes = 0;  // _estack minus the lowest SP seen
    Picos idle_time = 0;            // time the core spent in the idle loop (or asleep in WFI)
    // Peripheral accesses whose instruction could not be told for sure (two
    // of its block matched), each timed at the earlier; 0 in every run seen.
    uint64_t unsure_accesses = 0;
};

// An exception entered or returned from.
struct ExceptionEvent {
    int exception;            // exception number (16 + IRQ n for interrupts)
    uint32_t return_address;  // entry: the interrupted PC (where the frame returns to);
                              // tail-chain: the same as the exception it chains from
    Picos when;               // virtual time of the event
    // Core cycle count at the event. Entry: when the handler's first
    // instruction starts (the entry or tail-chain overhead counted); return:
    // when the handler's last instruction has completed (the return overhead
    // not yet counted). So return.cycle - entry.cycle is the handler's own
    // time, preemptions by other handlers included.
    uint64_t cycle;
    bool tail_chained;        // entry without stacking (from a return)
};

class ExceptionObserver {
public:
    virtual ~ExceptionObserver() = default;
    virtual void exception_entered(const ExceptionEvent&) {}
    virtual void exception_returned(const ExceptionEvent&) {}
};

// Every cycle the core counts is reported exactly once through cycles_spent,
// so the sum over a run equals stats().cycles: each executed block with its
// final cost (wait states, taken branch and the single-cycle I/O port
// included), idle fast-forward (address of the idle loop, instructions 0),
// and exception entry/return/tail-chain overhead (entry and tail-chain: at
// the handler's first address, reported after exception_entered; return: at
// the address of the block that returned, reported before
// exception_returned).
class CostObserver {
public:
    virtual ~CostObserver() = default;
    virtual void cycles_spent(uint32_t address, uint32_t size, uint32_t instructions, uint64_t cycles) = 0;
};

class DebugTarget;

// The CPU core a machine runs on: our own interpreter (the default), or the
// Unicorn engine, kept as the reference the lockstep checker compares with.
enum class CoreKind { Builtin, Unicorn };
const char* core_name(CoreKind kind);
// The core Machine::load uses unless told otherwise (the command line sets it once).
CoreKind default_core();
void set_default_core(CoreKind kind);

class Machine {
public:
    // Loads an ELF image (the firmware's). On failure returns null and puts a
    // one-line reason into `error` (unreadable, not ELF, not 32-bit ARM, no
    // loadable segment in flash, ...).
    static std::unique_ptr<Machine> load(const std::string& elf_path, std::string& error);
    static std::unique_ptr<Machine> load(const std::string& elf_path, std::string& error, CoreKind core);
    virtual ~Machine() = default;

    // Analog source of ADC channel `channel` (0 = PA0, 4 = PA4). Unset: 0 V.
    virtual void set_analog_input(int channel, AnalogInput source) = 0;

    // Drives an input pin from outside at a given time (a button pulling its
    // line low, or releasing it to the board's pull-up). Undriven pins read
    // the level of their pull resistor (the chip's, else the board's).
    virtual void drive_input(Pin pin, bool level, Picos when) = 0;

    // An external pull-up on the board at `pin`: the level the line reads
    // while neither the chip nor anything outside drives it (default: none,
    // a floating line reads low).
    virtual void set_board_pull(Pin pin, bool up) {
        (void)pin;
        (void)up;
    }

    virtual void add_observer(PinObserver* observer) = 0;

    // Reports every write of the peripheral register at bus address
    // `address` (e.g. 0x4000'0038 for TIM2 CCR2), by the CPU or the DMA. Only
    // peripheral writes are looked at, so watching costs nothing per
    // instruction. A machine that models no registers reports none.
    virtual void add_register_observer(uint32_t address, RegisterObserver* observer) {
        (void)address;
        (void)observer;
    }

    // Reports every exception entry and return, and every cycle the core
    // counts (see the observers above). With no cost observer the core does
    // no per-block work for them.
    virtual void add_exception_observer(ExceptionObserver* observer) { (void)observer; }
    virtual void add_cost_observer(CostObserver* observer) { (void)observer; }

    // The stored value of the peripheral register at bus address `address`,
    // read as a debugger reads it: no side effects, no clock check. Nullopt
    // where no register is modelled.
    virtual std::optional<uint32_t> peek_register(uint32_t address) const {
        (void)address;
        return std::nullopt;
    }

    // Debug control of this machine's core (debug_target.h), or null.
    virtual DebugTarget* debug_target() { return nullptr; }

    // Runs until simulated time `until` or a fault.
    virtual RunResult run_until(Picos until) = 0;

    virtual Picos now() const = 0;
    virtual MachineStats stats() const = 0;

    // Reads the image's RAM (by symbol, from the ELF symbol table), for tests.
    virtual std::optional<uint32_t> symbol_address(const std::string& name) const = 0;
    virtual std::vector<uint8_t> read_memory(uint32_t address, uint32_t length) const = 0;
    // The function (ELF function symbol) whose code holds `address`, if any.
    virtual std::optional<std::string> function_at(uint32_t address) const {
        (void)address;
        return std::nullopt;
    }

    // The flash erased as a mass erase leaves it, and the chip reset on it:
    // the core locks up (it runs nothing) until a debugger programs an image
    // and resets the chip. The image's symbols stay known.
    virtual void erase_flash() {}

    // Set-up steps of the chip made never to complete (see chip_faults.h).
    // Takes effect from the next step the image starts; set it before running.
    virtual void set_chip_faults(const ChipFaults& faults) { (void)faults; }
};

}  // namespace sim
