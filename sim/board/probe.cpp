#include "board/probe.h"

#include <algorithm>

#include "dma.h"
#include "exceptions.h"
#include "exti.h"
#include "tim2.h"

namespace sim {

namespace {
constexpr int kCaptureException = exc::irq(Dma::kIrq);      // DMA1 channel 1: the capture cycle
constexpr int kGeneratorException = exc::irq(Tim2::kIrq);   // TIM2: one generator step
constexpr uint32_t kDmaIsr = Dma::kBase + Dma::ISR;
constexpr uint32_t kDmaCcr1 = Dma::kBase + Dma::CCR1;
constexpr uint32_t kDmaCndtr1 = Dma::kBase + Dma::CNDTR1;
constexpr uint32_t kTcif1 = 1u << 1;                         // channel 1 transfer complete
constexpr uint32_t kDmaEnable = 1u << 0;                     // CCR EN
constexpr uint32_t kTim2Ccr2 = Tim2::kBase + Tim2::CCR2;
constexpr const char* kViewNames[3] = {"sweep", "roll", "spectrum"};
constexpr size_t kSpectrum = 2;

// The buttons' interrupts: their handlers wait (200 or 400 ms) before they
// re-read the line.
bool button_exception(int exception) {
    return exception == exc::irq(Exti::kIrq01) || exception == exc::irq(Exti::kIrq23) ||
           exception == exc::irq(Exti::kIrq415);
}
}  // namespace

std::optional<std::string> Probe::missing_symbol(const Machine& machine) {
    for (const char* name : kSymbols)
        if (!machine.symbol_address(name)) return std::string(name);
    return std::nullopt;
}

Probe::Probe(Machine& machine)
    : machine_(machine),
      mode_(machine.symbol_address("Mode")),
      channal_(machine.symbol_address("Channal")),
      flag_fft_(machine.symbol_address("FlagFFT")) {
    machine.add_exception_observer(this);
    machine.add_register_observer(kTim2Ccr2, this);
    machine.add_register_observer(kDmaCcr1, this);
    machine.add_register_observer(kDmaCndtr1, this);
}

bool Probe::block_complete() const { return (machine_.peek_register(kDmaIsr).value_or(0) & kTcif1) != 0; }

uint8_t Probe::ram_byte(const std::optional<uint32_t>& address) const {
    if (!address) return 0;
    const std::vector<uint8_t> byte = machine_.read_memory(*address, 1);
    return byte.empty() ? 0 : byte[0];
}

void Probe::exception_entered(const ExceptionEvent& event) {
    if (event.exception != kCaptureException) {
        if (in_capture_ && button_exception(event.exception) && button_depth_++ == 0) button_entry_ = event.cycle;
        return;
    }
    // A capture cycle is an activation that finds the block complete (TCIF)
    // and clears that flag; the half-transfer activations return at once
    // and are not counted.
    in_capture_ = block_complete();
    capture_entry_ = event.cycle;
    button_depth_ = 0;
    button_cycles_ = 0;
    // The view at entry: Mode 1 is the spectrum; otherwise Channal 1 is the
    // roll view. The spectrum draws only its first cycle after entry (FlagFFT
    // still clear).
    capture_view_ = ram_byte(mode_) == 1 ? kSpectrum : ram_byte(channal_) == 1 ? 1 : 0;
    draws_ = capture_view_ != kSpectrum || ram_byte(flag_fft_) == 0;
}

void Probe::exception_returned(const ExceptionEvent& event) {
    if (event.exception != kCaptureException) {
        if (in_capture_ && button_exception(event.exception) && button_depth_ > 0 && --button_depth_ == 0)
            button_cycles_ += event.cycle - button_entry_;
        return;
    }
    if (!in_capture_ || block_complete()) return;
    in_capture_ = false;
    if (draws_) capture_[capture_view_].cycles.add(event.cycle - capture_entry_ - button_cycles_);
    ++blocks_;
    last_capture_ = event.when;
}

void Probe::register_written(const RegisterWrite& write) {
    if (write.address == kDmaCndtr1) {
        block_entries_ = write.value;
        return;
    }
    if (write.address == kDmaCcr1) {
        // The firmware stops the transfer, then looks at how far it got: a
        // block taken up late finds it moved on from the start of the next
        // block, and is dropped.
        if (in_capture_ && (write.value & kDmaEnable) == 0 &&
            machine_.peek_register(kDmaCndtr1).value_or(block_entries_) != block_entries_)
            draws_ = false;
        return;
    }
    if (write.address != kTim2Ccr2 || write.exception != kGeneratorException) return;
    if (generator_steps_ > 0) longest_gap_ = std::max(longest_gap_, write.when - last_step_);
    last_step_ = write.when;
    ++generator_steps_;
}

ProbeStats Probe::stats() const {
    ProbeStats s;
    for (size_t i = 0; i < 3; ++i) s.capture_cycles_by_view.emplace_back(kViewNames[i], capture_[i]);
    s.generator_steps = generator_steps_;
    s.longest_generator_gap = longest_gap_;
    s.blocks = blocks_;
    s.last_capture_cycle = last_capture_;
    s.last_generator_step = last_step_;
    return s;
}

}  // namespace sim
