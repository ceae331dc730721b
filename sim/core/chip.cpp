/*
 * Assembles the chip from its peripheral models and connects them with memory, time, pins and the
 * debugger. Accesses by address go through bus_read and bus_write, which try the memories first
 * and then the peripheral whose range holds the address. run_events moves the clock from event to
 * event, handing out queued port writes before each one so that observers hear of pin changes in
 * time order. Trouble anywhere ends in fault, which keeps the first message, or turns it into a
 * refusal while a debugger access is under way.
 */
#include "chip.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "adc.h"
#include "debug_registers.h"
#include "dma.h"
#include "exti.h"
#include "gpio.h"
#include "power_flash.h"
#include "register_block.h"
#include "rcc.h"
#include "system_control.h"
#include "tim2.h"

namespace sim {

// owned_ keeps the model alive, while peripherals_ holds the plain pointers used for address
// lookup and reset. A model with a clock gate is announced to the RCC, so rcc_ must already be set
// by then; the RCC itself is added while rcc_ is still unset and so must have no gate.
template <typename Model, typename... Args>
Model* Chip::add(Args&&... args) {
    auto model = std::make_unique<Model>(*this, std::forward<Args>(args)...);
    Model* view = model.get();
    if (view->clock_gate()) rcc_->gate_added(*view->clock_gate());
    peripherals_.push_back(view);
    owned_.push_back(std::move(model));
    return view;
}

// The chip's peripherals, each with the RCC enable bit that clocks it. The
// RCC comes first: every other model's registers ask it whether they are clocked.
Chip::Chip() {
    flash_.fill(0xFF);  // erased flash
    info_.fill(0xFF);   // OTP erased; engineering bytes this board does not read
    const uint16_t flash_kib = kFlashSize / 1024;
    std::memcpy(&info_[kFlashSizeWord - kInfoBase], &flash_kib, 2);
    // The unique ID: wafer X and Y, wafer number, lot (any fixed value will do).
    const uint8_t uid[12] = {0x2A, 0x00, 0x3C, 0x00, 0x07, 0x47, 0x30, 0x33, 0x31, 0x50, 0x41, 0x42};
    std::memcpy(&info_[0x590], uid, sizeof uid);
    rcc_ = add<Rcc>();
    pwr_ = add<Pwr>(ClockGate{Rcc::APBENR1, 28});
    flash_if_ = add<FlashInterface>(ClockGate{Rcc::AHBENR, 8});
    add<Syscfg>(ClockGate{Rcc::APBENR2, 0});
    // The port number serves both as the letter, 0 for A, and as the enable bit in IOPENR.
    for (unsigned port = 0; port < gpio_.size(); ++port)
        gpio_[port] = add<Gpio>(static_cast<char>('A' + port), ClockGate{Rcc::IOPENR, port});
    exti_ = add<Exti>();
    adc_ = add<Adc>(ClockGate{Rcc::APBENR2, 20});
    dma_ = add<Dma>(ClockGate{Rcc::AHBENR, 0});
    // The multiplexer is given a reference to the DMA, so the DMA has to be added first.
    dmamux_ = add<Dmamux>(ClockGate{Rcc::AHBENR, 0}, *dma_);  // one enable for both
    tim2_ = add<Tim2>(ClockGate{Rcc::APBENR1, 0});
    systick_ = add<SysTick>();
    nvic_ = add<Nvic>();
    scb_ = add<Scb>();
    core_debug_ = add<CoreDebug>();
    fpb_ = add<Fpb>();
    dwt_ = add<Dwt>();
    add<Dbgmcu>();
}

Chip::~Chip() = default;

void Chip::alternate_output_changed(int handle, Picos when) {
    const Pin pin = alternate_functions_.pin_of(handle);
    gpio(pin.port).alternate_changed(when);
}

// Returns null when no model claims the address. The first match wins, so the ranges must not
// overlap.
Peripheral* Chip::peripheral_at(uint32_t address) {
    for (Peripheral* p : peripherals_)
        if (p->contains(address)) return p;
    return nullptr;
}

// Uses the model's const peek instead of read, so looking at a register does not run read effects
// such as the ADC clearing EOC. The offset is rounded down to its word: any byte address in a
// register gives the whole register.
std::optional<uint32_t> Chip::peek_register(uint32_t address) const {
    const Peripheral* p = peripheral_at(address);
    if (p == nullptr || !p->has_register(address - p->base())) return std::nullopt;
    return p->peek((address - p->base()) & ~3u);
}

// Stops at the first address outside RAM and flash, so the result can be shorter than asked for
// and callers must check its size. The boot alias at 0 is not followed here.
std::vector<uint8_t> Chip::copy_memory(uint32_t address, uint32_t length) const {
    std::vector<uint8_t> out;
    out.reserve(length);
    for (uint32_t i = 0; i < length; ++i) {
        const uint32_t a = address + i;
        if (a >= kRamBase && a - kRamBase < kRamSize) out.push_back(ram_[a - kRamBase]);
        else if (a >= kFlashBase && a - kFlashBase < kFlashSize) out.push_back(flash_[a - kFlashBase]);
        else break;
    }
    return out;
}

// Returns false when nothing answers and leaves it to the caller whether that is a fault. An
// access that starts in a memory but runs past its end does not count as that memory. Narrow reads
// from memory come back zero-extended, since value is cleared before the copy.
bool Chip::bus_read(uint32_t address, unsigned size, uint32_t& value) {
    // Recorded before anything can fail, because fault passes this address to describe_access.
    current_access_address = address;
    if (address >= kRamBase && address - kRamBase + size <= kRamSize) {
        value = 0;
        std::memcpy(&value, &ram_[address - kRamBase], size);
        return true;
    }
    uint32_t flash_offset = address >= kFlashBase ? address - kFlashBase : address;  // boot alias at 0
    if ((address >= kFlashBase || address < kFlashSize) && flash_offset + size <= kFlashSize) {
        value = 0;
        std::memcpy(&value, &flash_[flash_offset], size);
        return true;
    }
    if (address >= kInfoBase && address - kInfoBase + size <= kInfoSize) {
        value = 0;
        std::memcpy(&value, &info_[address - kInfoBase], size);
        return true;
    }
    if (Peripheral* p = peripheral_at(address)) {
        value = p->read(address - p->base(), size);
        return true;
    }
    return false;
}

namespace {
bool in_flash(uint32_t address, unsigned size) {
    const uint32_t offset = address >= kFlashBase ? address - kFlashBase : address;  // boot alias at 0
    return (address >= kFlashBase || address < kFlashSize) && offset + size <= kFlashSize;
}
// Relies on unsigned wrap-around: an address below a base becomes a huge offset and fails the size
// test.
bool in_memory(uint32_t address) {
    return address - kRamBase < kRamSize || in_flash(address, 1) || address - kInfoBase < kInfoSize;
}
}  // namespace

bool Chip::bus_write(uint32_t address, unsigned size, uint32_t value) {
    current_access_address = address;
    if (address >= kRamBase && address - kRamBase + size <= kRamSize) {
        std::memcpy(&ram_[address - kRamBase], &value, size);
        if (on_ram_write) on_ram_write(address - kRamBase, size);
        return true;
    }
    // Flash is not written directly; the flash interface decides what the store does, and it may
    // raise a fault. The boot alias takes the same path.
    if (in_flash(address, size)) {
        flash_if_->store(address, size, value);
        return true;
    }
    if (Peripheral* p = peripheral_at(address)) {
        p->write(address - p->base(), size, value);
        // Observers are told after the model has taken the write, with the value as written, not
        // as stored.
        notify_register_write(address, value);
        return true;
    }
    return false;
}

// Clears the old refusal first, so debug_refusal_ afterwards speaks of this access alone.
// in_cpu_access is switched off for the duration and then put back as it was.
template <typename Access>
MemoryResult Chip::as_debugger(Access&& access) {
    // A fault of the models during the access becomes its refusal.
    ++debug_depth_;
    debug_refusal_.clear();
    const bool cpu = std::exchange(in_cpu_access, false);
    const MemoryResult result = access();
    in_cpu_access = cpu;
    --debug_depth_;
    return result;
}

MemoryResult Chip::debug_read(uint32_t address, unsigned size, uint32_t& value) {
    value = 0;
    if ((size != 1 && size != 2 && size != 4) || address % size != 0) return MemoryResult::Unmapped;
    return as_debugger([&] {
        const bool answered = bus_read(address, size, value);
        // An access can be answered and still be refused: a model that calls fault during it
        // leaves a message in debug_refusal_. The value is then zeroed, so no partial result gets
        // out.
        if (answered && debug_refusal_.empty()) return MemoryResult::Ok;
        value = 0;
        return MemoryResult::Unmapped;
    });
}

MemoryResult Chip::debug_write(uint32_t address, unsigned size, uint32_t value) {
    if ((size != 1 && size != 2 && size != 4) || address % size != 0) return MemoryResult::Unmapped;
    if (address - kInfoBase < kInfoSize) return MemoryResult::ReadOnly;
    return as_debugger([&] {
        const bool answered = bus_write(address, size, value);
        if (answered && debug_refusal_.empty()) return MemoryResult::Ok;
        // A refused store to flash is reported as read-only; a refused register write looks the
        // same as an address where nothing answers.
        return answered && in_flash(address, size) ? MemoryResult::ReadOnly : MemoryResult::Unmapped;
    });
}

// Memory is read byte by byte, registers by whole words, because reading a register can change it
// and must happen once per word. Six bytes from an address ending in 2 take bytes 2 and 3 of the
// first word, then all four of the next. On failure, the bytes already copied stay in out.
MemoryResult Chip::debug_read(uint32_t address, uint8_t* out, uint32_t length) {
    for (uint32_t i = 0; i < length;) {
        const uint32_t a = address + i;
        if (a < address) return MemoryResult::Unmapped;  // past the top of the address space
        uint32_t value = 0;
        if (in_memory(a)) {
            if (const MemoryResult r = debug_read(a, 1, value); r != MemoryResult::Ok) return r;
            out[i++] = static_cast<uint8_t>(value);
            continue;
        }
        // A register: its word, read once for the bytes of it wanted.
        const uint32_t word = a & ~3u;
        if (const MemoryResult r = debug_read(word, 4, value); r != MemoryResult::Ok) return r;
        for (; i < length && ((address + i) & ~3u) == word; ++i) out[i] = static_cast<uint8_t>(value >> (8 * ((address + i) & 3u)));
    }
    return MemoryResult::Ok;
}

// Each step uses the widest aligned unit that still fits: seven bytes from an address ending in 1
// go out as one byte, a half-word and a word. The units written before a failure stay written.
MemoryResult Chip::debug_write(uint32_t address, const uint8_t* data, uint32_t length) {
    for (uint32_t i = 0; i < length;) {
        const uint32_t a = address + i;
        if (a < address) return MemoryResult::Unmapped;
        const unsigned size = (a % 4 == 0 && length - i >= 4) ? 4 : (a % 2 == 0 && length - i >= 2) ? 2 : 1;
        uint32_t value = 0;
        for (unsigned k = 0; k < size; ++k) value |= uint32_t{data[i + k]} << (8 * k);
        if (const MemoryResult r = debug_write(a, size, value); r != MemoryResult::Ok) return r;
        i += size;
    }
    return MemoryResult::Ok;
}

// An unmapped read faults and returns 0, so the caller still gets a defined value.
uint32_t Chip::read32(uint32_t address) {
    uint32_t v = 0;
    if (!bus_read(address, 4, v)) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "read of unmapped address 0x%08X", address);
        fault(buf);
    }
    return v;
}

