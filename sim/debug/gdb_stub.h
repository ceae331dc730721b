// The GDB remote serial protocol over a DebugTarget, for one connection:
// takes the client's bytes, answers its packets, and tells its runner when
// the target is to run, be left running (detach) or the run be ended (kill).
// Knows nothing of sockets or time; see gdb_server.h for those.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "debug/flash_writer.h"
#include "debug/gdb_packet.h"
#include "debug_target.h"

namespace sim::gdb {

// The record of a halt, as the target's step() and resume() return it.
using TargetHalt = decltype(std::declval<DebugTarget&>().step());

// A range of the target's address space as the memory map shows it to gdb.
// gdb refuses accesses outside the map by itself, and refuses user writes
// into flash ranges.
struct MemoryRegion {
    uint32_t start;
    uint32_t length;
    bool flash = false;
};

class GdbStub {
public:
    // Bytes the stub holds for the client at most: past them it answers no
    // more packets until the client has read (take_output(), then
    // resume_answering()), so a client that asks faster than it reads costs
    // no more memory than this.
    static constexpr size_t kMaxOutput = 4 * (kMaxPacket + 8);
    // Packets kept while the target runs (gdb sends none then, only the
    // interrupt byte); later ones are dropped unanswered.
    static constexpr size_t kMaxPending = 16;
    // Breakpoint addresses (Z0 and Z1 together) and watchpoint ranges a
    // client may set; one more is refused with an error reply. Inserting one
    // that is set already only counts it.
    static constexpr size_t kMaxBreakpoints = 256;
    static constexpr size_t kMaxWatchpoints = 32;

    enum class Action {
        None,      // halted, answering packets
        Continue,  // the client asked the target to run: call halted() when it stops
        Detach,    // the client left (detach); the target runs on without it
        Kill,      // the client ended the run
    };

    // `on_fault` hears every Fault halt before the client is told of it.
    GdbStub(DebugTarget& target, std::vector<MemoryRegion> memory_map,
            std::function<void(const TargetHalt&)> on_fault = {});

    // Takes bytes from the client. Packets are answered while the target is
    // halted; while it runs they wait for the stop, and an interrupt byte
    // sets interrupt_requested().
    void receive(std::string_view bytes);
    // What the client is to be sent since the last call.
    std::string take_output();
    // Answers packets that waited for room in the output.
    void resume_answering() { process(); }
    // Whether to read more from the client now: every packet received is
    // answered (or kept, while the target runs) and the output has room.
    bool ready_for_input() const { return reader_.empty() && pending_.empty() && output_.size() < kMaxOutput; }

    Action action() const { return action_; }
    bool interrupt_requested() const { return interrupt_; }

    // The target stopped after a Continue: sends the stop reply and answers
    // the packets that waited.
    void halted(const TargetHalt& halt);
    // The run ended while the client waits for a stop: tells it so (W00).
    void exited();
    // Takes this connection's breakpoints and watchpoints off the target.
    void release();

    // The target description and the memory map sent through qXfer.
    static std::string target_xml();
    std::string memory_map_xml() const;

private:
    void process();
    void handle(std::string_view packet);
    void send(std::string_view payload);

    std::string read_registers();
    std::string write_registers(std::string_view hex);
    std::string read_register(std::string_view args);
    std::string write_register(std::string_view args);
    std::string read_memory(std::string_view args);
    std::string write_memory(std::string_view args, bool binary);
    std::string breakpoint(std::string_view packet);
    std::string xfer(std::string_view args);
    std::string monitor(std::string_view hex);
    std::string flash(std::string_view packet);
    // Text for gdb's console, in "O" packets of at most kMaxPacket.
    void console(std::string_view text);
    std::string vcont(std::string_view actions);
    // "s"/"c" and their signal forms: from `address` (hex) if given.
    void go(bool single_step, std::string_view address);
    std::string step();
    std::string resume();
    std::string report(const TargetHalt& halt);
    std::string stop_reply(const TargetHalt& halt);

    DebugTarget& target_;
    FlashWriter flash_{target_};  // gdb's load: vFlashErase, vFlashWrite, vFlashDone
    std::vector<MemoryRegion> memory_map_;
    std::function<void(const TargetHalt&)> on_fault_;

    PacketReader reader_;
    std::deque<Received> pending_;  // packets that came while the target ran
    std::string output_;
    std::string last_sent_;  // for a resend on '-'
    bool resent_ = false;    // ... which is made once
    bool no_ack_ = false;
    Action action_ = Action::None;
    bool interrupt_ = false;
    TargetHalt last_halt_{HaltReason::Step, 0, {}};  // what "?" reports

    // Breakpoints by address: bit 0 set by Z0, bit 1 by Z1.
    std::map<uint32_t, unsigned> breakpoints_;
    struct Watch {
        uint32_t address;
        uint32_t length;
        WatchKind kind;
        auto operator<=>(const Watch&) const = default;
    };
    std::map<Watch, unsigned> watches_;  // how many times each was inserted
};

}  // namespace sim::gdb
