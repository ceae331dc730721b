// The STM32G031 without its CPU: memories, peripheral models on their bus
// windows, the exception state, the clock tree and the one event queue. The
// CPU (cortex_m0.cpp) runs code against it; the register tests drive it
// directly through bus reads and writes, as the CPU would.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chip_faults.h"
#include "connections.h"
#include "debug_target.h"
#include "event_queue.h"
#include "exceptions.h"
#include "machine.h"

namespace sim {

class Peripheral;
class Rcc;
class Pwr;
class FlashInterface;
class Gpio;
class Exti;
class Adc;
class Dma;
class Dmamux;
class Tim2;
class SysTick;
class Nvic;
class Scb;
class Syscfg;
class CoreDebug;
class Fpb;
class Dwt;
class Dbgmcu;

inline constexpr uint32_t kFlashBase = 0x0800'0000u;
inline constexpr uint32_t kFlashSize = 64 * 1024;
inline constexpr uint32_t kRamBase = 0x2000'0000u;
inline constexpr uint32_t kRamSize = 8 * 1024;
// The system memory's information block: OTP (erased) and the engineering
// bytes (the flash size in KiB as a halfword at 0x1FFF'75E0, the unique ID).
inline constexpr uint32_t kInfoBase = 0x1FFF'7000u;
inline constexpr uint32_t kInfoSize = 0x800;
inline constexpr uint32_t kFlashSizeWord = 0x1FFF'75E0u;

// Frequencies the RCC settings give, in Hz.
struct ClockTree {
    uint64_t sysclk = 16'000'000;
    uint64_t hclk = 16'000'000;
    uint64_t pclk = 16'000'000;
    uint64_t timpclk = 16'000'000;
    uint64_t pllp = 0;  // 0 while the output is off
    uint64_t pllq = 0;
};

// Length of one period of a clock, rounded to the picosecond. 64, 32, 16 and
// 8 MHz (every frequency this board uses) divide exactly.
inline Picos period_of(uint64_t hz) { return hz == 0 ? kNever : (kPicosPerSecond + hz / 2) / hz; }

class Chip {
public:
    Chip();
    ~Chip();
    Chip(const Chip&) = delete;
    Chip& operator=(const Chip&) = delete;

    // --- memories (the CPU maps these buffers directly)
    std::array<uint8_t, kFlashSize>& flash() { return flash_; }
    std::array<uint8_t, kRamSize>& ram() { return ram_; }
    const std::array<uint8_t, kRamSize>& ram() const { return ram_; }

    // Hears every write to RAM through bus_write (the DMA's, and tests'):
    // the offset in RAM and the size. The CPU's own stores do not come here.
    std::function<void(uint32_t offset, unsigned size)> on_ram_write;

    // --- the bus as the CPU and the DMA see it (memories and peripherals).
    // Returns false for an address nothing answers at. A store to flash goes
    // to the flash interface (programmed while FLASH_CR.PG is set).
    bool bus_read(uint32_t address, unsigned size, uint32_t& value);
    bool bus_write(uint32_t address, unsigned size, uint32_t value);

    // --- the debugger's access to the bus, the one path of both cores'
    // DebugTarget memory calls (and of a probe's access port). One access
    // of `size` bytes (1, 2 or 4, aligned): RAM, flash, the information
    // block, and the peripherals' registers with the effects of a bus access
    // (a counter reads its value now, a read that clears a flag clears it).
    // It never stops the run: what would be a fault of a CPU access is a
    // refusal here, and the access is not made where the model can tell
    // before it acts (Unmapped for a read, ReadOnly or Unmapped for a write).
    MemoryResult debug_read(uint32_t address, unsigned size, uint32_t& value);
    MemoryResult debug_write(uint32_t address, unsigned size, uint32_t value);
    // A range, as a debugger's memory request: memories byte by byte, the
    // peripherals' registers by word where the range allows (a read of part
    // of a register reads the word once).
    MemoryResult debug_read(uint32_t address, uint8_t* out, uint32_t length);
    MemoryResult debug_write(uint32_t address, const uint8_t* data, uint32_t length);
    // Whether the access being made is a debugger's (a model that tells the
    // two apart asks: the CPU cannot set DHCSR.C_DEBUGEN).
    bool debugger_access() const { return debug_depth_ > 0; }

    // --- flash bytes change only at the end of a flash operation (or at an
    // erase_now): every listener hears of the range, so that a core drops
    // code it decoded from it.
    void on_flash_change(std::function<void(uint32_t address, uint32_t length)> listener) {
        flash_listeners_.push_back(std::move(listener));
    }
    void flash_changed(uint32_t address, uint32_t length) {
        for (auto& listener : flash_listeners_) listener(address, length);
    }

    // --- a system reset asked for (AIRCR.SYSRESETREQ, FLASH_CR.OBL_LAUNCH):
    // the core carries it out at the next instruction boundary (reset() and
    // its own registers), at once when a debugger's write asked.
    void request_system_reset() { reset_requested_ = true; }
    bool system_reset_requested() const { return reset_requested_; }