void Chip::write32(uint32_t address, uint32_t value) {
    if (!bus_write(address, 4, value)) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "write to unmapped address 0x%08X", address);
        fault(buf);
    }
}

void Chip::run_events(Picos t) {
    // Each event runs with the clock at its own time, so that what it
    // schedules and reports is exact.
    while (events_.next_time() <= t && !faulted()) {
        Picos when = events_.next_time();
        // Port writes made up to this moment must reach the pins first, or the event would see old
        // levels.
        drain_pins(when);
        // An event that is already overdue runs at the current time; the clock does not go
        // backwards.
        if (when > now_) now_ = when;
        events_.run_due(when);
    }
}

void Chip::drain_port_writes(Picos until) {
    // The writes go to their ports' pins in order. Where only push-pull
    // outputs change (nearly always) the levels are taken here and the
    // observers hear of the whole run of changes at once, each observer
    // independent of the others; any other write is replayed by its model,
    // after the changes before it have been handed out.
    size_t i = port_writes_begin_;
    const size_t end = port_writes_end_;
    for (; i != end && port_writes_[i].when <= until; ++i) {
        const PortWrite& w = port_writes_[i];
        Gpio& g = *gpio_[w.port];
        uint16_t changed = 0, levels = 0;
        if (g.replay_quietly(w.latch, changed, levels)) {
            // The port has already taken the new latch by now; the filter only spares observers
            // the changes on pins that nobody watches.
            if (changed & watched_pins_[w.port]) {
                drained_[drained_count_++] = {w.when, changed, levels, w.port};
                drained_pins_[w.port] |= changed;
            }
            continue;
        }
        // Changes collected so far must go out before this write is replayed, or observers would
        // hear of the later change first.
        hand_out_drained();
        g.replay_latch(w.latch, w.when);
    }
    hand_out_drained();
    port_writes_begin_ = i;
    // An emptied queue starts again at index 0, so that its space can be reused.
    if (port_writes_begin_ == port_writes_end_) port_writes_begin_ = port_writes_end_ = 0;
}

