// The core's observers of exceptions and of spent cycles, as the profiler
// consumes them. Stand-in declarations until the core provides them in
// machine.h (the same names, in the same namespace).
#pragma once

#include <cstdint>

#include "machine.h"

namespace sim {

struct ExceptionEvent {
    int exception;            // exception number (16 + IRQ n for interrupts)
    uint32_t return_address;  // entry: the interrupted PC (where the frame returns to);
                              // tail-chain: the same as the exception it chains from
    Picos when;               // virtual time of the event
    uint64_t cycle;           // core cycle count at the event
    bool tail_chained;        // entry without stacking (from a return)
};

class ExceptionObserver {
public:
    virtual ~ExceptionObserver() = default;
    virtual void exception_entered(const ExceptionEvent&) {}
    virtual void exception_returned(const ExceptionEvent&) {}
};

// Every cycle the core counts is reported exactly once: each executed block
// with its final cost, idle fast-forward (instructions 0), and exception
// entry, return and tail-chain overhead.
class CostObserver {
public:
    virtual ~CostObserver() = default;
    virtual void cycles_spent(uint32_t address, uint32_t size, uint32_t instructions, uint64_t cycles) = 0;
};

}  // namespace sim
