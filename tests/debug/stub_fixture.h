// A stub on the fake target, and the client side of a conversation with it:
// packets framed as gdb frames them, replies unframed (their checksums and
// acks checked on the way).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "debug/gdb_stub.h"
#include "fake_target.h"

namespace sim::gdb::testing {

// Replies in `wire` as payloads joined by '|', or "<ack> ..." markers for
// anything that is not a good packet.
inline std::string replies(std::string_view wire, bool& acked) {
    PacketReader reader;
    reader.feed(wire);
    std::string out;
    acked = false;
    bool first = true;
    while (auto item = reader.next()) {
        if (first && item->kind == Received::Ack) {
            acked = true;
            first = false;
            continue;
        }
        first = false;
        if (!out.empty()) out += '|';
        switch (item->kind) {
            case Received::Packet: out += item->payload; break;
            case Received::Ack: out += "<+>"; break;
            case Received::Nack: out += "<->"; break;
            default: out += "<?>"; break;
        }
    }
    return out;
}

class StubTest : public ::testing::Test {
protected:
    // One packet from the client; its replies. Every good packet is acked
    // until no-ack mode starts.
    std::string ask(std::string_view payload) {
        stub.receive(frame(payload));
        bool acked = false;
        const std::string out = replies(stub.take_output(), acked);
        EXPECT_EQ(acked, !no_ack) << "ack of " << payload;
        return out;
    }
    std::string raw(std::string_view bytes) {
        stub.receive(bytes);
        return stub.take_output();
    }

    FakeTarget target;
    std::vector<TargetHalt> faults;
    GdbStub stub{target, test_memory_map(), [this](const TargetHalt& halt) { faults.push_back(halt); }};
    bool no_ack = false;
};

}  // namespace sim::gdb::testing