    // --- what a core's DebugTarget answers for the probe: its state as
    // DHCSR and FLASH_SR show it, and the chip's time run on to `until` (or
    // the end of the flash operations in progress) with the core halted.
    DebugTarget::ProbeState probe_state() const;
    void run_halted(Picos until);
    // Convenience for tests: word access that must succeed.
    uint32_t read32(uint32_t address);
    void write32(uint32_t address, uint32_t value);

    Peripheral* peripheral_at(uint32_t address);
    const Peripheral* peripheral_at(uint32_t address) const { return const_cast<Chip*>(this)->peripheral_at(address); }
    // The stored value of the register at `address`, as a debugger reads
    // it: no side effects, no clock check. Nullopt where none is modelled.
    std::optional<uint32_t> peek_register(uint32_t address) const;
    // RAM and flash as tests read them: the bytes from `address` up to the
    // first one outside both (or `length`).
    std::vector<uint8_t> copy_memory(uint32_t address, uint32_t length) const;
    // Every peripheral model, in the order of the chip's table (chip.cpp).
    const std::vector<Peripheral*>& peripherals() const { return peripherals_; }

    // --- time: the one clock of the chip and its CPU. It only moves
    // forward, through advance_to, which runs every event due on the way,
    // each at its own time.
    Picos now() const { return now_; }
    void advance_to(Picos t) {
        if (events_.next_time() <= t) run_events(t);
        if (t > now_) now_ = t;
    }
    void run_due() { advance_to(now_); }
    EventQueue& events() { return events_; }

    // --- clocks
    const ClockTree& clocks() const { return clocks_; }
    void set_clocks(const ClockTree& tree);
    void on_clock_change(std::function<void()> listener) { clock_listeners_.push_back(std::move(listener)); }

    // --- exceptions
    ExceptionState& exceptions() { return exceptions_; }

    // --- the system reset: every peripheral but the debug registers, and
    // the exception state, to their reset values, the fault record cleared;
    // memories and time stay.
    void reset();

    // --- faults: the first one stops the run
    void fault(const std::string& message);
    bool faulted() const { return !fault_.empty(); }
    const std::string& fault_message() const { return fault_; }
    // Supplies " by the instruction at 0x..." for faults raised while the CPU
    // accesses a peripheral (set by the CPU, which also sets the flag).
    std::function<std::string(uint32_t address)> describe_access;
    uint32_t current_access_address = 0;
    bool in_cpu_access = false;

    // --- pins and analog inputs
    void add_observer(PinObserver* observer);
    void notify_pin(Pin pin, bool level, Picos when);
    // The pins in `changed` of port `port` (0 for A) went to their levels in
    // `levels`: each observer hears of those it watches.
    void notify_pins(unsigned port, uint16_t changed, uint16_t levels, Picos when) {
        for (const PortWatcher& w : port_watchers_[port]) {
            const uint16_t watched = changed & w.pins;
            if (watched != 0) w.observer->pins_changed(static_cast<char>('A' + port), watched, levels, when);
        }
    }
    void drive_input(Pin pin, bool level, Picos when);  // schedules the change at `when`
    void set_board_pull(Pin pin, bool up);             // an external pull-up, from now on
    void set_analog_input(int channel, AnalogInput source);
    double analog_volts(int channel, Picos when) const;

    // --- port writes recorded by a CPU's fast path: a port's new output
    // latch and when it was written. They reach the GPIO model (and through
    // it the pin observers) in order, before anything that depends on pin
    // levels: each event runs after the writes before it, and the CPU drains
    // them before a peripheral access and at the end of a run.
    struct PortWrite {
        Picos when;
        uint16_t latch;
        uint8_t port;  // 0 for GPIOA
    };
    static constexpr size_t kPortWriteCapacity = 4096;
    // False when the record is full: the write must then take the slow path.
    bool record_port_write(unsigned port, uint16_t latch, Picos when) {
        if (port_writes_end_ == kPortWriteCapacity) return false;
        port_writes_[port_writes_end_++] = {when, latch, static_cast<uint8_t>(port)};
        return true;
    }
    // Hands the writes made up to `until` to the GPIO models.
    void drain_pins(Picos until = kNever) {
        if (port_writes_begin_ != port_writes_end_ && port_writes_[port_writes_begin_].when <= until) drain_port_writes(until);
    }
    // Whether a register observer watches any address in [low, high].
    bool watched(uint32_t low, uint32_t high) const {
        for (const auto& [address, observer] : register_observers_)
            if (address >= low && address <= high) return true;
        return false;
    }

