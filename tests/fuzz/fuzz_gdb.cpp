// The gdb stub on arbitrary client bytes, on the fake target of the stub's
// tests: the packet framing, every command's parsing and its answer, the
// target running and stopping between the pieces. What it sends is always
// framed, within the advertised packet size, and bounded however much the
// client asks before it reads.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "debug/gdb_stub.h"
#include "fake_target.h"

namespace {

using sim::HaltReason;
using sim::gdb::GdbStub;
using sim::gdb::kMaxPacket;
using sim::gdb::PacketReader;
using sim::gdb::Received;

// Everything one piece of client bytes may make the stub hold: the bound,
// and what one packet's answer can add past it (a monitor reply, a stop reply).
constexpr size_t kMostHeld = GdbStub::kMaxOutput + 4 * (kMaxPacket + 8);

void check_output(const std::string& out) {
    if (out.size() > kMostHeld) __builtin_trap();
    PacketReader reader;
    reader.feed(out);
    while (auto item = reader.next()) {
        if (item->kind == Received::Packet && item->payload.size() > kMaxPacket) __builtin_trap();
        if (item->kind == Received::BadChecksum || item->kind == Received::Oversize) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    sim::gdb::testing::FakeTarget target;
    target.comparators = data && size > 0 ? data[0] % 64 : 2;
    GdbStub stub(target, sim::gdb::testing::test_memory_map());
    // The input in pieces: a control byte, then that many bytes (x 16) from
    // the client. The control byte's low bits say what happens after the
    // piece: nothing, the client reads, the target stops (how, from the next
    // bits), or the run ends.
    size_t at = size > 0 ? 1 : 0;
    while (at < size) {
        const uint8_t control = data[at++];
        const size_t length = std::min<size_t>(size - at, static_cast<size_t>(control >> 3) * 16 + 1);
        stub.receive(std::string_view(reinterpret_cast<const char*>(data + at), length));
        at += length;
        check_output(stub.take_output());
        switch (control & 7) {
            case 1:
            case 2:
                while (true) {
                    stub.resume_answering();
                    const std::string out = stub.take_output();
                    if (out.empty()) break;
                    check_output(out);
                }
                break;
            case 3:
            case 4:
            case 5:
                if (stub.action() == GdbStub::Action::Continue) {
                    static const HaltReason kReasons[] = {HaltReason::Breakpoint, HaltReason::Watchpoint,
                                                          HaltReason::Interrupted, HaltReason::Fault,
                                                          HaltReason::ReachedTime, HaltReason::Step};
                    const uint32_t address = at < size ? data[at] * 0x0100'0401u : 0;
                    stub.halted({kReasons[(control >> 3) % 6], address, "fault at the fuzzer's address"});
                    check_output(stub.take_output());
                }
                break;
            case 6:
                stub.exited();
                check_output(stub.take_output());
                break;
            default: break;
        }
        if (stub.action() == GdbStub::Action::Detach || stub.action() == GdbStub::Action::Kill) break;
    }
    stub.release();
    if (!target.breakpoints.empty() || !target.watches.empty()) __builtin_trap();
    return 0;
}
