// The emulated chip as the rest of the virtual board sees it: load an image,
// feed its pins and analog inputs, run it for a span of simulated time, and
// watch its output pins and the statistics of its interrupt handlers.
//
// Time is virtual: picoseconds since reset, advanced only by the cycles the
// image executes (and by idle fast-forward to the next event).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

struct RunResult {
    StopReason reason = StopReason::ReachedTime;
    std::string message;  // for Fault: one line naming the address and the instruction
};

// Cycle counts of one kind of handler activation, entry to return.
struct HandlerStats {
    std::vector<uint64_t> cycles;  // one entry per activation, in order
};

struct MachineStats {
    uint64_t cycles = 0;            // core cycles executed since reset
    uint64_t instructions = 0;
    // Capture cycles (the DMA channel 1 handler entered for a complete
    // block; its half-transfer entries do nothing and are left out), split
    // by the view the firmware was in at handler entry: "sweep", "roll",
    // "spectrum".
    std::vector<std::pair<std::string, HandlerStats>> capture_cycles_by_view;
    uint64_t generator_steps = 0;   // writes of TIM2 CCR2 from the timer handler
    Picos longest_generator_gap = 0;  // longest time between two generator steps
    uint32_t peak_stack_bytes = 0;  // _estack minus the lowest SP seen
    Picos idle_time = 0;            // time the core spent in the idle loop (or asleep in WFI)
};

class Machine {
public:
    // Loads an ELF image (the firmware's). On failure returns null and puts a
    // one-line reason into `error` (unreadable, not ELF, not 32-bit ARM, no
    // loadable segment in flash, ...).
    static std::unique_ptr<Machine> load(const std::string& elf_path, std::string& error);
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

    // Runs until simulated time `until` or a fault.
    virtual RunResult run_until(Picos until) = 0;

    virtual Picos now() const = 0;
    virtual MachineStats stats() const = 0;

    // Reads the image's RAM (by symbol, from the ELF symbol table), for tests.
    virtual std::optional<uint32_t> symbol_address(const std::string& name) const = 0;
    virtual std::vector<uint8_t> read_memory(uint32_t address, uint32_t length) const = 0;
};

}  // namespace sim