// An observer receives the entire run, including changes on pins it does not watch, together with
// its own pin masks for picking out what concerns it. Runs that touch none of its pins are
// skipped.
void Chip::hand_out_drained() {
    if (drained_count_ == 0) return;
    for (const Watcher& w : watchers_)
        if ((w.pins[0] & drained_pins_[0]) | (w.pins[1] & drained_pins_[1]) | (w.pins[2] & drained_pins_[2]))
            w.observer->ports_changed(drained_.data(), drained_count_, w.pins.data());
    drained_count_ = 0;
    drained_pins_ = {};
}

// Listeners run only on a real change, and after clocks_ holds the new tree, so they can read it
// through the chip.
void Chip::set_clocks(const ClockTree& tree) {
    const bool same = tree.sysclk == clocks_.sysclk && tree.hclk == clocks_.hclk && tree.pclk == clocks_.pclk &&
                      tree.timpclk == clocks_.timpclk && tree.pllp == clocks_.pllp && tree.pllq == clocks_.pllq;
    if (same) return;
    clocks_ = tree;
    for (auto& listener : clock_listeners_) listener();
}

DebugTarget::ProbeState Chip::probe_state() const {
    return {core_debug_->halted(), core_debug_->step_requested(), flash_if_->busy()};
}

// With the core halted, time moves on only until the flash operation under way is finished, or
// until the limit if that comes first.
void Chip::run_halted(Picos until) {
    const Picos end = std::min(until, flash_if_->busy_until());
    if (end > now_) advance_to(end);
}