    // --- register writes (see Machine::add_register_observer)
    void add_register_observer(uint32_t address, RegisterObserver* observer) {
        const bool first = register_observers_.empty();
        register_observers_.push_back({address, observer});
        const uint32_t low = first ? address : std::min(address, watched_low_);
        const uint32_t high = first ? address : std::max(address, watched_low_ + watched_span_);
        watched_low_ = low;
        watched_span_ = high - low;
    }
    // Called after a peripheral took a write.
    void notify_register_write(uint32_t address, uint32_t value) {
        // One compare keeps the writes of registers nobody watches (most of them) off the list.
        if (address - watched_low_ <= watched_span_) report_register_write(address, value);
    }

    // --- connections between the models
    AlternateFunctions& alternate_functions() { return alternate_functions_; }
    // The output behind alternate-function route `handle` changed level.
    void alternate_output_changed(int handle, Picos when);

    // --- set-up steps made never to complete (all off: the healthy chip)
    const ChipFaults& faults() const { return faults_; }
    void set_faults(const ChipFaults& faults) { faults_ = faults; }

    // --- models
    Rcc& rcc() { return *rcc_; }
    Pwr& pwr() { return *pwr_; }
    FlashInterface& flash_interface() { return *flash_if_; }
    Gpio& gpio(char port) {  // 'A'..'C' (an unknown port is C)
        const unsigned index = static_cast<unsigned>(port - 'A');
        return *gpio_[index < gpio_.size() ? index : gpio_.size() - 1];
    }
    Exti& exti() { return *exti_; }
    Adc& adc() { return *adc_; }
    Dma& dma() { return *dma_; }
    Dmamux& dmamux() { return *dmamux_; }
    Tim2& tim2() { return *tim2_; }
    SysTick& systick() { return *systick_; }
    Nvic& nvic() { return *nvic_; }
    Scb& scb() { return *scb_; }
    CoreDebug& core_debug() { return *core_debug_; }
    const CoreDebug& core_debug() const { return *core_debug_; }
    Fpb& fpb() { return *fpb_; }
    Dwt& dwt() { return *dwt_; }

private:
    std::array<uint8_t, kFlashSize> flash_{};
    std::array<uint8_t, kRamSize> ram_{};
    std::array<uint8_t, kInfoSize> info_{};
    Picos now_ = 0;
    int debug_depth_ = 0;         // a debugger's access in progress
    std::string debug_refusal_;   // what would have been its fault
    template <typename Access>
    MemoryResult as_debugger(Access&& access);
    std::vector<std::function<void(uint32_t, uint32_t)>> flash_listeners_;
    bool reset_requested_ = false;
    EventQueue events_;
    ClockTree clocks_;
    std::vector<std::function<void()>> clock_listeners_;
    ExceptionState exceptions_;
    std::string fault_;
    // By port: the observers that watch any of its pins, in the order they were added.
    struct PortWatcher {
        PinObserver* observer;
        uint16_t pins;  // the pins of the port it watches
    };
    std::array<std::vector<PortWatcher>, 3> port_watchers_;
    // Every observer with the pins it watches, by port.
    struct Watcher {
        PinObserver* observer;
        std::array<uint16_t, 3> pins;
    };
    std::vector<Watcher> watchers_;
    // The changes of a drain that some observer watches, handed to each
    // observer together, and the pins they changed by port (an observer none
    // of whose pins changed is not called).
    std::array<PinObserver::PortChange, kPortWriteCapacity> drained_{};
    size_t drained_count_ = 0;
    std::array<uint16_t, 3> drained_pins_{};
    std::array<uint16_t, 3> watched_pins_{};  // by any observer
    void hand_out_drained();
    std::vector<std::pair<uint32_t, RegisterObserver*>> register_observers_;
    uint32_t watched_low_ = 0xFFFF'FFFFu, watched_span_ = 0;  // the watched addresses lie in [low, low + span]
    void report_register_write(uint32_t address, uint32_t value);
    void run_events(Picos t);
    void drain_port_writes(Picos until);
    std::array<PortWrite, kPortWriteCapacity> port_writes_{};
    size_t port_writes_begin_ = 0, port_writes_end_ = 0;
    std::array<AnalogInput, 19> analog_{};
    AlternateFunctions alternate_functions_;
    ChipFaults faults_;

    // The models: owned in the table's order, with typed views for the
    // accessors above (set once, in the constructor's table).
    template <typename Model, typename... Args>
    Model* add(Args&&... args);
    std::vector<std::unique_ptr<Peripheral>> owned_;
    std::vector<Peripheral*> peripherals_;
    Rcc* rcc_ = nullptr;
    Pwr* pwr_ = nullptr;
    FlashInterface* flash_if_ = nullptr;
    std::array<Gpio*, 3> gpio_{};
    Exti* exti_ = nullptr;
    Adc* adc_ = nullptr;
    Dma* dma_ = nullptr;
    Dmamux* dmamux_ = nullptr;
    Tim2* tim2_ = nullptr;
    SysTick* systick_ = nullptr;
    Nvic* nvic_ = nullptr;
    Scb* scb_ = nullptr;
    CoreDebug* core_debug_ = nullptr;
    Fpb* fpb_ = nullptr;
    Dwt* dwt_ = nullptr;
};

}  // namespace sim
