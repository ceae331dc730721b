// The stub's answers to every packet a stock gdb sends to an M-profile
// probe, and its stop replies, against the fake target.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>

#include "stub_fixture.h"

namespace sim::gdb::testing {
namespace {

const char kSupported[] =
    "PacketSize=4000;qXfer:features:read+;qXfer:memory-map:read+;QStartNoAckMode+;swbreak+;hwbreak+;"
    "vContSupported+";

struct Exchange {
    std::string packet;
    std::string reply;
};

class GdbStub : public StubTest {};

TEST_F(GdbStub, AnswersTheConnectSequenceOfGdb13) {
    const std::vector<Exchange> exchanges = {
        {"qSupported:multiprocess+;swbreak+;hwbreak+;qRelocInsn+;fork-events+;vfork-events+;exec-events+;"
         "vContSupported+;QThreadEvents+;no-resumed+;memory-tagging+;xmlRegisters=i386",
         kSupported},
        {"vMustReplyEmpty", ""},
        {"Hg0", "OK"},
        {"qTStatus", ""},
        {"?", "T050d:00200020;0e:00000000;0f:00010008;thread:1;"},
        {"qfThreadInfo", "m1"},
        {"qsThreadInfo", "l"},
        {"qAttached", "1"},
        {"qAttached:a410", "1"},
        {"Hc-1", "OK"},
        {"qC", "QC1"},
        {"T1", "OK"},
        {"T2", "E01"},
        {"qOffsets", ""},
        {"qSymbol::", "OK"},
        {"vCont?", "vCont;c;C;s;S"},
        {"!", ""},
        {"qThreadExtraInfo,1", ""},
        {"vFlashErase:08000000,00000800", "E01"},  // known, but the fake has no flash interface
        {"", ""},
    };
    for (const Exchange& e : exchanges) EXPECT_EQ(ask(e.packet), e.reply) << e.packet;
}

TEST_F(GdbStub, NoAckModeStopsTheAcksAfterItsOwnReply) {
    EXPECT_EQ(raw(frame("QStartNoAckMode")), "+$OK#9a");
    no_ack = true;
    EXPECT_EQ(raw("+"), "");  // gdb's ack of that OK
    EXPECT_EQ(ask("qC"), "QC1");
    EXPECT_EQ(raw("$g#00"), "");   // a bad checksum is not answered: no resend comes
    EXPECT_EQ(raw("-"), "");       // nor is a nack
}

TEST_F(GdbStub, AckModeNacksBadChecksumsAndResendsOnNack) {
    EXPECT_EQ(raw("$qC#00"), "-");
    EXPECT_EQ(raw(frame("qC")), "+$QC1#c5");
    EXPECT_EQ(raw("-"), "$QC1#c5");
    EXPECT_EQ(raw("+"), "");
}

TEST_F(GdbStub, RegistersInTheTargetDescriptionsNumbering) {
    for (int n = 0; n < 21; ++n) target.registers[n] = 0x1111'1111u * static_cast<uint32_t>(n % 16) + n;
    const std::string all = ask("g");
    ASSERT_EQ(all.size(), 168u);
    EXPECT_EQ(all.substr(15 * 8, 8), le_hex(target.registers[15]));
    EXPECT_EQ(all.substr(16 * 8, 8), le_hex(target.registers[16]));  // xpsr right after pc
    EXPECT_EQ(all.substr(20 * 8, 8), le_hex(target.registers[20]));  // control last
    const std::vector<Exchange> exchanges = {
        {"pf", le_hex(target.registers[15])},
        {"p19", le_hex(target.registers[16])},  // xpsr
        {"p1a", le_hex(target.registers[17])},  // msp
        {"p1d", le_hex(target.registers[20])},  // control
        {"p10", "E01"},                         // between pc and xpsr: no register
        {"p1e", "E01"},
        {"p", "E01"},
        {"pzz", "E01"},
        {"Pf=04010008", "OK"},
        {"P1c=01000000", "OK"},
        {"P10=00000000", "E01"},
        {"Pf=0401", "E01"},
        {"Pf", "E01"},
        {"Pf=zz010008", "E01"},
    };
    for (const Exchange& e : exchanges) EXPECT_EQ(ask(e.packet), e.reply) << e.packet;
    EXPECT_EQ(target.registers[15], 0x0800'0104u);
    EXPECT_EQ(target.registers[19], 1u);  // primask

    std::string values;
    for (uint32_t n = 0; n < 21; ++n) values += le_hex(0xA000'0000u + n);
    EXPECT_EQ(ask("G" + values), "OK");
    EXPECT_EQ(target.registers[20], 0xA000'0014u);
    EXPECT_EQ(ask("G" + values + "00000000"), "E01");  // longer than the description
    EXPECT_EQ(ask("G" + values.substr(0, 12)), "E01");
    EXPECT_EQ(ask("G"), "E01");
    EXPECT_EQ(target.registers[0], 0xA000'0000u);
}

TEST_F(GdbStub, MemoryReadsAndWritesWithFlashReadOnlyAndHolesRefused) {
    const std::vector<Exchange> exchanges = {
        {"m8000010,4", "10111213"},
        {"m8000ffe,2", "feff"},
        {"m8000ffe,4", "E01"},  // runs past the end of flash into a hole
        {"m50000000,4", "E01"},
        {"mffffffff,2", "E01"},  // wraps
        {"m8000010", "E01"},
        {"m8000010,", "E01"},
        {"mzz,4", "E01"},
        {"M20000000,2:abcd", "OK"},
        {"m20000000,2", "abcd"},
        {"M8000100,2:0000", "E01"},  // flash
        {"M50000000,2:0000", "E01"},
        {"M20000000,2:abc", "E01"},
        {"M20000000,3:abcd", "E01"},  // length and data disagree
        {"M20000000,2", "E01"},
        {"M20000000,2:zzzz", "E01"},
        {"X20000010,0:", "OK"},  // gdb's probe for binary writes
        {std::string("X20000010,4:}\x03}\x04}]}\x0a"), "OK"},
        {"m20000010,4", "23247d2a"},
        {"X20000010,2:}", "E01"},  // a lone escape
        {"X20000010,3:ab", "E01"},
        {"X8000000,1:a", "E01"},
    };
    for (const Exchange& e : exchanges) EXPECT_EQ(ask(e.packet), e.reply) << e.packet;
    // A read longer than a packet can carry comes back short (gdb reads on from there).
    EXPECT_EQ(ask("m20000000,2000").size(), kMaxPacket);
}

TEST_F(GdbStub, BreakpointsAndWatchpointsReachTheTargetOnce) {
    const std::vector<Exchange> exchanges = {
        {"Z0,8000104,2", "OK"}, {"Z1,8000104,2", "OK"}, {"z0,8000104,2", "OK"},
        {"Z1,8000108,3", "OK"}, {"Z0,20000100,2", "OK"}, {"z0,20000200,2", "OK"},  // never set
        {"Z2,20000000,4", "OK"}, {"Z3,20000008,1", "OK"}, {"Z4,20000010,2", "E01"},  // out of comparators
        {"Z2,20000000,4", "OK"},                                                     // the same again
        {"Z5,20000000,4", ""},   {"Z2,20000000,0", "E01"}, {"Z0,zz,2", "E01"},
        {"Z0", "E01"},           {"Z0,8000104", "E01"},    {"Z0,8000108,2;X2,a", "OK"},
    };
    for (const Exchange& e : exchanges) EXPECT_EQ(ask(e.packet), e.reply) << e.packet;
    EXPECT_EQ(target.breakpoints, (std::set<uint32_t>{0x0800'0104, 0x0800'0108, 0x2000'0100}));
    EXPECT_EQ(target.watches.size(), 2u);

    EXPECT_EQ(ask("z1,8000104,2"), "OK");
    EXPECT_EQ(ask("z2,20000000,4"), "OK");  // one of the two copies
    EXPECT_EQ(target.watches.size(), 2u);
    EXPECT_EQ(ask("z2,20000000,4"), "OK");
    EXPECT_EQ(target.watches.size(), 1u);
    EXPECT_EQ(target.breakpoints.count(0x0800'0104), 0u);

    stub.release();  // the client left: nothing of its stays on the target
    EXPECT_TRUE(target.breakpoints.empty());
    EXPECT_TRUE(target.watches.empty());
}

TEST_F(GdbStub, TargetDescriptionAndMemoryMapInChunks) {
    const std::string xml = ::sim::gdb::GdbStub::target_xml();
    EXPECT_NE(xml.find("<architecture>arm</architecture>"), std::string::npos);
    EXPECT_NE(xml.find("org.gnu.gdb.arm.m-profile"), std::string::npos);
    EXPECT_NE(xml.find("org.gnu.gdb.arm.m-system"), std::string::npos);
    EXPECT_NE(xml.find("\"xpsr\" bitsize=\"32\" regnum=\"25\""), std::string::npos);

    EXPECT_EQ(ask("qXfer:features:read:target.xml:0,fff"), "l" + xml);
    std::string pieced;
    for (size_t offset = 0;; offset += 0x40) {
        char request[64];
        std::snprintf(request, sizeof request, "qXfer:features:read:target.xml:%zx,40", offset);
        const std::string reply = ask(request);
        ASSERT_FALSE(reply.empty());
        pieced += reply.substr(1);
        if (reply[0] == 'l') break;
        ASSERT_EQ(reply[0], 'm');
    }
    EXPECT_EQ(pieced, xml);
    EXPECT_EQ(ask("qXfer:features:read:target.xml:10000,40"), "l");
    EXPECT_EQ(ask("qXfer:features:read:other.xml:0,40"), "E00");
    EXPECT_EQ(ask("qXfer:features:read:target.xml:zz"), "E01");
    EXPECT_EQ(ask("qXfer:libraries:read::0,40"), "");

    const std::string map = ask("qXfer:memory-map:read::0,1000");
    EXPECT_NE(map.find("<memory type=\"flash\" start=\"0x8000000\" length=\"0x1000\">"), std::string::npos);
    EXPECT_NE(map.find("<memory type=\"ram\" start=\"0x20000000\" length=\"0x2000\"/>"), std::string::npos);
    EXPECT_EQ(map[0], 'l');
}

TEST_F(GdbStub, MonitorCommands) {
    EXPECT_EQ(ask("qRcmd," + to_hex("help")).substr(0, 1), "O");
    target.registers[15] = 0x0800'0150;
    const std::string reset = ask("qRcmd," + to_hex("reset halt"));
    EXPECT_EQ(reset, "O" + to_hex("Reset: halted at the reset vector.\n") + "|OK");
    EXPECT_EQ(target.resets, 1);
    EXPECT_EQ(target.registers[15], FakeTarget::kLoopStart);
    EXPECT_EQ(ask("qRcmd," + to_hex("reset")).substr(0, 1), "O");
    EXPECT_EQ(target.resets, 2);
    const std::string unknown = ask("qRcmd," + to_hex("bogus"));
    EXPECT_NE(from_hex(unknown.substr(1, unknown.find('|') - 1))->find("'bogus'"), std::string::npos);
    EXPECT_EQ(ask("qRcmd,zz"), "E01");
}

TEST_F(GdbStub, StepsWithoutRunningAndStepIsNotContinue) {
    EXPECT_EQ(ask("s"), "T050d:00200020;0e:00000000;0f:02010008;thread:1;");
    EXPECT_EQ(ask("vCont;s:1;c"), "T050d:00200020;0e:00000000;0f:04010008;thread:1;");
    EXPECT_EQ(ask("vCont;s:1"), "T050d:00200020;0e:00000000;0f:06010008;thread:1;");
    EXPECT_EQ(ask("vCont;S05:1;c"), "T050d:00200020;0e:00000000;0f:08010008;thread:1;");
    EXPECT_EQ(ask("s8000120"), "T050d:00200020;0e:00000000;0f:22010008;thread:1;");
    EXPECT_EQ(target.steps, 5);
    EXPECT_EQ(target.resumes, 0);
    EXPECT_EQ(stub.action(), ::sim::gdb::GdbStub::Action::None);
    for (const char* bad : {"vCont;", "vCont;x", "vCont;Czz", "vCont;cc", "szz", "Czz", "C05;zz"}) {
        EXPECT_EQ(ask(bad), "E01") << bad;
    }
    EXPECT_EQ(target.resumes, 0);
}

TEST_F(GdbStub, ContinueWaitsForTheHaltAndPacketsWaitWithIt) {
    using Action = ::sim::gdb::GdbStub::Action;
    for (const char* resume : {"c", "vCont;c", "vCont;c:1", "vCont;s:2;c", "vCont;C0b:1;c", "C05", "c8000120"}) {
        EXPECT_EQ(ask(resume), "") << resume;
        ASSERT_EQ(stub.action(), Action::Continue) << resume;
        // gdb sends nothing but the interrupt byte while the target runs.
        EXPECT_EQ(raw("\x03"), "");
        EXPECT_TRUE(stub.interrupt_requested());
        stub.halted({HaltReason::Interrupted, 0, {}});
        bool acked = false;
        EXPECT_EQ(replies(stub.take_output(), acked).substr(0, 3), "T02") << resume;
        EXPECT_EQ(stub.action(), Action::None);
    }
    // A packet that comes early is answered after the stop reply.
    ask("c");
    EXPECT_EQ(raw(frame("qC")), "");
    stub.halted({HaltReason::Step, 0, {}});
    EXPECT_EQ(raw(""), frame("T050d:00200020;0e:00000000;0f:20010008;thread:1;") + "+" + frame("QC1"));
    // An interrupt byte while halted is dropped: a stop reply is on its way already.
    EXPECT_EQ(raw("\x03"), "");
    EXPECT_FALSE(stub.interrupt_requested());
}

TEST_F(GdbStub, StopRepliesNameWhatStopped) {
    ask("Z0,8000110,2");
    ask("Z1,8000120,2");
    ask("Z2,20000000,4");
    ask("Z3,20000010,8");
    struct StopCase {
        TargetHalt halt;
        uint32_t pc;
        std::string reason;
    };
    const StopCase cases[] = {
        {{HaltReason::Breakpoint, 0x0800'0110, {}}, 0x0800'0110, "T05thread:1;swbreak:;"},
        {{HaltReason::Breakpoint, 0x0800'0120, {}}, 0x0800'0120, "T05thread:1;hwbreak:;"},
        {{HaltReason::Watchpoint, 0x2000'0002, {}}, 0x0800'0130, "T05thread:1;watch:20000002;"},
        {{HaltReason::Watchpoint, 0x2000'0017, {}}, 0x0800'0130, "T05thread:1;rwatch:20000017;"},
        {{HaltReason::Interrupted, 0, {}}, 0x0800'0140, "T02thread:1;"},
        {{HaltReason::Fault, 0x4800'0000, "unmodelled read"}, 0x0800'0150, "T0bthread:1;"},
    };
    for (const StopCase& c : cases) {
        ask("c");
        target.registers[15] = c.pc;
        stub.halted(c.halt);
        bool acked = false;
        std::string reply = replies(stub.take_output(), acked);
        // The registers gdb needs for the frame come with the reply.
        const std::string registers = "0d:00200020;0e:00000000;0f:" + le_hex(c.pc) + ";";
        ASSERT_EQ(reply.substr(3, registers.size()), registers);
        EXPECT_EQ(reply.erase(3, registers.size()), c.reason);
        EXPECT_EQ(ask("?").erase(3, registers.size()), c.reason);
    }
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0].message, "unmodelled read");
}

TEST_F(GdbStub, DetachKillAndExit) {
    using Action = ::sim::gdb::GdbStub::Action;
    {
        EXPECT_EQ(ask("D"), "OK");
        EXPECT_EQ(stub.action(), Action::Detach);
        EXPECT_EQ(raw(frame("qC")), "");  // a client that left is not answered
    }
    struct Leave {
        const char* packet;
        std::string wire;
    };
    for (const Leave& leave : {Leave{"vKill;a410", "+$OK#9a"}, Leave{"k", "+"}, Leave{"D;1", "+$OK#9a"}}) {
        FakeTarget other;
        ::sim::gdb::GdbStub fresh(other, test_memory_map());
        fresh.receive(frame(leave.packet));
        EXPECT_EQ(fresh.take_output(), leave.wire) << leave.packet;
        EXPECT_EQ(fresh.action(), leave.packet[0] == 'D' ? Action::Detach : Action::Kill) << leave.packet;
    }
    FakeTarget other;
    ::sim::gdb::GdbStub waiting(other, test_memory_map());
    waiting.receive(frame("c"));
    waiting.take_output();
    waiting.exited();
    EXPECT_EQ(waiting.take_output(), "$W00#b7");
}

// Streams no gdb sends: none may crash the stub or lose its place; a good
// packet after each is answered as usual.
TEST_F(GdbStub, HostileStreamsGetProtocolErrorsAndTheStubKeepsServing) {
    std::mt19937 random(8);
    std::string noise(20000, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    std::string noisy_packets;
    for (int i = 0; i < 300; ++i) {
        std::string payload(random() % 40, '\0');
        static const char kAlphabet[] = "mMXpPgGZzqQvcsD?k:,;=}#$*0123456789abcdef\x03";
        for (char& c : payload) c = kAlphabet[random() % (sizeof kAlphabet - 1)];
        noisy_packets += frame(payload);
    }
    const std::string streams[] = {
        noise,
        noisy_packets,
        "$" + std::string(1 << 20, 'm') + "#00",  // a megabyte in one packet
        std::string(1 << 16, '$'),
        std::string(1 << 16, '#'),
        std::string(1 << 16, '}'),
        frame("m0,ffffffff"),
        frame("mffffff00,ffffffff"),
        frame("M20000000,ffffffff:00"),
        frame("X20000000,ffffffff:}"),
        frame("Z0,ffffffff,2") + frame("z0,ffffffff,2"),
        frame("Z2,ffffffff,ffffffff"),
        frame("qXfer:features:read:target.xml:ffffffff,ffffffff"),
        frame("qRcmd,") + frame("qRcmd,0") + frame("qRcmd," + to_hex(std::string(3000, 'x'))),
        frame("vCont;;;;") + frame("vCont;c:") + frame("vCont;C:1") + frame("vCont;S"),
        frame("P" + std::string(200, 'f') + "=00000000"),
        frame("p" + std::string(200, '1')),
        frame("G" + std::string(kMaxPacket - 1, '0')),
        frame(std::string("\x00\x01\x02\xff", 4)),
    };
    for (const std::string& stream : streams) {
        FakeTarget fresh_target;
        ::sim::gdb::GdbStub fresh(fresh_target, test_memory_map());
        fresh.receive(stream);
        (void)fresh.take_output();
        if (fresh.action() == ::sim::gdb::GdbStub::Action::Continue) fresh.halted({HaltReason::Step, 0, {}});
        if (fresh.action() != ::sim::gdb::GdbStub::Action::None) continue;  // it detached or killed: fair
        (void)fresh.take_output();
        fresh.receive(frame("qC"));
        bool acked = false;
        EXPECT_EQ(replies(fresh.take_output(), acked), "QC1") << stream.substr(0, 40);
    }
    // Malformed packets of each command get an error or the empty reply, never silence.
    const std::vector<Exchange> errors = {
        {"m", "E01"}, {"M", "E01"}, {"X", "E01"}, {"Z", "E01"}, {"z9", "E01"}, {"p-1", "E01"},
        {"G0", "E01"}, {"qXfer:features:read:target.xml:", "E01"}, {"qRcmd,1", "E01"}, {"vBogus", ""},
        {"qBogus", ""}, {"\x7f\x01", ""},
    };
    for (const Exchange& e : errors) EXPECT_EQ(ask(e.packet), e.reply) << e.packet;
    EXPECT_EQ(ask("qC"), "QC1");
}

// A client that asks more than it reads, asks while the target runs, or
// asks for resends for ever: what the stub holds for it stays bounded, and
// what it was promised still comes once it reads.
TEST_F(GdbStub, HostileVolumesStayBounded) {
    using Stub = ::sim::gdb::GdbStub;
    const std::string read = frame("m8000000,800");  // a 4 KiB reply
    const auto drain = [](Stub& stub, size_t& count) {
        // As the server does: take the output, then let it answer what waited.
        size_t largest = 0;
        for (std::string out; !(out = stub.take_output()).empty() || (stub.resume_answering(), !(out = stub.take_output()).empty());) {
            largest = std::max(largest, out.size());
            PacketReader reader;
            reader.feed(out);
            while (auto item = reader.next()) count += item->kind == Received::Packet;
        }
        return largest;
    };

    // 2,000 reads in one go while halted: answered as the client reads, never
    // more than the bound at once, none lost.
    {
        FakeTarget t;
        Stub stub(t, test_memory_map());
        std::string many;
        for (int i = 0; i < 2000; ++i) many += read;
        stub.receive(many);
        EXPECT_FALSE(stub.ready_for_input());
        size_t replies = 0;
        EXPECT_LE(drain(stub, replies), Stub::kMaxOutput + 2 * kMaxPacket);
        EXPECT_EQ(replies, 2000u);
        EXPECT_TRUE(stub.ready_for_input());
    }
    // 20,000 reads while the target runs: a few kept for the stop, the rest
    // dropped; the interrupt byte after them is still seen.
    {
        FakeTarget t;
        Stub stub(t, test_memory_map());
        stub.receive(frame("c"));
        (void)stub.take_output();
        std::string many;
        for (int i = 0; i < 20000; ++i) many += read;
        stub.receive(many + "\x03");
        EXPECT_TRUE(stub.interrupt_requested());
        stub.halted({HaltReason::Interrupted, 0, {}});
        size_t replies = 0;
        EXPECT_LE(drain(stub, replies), Stub::kMaxOutput + 2 * kMaxPacket);
        EXPECT_EQ(replies, 1 + Stub::kMaxPending) << "the stop reply and the kept packets";
    }
    // 8,192 NAKs: one resend, not one for each.
    {
        EXPECT_EQ(ask("m8000000,4"), "00010203");
        const std::string out = raw(std::string(8192, '-'));
        EXPECT_EQ(out, frame("00010203"));
    }
}

TEST_F(GdbStub, BreakpointAndWatchpointLimitsAndCheapDuplicates) {
    using Stub = ::sim::gdb::GdbStub;
    target.comparators = 1000;
    for (size_t i = 0; i < Stub::kMaxBreakpoints + 44; ++i) {
        char packet[32];
        std::snprintf(packet, sizeof packet, "Z1,%zx,2", 0x0800'0000 + 2 * i);
        EXPECT_EQ(ask(packet), i < Stub::kMaxBreakpoints ? "OK" : "E01") << i;
    }
    EXPECT_EQ(target.breakpoints.size(), Stub::kMaxBreakpoints);
    EXPECT_EQ(ask("Z0,8000000,2"), "OK") << "an address set already is no new one";

    // 20,000 inserts of one watchpoint reach the target once; it goes with the last remove.
    std::string inserts, removes;
    for (int i = 0; i < 20000; ++i) inserts += frame("Z2,20000000,4"), removes += frame("z2,20000000,4");
    stub.receive(inserts);
    while (!stub.take_output().empty()) stub.resume_answering();
    EXPECT_EQ(target.watch_insertions, 1);
    stub.receive(removes.substr(0, removes.size() - frame("z2,20000000,4").size()));
    while (!stub.take_output().empty()) stub.resume_answering();
    EXPECT_EQ(target.watches.size(), 1u);
    EXPECT_EQ(ask("z2,20000000,4"), "OK");
    EXPECT_TRUE(target.watches.empty());

    for (size_t i = 0; i < Stub::kMaxWatchpoints + 8; ++i) {
        char packet[32];
        std::snprintf(packet, sizeof packet, "Z2,%zx,4", 0x2000'0000 + 4 * i);
        EXPECT_EQ(ask(packet), i < Stub::kMaxWatchpoints ? "OK" : "E01") << i;
    }
    EXPECT_EQ(target.watches.size(), Stub::kMaxWatchpoints);
}

// A monitor reply fits the packet size gdb was told, whatever it echoes, and
// shows no control byte the command held.
TEST_F(GdbStub, MonitorRepliesFitPacketsAndEchoEscaped) {
    const std::string command = std::string(3000, 'x') + "\x1b[2J\r\n\x07";
    stub.receive(frame("qRcmd," + to_hex(std::string("\x1b[31m") + command)));
    PacketReader reader;
    reader.feed(stub.take_output());
    std::string said;
    while (auto item = reader.next()) {
        if (item->kind != Received::Packet) continue;
        EXPECT_LE(item->payload.size(), kMaxPacket);
        if (item->payload != "OK") said += from_hex(item->payload.substr(1)).value_or("?");
    }
    ASSERT_FALSE(said.empty());
    EXPECT_LT(said.size(), 200u) << "the echo is cut";
    EXPECT_EQ(said.back(), '\n');
    said.pop_back();
    for (const char c : said) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20) << said;
    EXPECT_NE(said.find("\\x1B[31m"), std::string::npos) << said;
}

}  // namespace
}  // namespace sim::gdb::testing