void Chip::reset() {
    // Writes queued before the reset belong to the old state and have to reach the pins before the
    // ports are cleared.
    drain_pins();
    fault_.clear();
    reset_requested_ = false;
    exceptions_.reset();
    exceptions_.current_exception = 0;
    // RAM, flash, the clock and the event queue are not touched here, so each model has to cancel
    // its own timers when it is reset.
    for (Peripheral* p : peripherals_)
        if (!p->kept_by_system_reset()) p->reset();
}

void Chip::fault(const std::string& message) {
    // During a debugger access the message only marks the refusal; the simulation itself does not
    // become faulted.
    if (debug_depth_ > 0) {
        if (debug_refusal_.empty()) debug_refusal_ = message;
        return;
    }
    if (!fault_.empty()) return;
    fault_ = message;
    if (describe_access && in_cpu_access) fault_ += describe_access(current_access_address);
}

// The observer is asked about each pin once, here, and the answers are kept as bit masks. A later
// change in what watches() returns has no effect.
void Chip::add_observer(PinObserver* observer) {
    Watcher all{observer, {}};
    for (unsigned port = 0; port < port_watchers_.size(); ++port) {
        uint16_t pins = 0;
        for (int p = 0; p < 16; ++p)
            if (observer->watches(Pin{static_cast<char>('A' + port), p})) pins |= static_cast<uint16_t>(1u << p);
        if (pins != 0) port_watchers_[port].push_back({observer, pins});
        all.pins[port] = pins;
        watched_pins_[port] = static_cast<uint16_t>(watched_pins_[port] | pins);
    }
    watchers_.push_back(all);
}

