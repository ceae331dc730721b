// Per-function profile of a run from the core's own cycle accounting: the
// cost of every block goes to the function holding it (self cost), and a
// shadow call stack built from how blocks end (BL/BLX call, POP {PC}, BX and
// MOV PC return) gives the call edges with their counts and inclusive
// costs. Exception entries are calls from the interrupted function into
// the handler. Written in the callgrind format (callgrind_annotate,
// KCachegrind).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "machine.h"
#include "function_table.h"
#include "line_table.h"

namespace sim {

class CallProfiler final : public CostObserver, public ExceptionObserver {
public:
    // Reads a halfword of code (nullopt where there is none).
    using Fetch16 = std::function<std::optional<uint16_t>(uint32_t address)>;

    // `lines`: where each address comes from in the sources (empty: nowhere known).
    CallProfiler(FunctionTable functions, Fetch16 fetch, LineTable lines = {});
    // For a machine running the image `elf_path`: its functions from the
    // file's symbols, its source lines from its debug information, its code
    // read from the machine. Null and a one-line reason on failure.
    static std::unique_ptr<CallProfiler> for_image(const std::string& elf_path, const Machine& machine, std::string& error);

    void cycles_spent(uint32_t address, uint32_t size, uint32_t instructions, uint64_t cycles) override;
    void exception_entered(const ExceptionEvent& event) override;
    void exception_returned(const ExceptionEvent& event) override;

    struct Cost {
        uint64_t cycles = 0;
        uint64_t instructions = 0;
        Cost& operator+=(const Cost& c) {
            cycles += c.cycles;
            instructions += c.instructions;
            return *this;
        }
        Cost operator-(const Cost& c) const { return {cycles - c.cycles, instructions - c.instructions}; }
        bool operator==(const Cost&) const = default;
    };

    // A call edge: `count` calls from `caller` at the instruction `site` into
    // `callee`, with the cost spent inside them (frames still open at the
    // time of asking count up to now).
    struct Call {
        std::string caller, callee;
        uint32_t site = 0;
        uint64_t count = 0;
        Cost inclusive;
    };
    // A function that ran or was called. Inclusive cost as callgrind_annotate
    // reads it from the file: the sum over the calls into the function, or
    // for a function never called (the reset handler) its self cost plus
    // its calls.
    struct Function {
        std::string name;
        Cost self, inclusive;
        uint64_t calls = 0;
    };

    Cost total() const { return total_; }
    std::vector<Call> calls() const;
    std::vector<Function> functions() const;  // by inclusive cycles, largest first
    size_t depth() const { return frames_.size(); }

    // The profile in the callgrind format; `image` (the ELF file's name) is
    // its object and command. Positions are the address and the source line
    // (0 where the line table names none), functions in the file of their
    // first address, code from another file (inlined) marked as such.
    void write_callgrind(std::ostream& out, const std::string& image) const;

private:
    enum class End : uint8_t { Flow, Call, Return };
    static constexpr uint32_t kNone = 0xFFFF'FFFFu;

    struct Block {
        uint32_t address = 0, function = 0;
        End end = End::Flow;
        uint32_t last = 0;            // address of the block's last instruction
        uint32_t return_address = 0;  // for a call: the instruction after it
        Cost self;
    };
    // How the block before left off: what the next block's start means.
    struct Pending {
        End end = End::Flow;
        uint32_t site = 0;
        uint32_t return_address = 0;
    };
    struct Frame {
        uint32_t function = kNone;  // kNone: an exception frame whose handler has not run yet
        uint32_t return_address = 0;
        uint32_t site = 0;
        uint32_t edge = kNone;
        Cost at_entry;
        bool exception = false;
        bool tail = false;    // reached by a jump: returns where the frame below returns, with it
        Pending interrupted;  // exception frames: the state of the context they interrupted
    };
    struct Edge {
        uint32_t caller, site, callee;
        uint64_t count = 0;
        Cost inclusive;
    };

    Block& block(uint32_t address, uint32_t size);
    void decode_end(Block& b, uint32_t size);
    void transfer(uint32_t function, uint32_t address);
    void push(uint32_t function, uint32_t return_address, uint32_t site, bool tail = false);
    void link(Frame& f);
    void pop_above(size_t keep);
    size_t context_base() const;
    bool return_to(uint32_t address);
    void resynchronise(uint32_t function);
    std::vector<Edge> closed_edges() const;

    FunctionTable functions_;
    Fetch16 fetch_;
    LineTable lines_;
    std::vector<Block> blocks_;
    std::unordered_map<uint64_t, uint32_t> block_index_;  // (address << 32 | size) -> blocks_
    std::vector<Edge> edges_;
    std::map<std::tuple<uint32_t, uint32_t, uint32_t>, uint32_t> edge_index_;  // (caller, site, callee) -> edges_
    std::vector<Frame> frames_;
    Pending pending_;
    Cost total_;
};

}  // namespace sim