void Chip::notify_pin(Pin pin, bool level, Picos when) {
    // A port letter below A wraps to a huge number, so a placeholder pin such as {'?', -1} fails
    // the range test and is ignored.
    const unsigned port = static_cast<unsigned>(pin.port - 'A');
    if (port < 3 && pin.number >= 0 && pin.number < 16)
        notify_pins(port, static_cast<uint16_t>(1u << pin.number), level ? static_cast<uint16_t>(1u << pin.number) : 0, when);
}

void Chip::report_register_write(uint32_t address, uint32_t value) {
    const RegisterWrite write{address, value, now_, exceptions_.current_exception};
    for (const auto& [watched, observer] : register_observers_)
        if (watched == address) observer->register_written(write);
}

void Chip::drive_input(Pin pin, bool level, Picos when) {
    if (pin.port < 'A' || pin.port > 'C' || pin.number < 0 || pin.number > 15) {
        fault("drive_input: no pin P" + std::string(1, pin.port) + std::to_string(pin.number) + " on this chip model");
        return;
    }
    // A time in the past is moved up to now. The level changes through an event, not during this
    // call, whereas set_board_pull acts at once.
    if (when < now_) when = now_;
    events_.schedule(when, [this, pin, level](Picos t) { gpio(pin.port).set_external(pin.number, level, t); });
}

void Chip::set_board_pull(Pin pin, bool up) {
    if (pin.port < 'A' || pin.port > 'C' || pin.number < 0 || pin.number > 15) {
        fault("set_board_pull: no pin P" + std::string(1, pin.port) + std::to_string(pin.number) + " on this chip model");
        return;
    }
    gpio(pin.port).set_board_pull_up(pin.number, up, now_);
}

void Chip::set_analog_input(int channel, AnalogInput source) {
    if (channel < 0 || channel >= static_cast<int>(analog_.size())) return;
    analog_[static_cast<size_t>(channel)] = std::move(source);
}

// A channel with no source, or one out of range, reads as 0 V. The source is asked for the voltage
// at the given time, which for the ADC is the end of sampling.
double Chip::analog_volts(int channel, Picos when) const {
    if (channel < 0 || channel >= static_cast<int>(analog_.size())) return 0.0;
    const AnalogInput& source = analog_[static_cast<size_t>(channel)];
    return source ? source(when) : 0.0;
}

// The multiplexer is looked up on each call because the ADC, which holds such a line, is built
// before the multiplexer exists.
bool DmaRequestLine::raise() const { return chip_.dmamux().route(id_); }

// The handle is the route's index, so routes must not be removed or reordered once handed out.
int AlternateFunctions::add(Pin pin, unsigned af, std::string signal, Output output) {
    routes_.push_back({pin, af, std::move(signal), std::move(output)});
    return static_cast<int>(routes_.size() - 1);
}

// If a pin and function were added twice, the first route would win; null means that no signal is
// routed there.
const AlternateFunctions::Output* AlternateFunctions::find(Pin pin, unsigned af) const {
    for (const Route& r : routes_)
        if (r.pin == pin && r.af == af) return &r.output;
    return nullptr;
}

}  // namespace sim
