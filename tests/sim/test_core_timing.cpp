// The builtin core's time, instruction by instruction: hand-assembled
// programs raise PA0 and lower it again, and the cycles between the two
// edges are the cycles of what ran between the two stores (the first store's
// own included). 16 MHz from reset: 62.5 ns a cycle.
#include <gtest/gtest.h>

#include <functional>

#include "m0_core.h"
#include "port_program.h"

namespace {

using simtest::MiniAsm;
using simtest::pa0_reset;
using simtest::pa0_set;

constexpr sim::Picos kCycle = 62'500;
constexpr uint16_t kNop = 0xBF00, kSvc = 0xDF00, kCpsid = 0xB672, kWfi = 0xBF30, kSubs3 = 0x3B01;  // SUBS r3, #1

void store_word(MiniAsm& a, uint32_t address, uint32_t value) {
    a.ldr_const(6, address);
    a.ldr_const(7, value);
    a.str(7, 6, 0);
}
// FLASH_ACR: `latency` wait states, prefetch on or off, the cache on (as from reset).
void flash_wait_states(MiniAsm& a, unsigned latency, bool prefetch) {
    store_word(a, 0x4002'2000u, 0x0004'0600u | latency | (prefetch ? 0x100u : 0u));
}

struct TimingCase {
    const char* name;
    // Emits the program after the port set-up; it raises and lowers PA0
    // once, and ends in `b .` (or leaves that to a handler).
    std::function<void(MiniAsm&)> program;
    int cycles;  // from PA0's rising edge to its falling edge
    // Handlers by exception number, as labels of the program.
    std::map<int, std::string> handlers = {};
};
void PrintTo(const TimingCase& c, std::ostream* os) { *os << c.name; }

class CoreTiming : public ::testing::TestWithParam<TimingCase> {};

TEST_P(CoreTiming, EdgesAreTheInstructionsCyclesApart) {
    const TimingCase& c = GetParam();
    MiniAsm a(0x0800'0100u);
    simtest::port_setup(a);
    c.program(a);
    a.label("end");
    a.b("end");
    const std::vector<uint8_t> code = a.finish();
    std::map<int, uint32_t> vectors{{0, 0x2000'2000u}, {1, 0x0800'0101u}};
    for (const auto& [exception, label] : c.handlers) vectors[exception] = a.address_of(label) | 1u;
    simtest::Pa0Edges edges;
    auto m = simtest::load_port_image(std::string("core_timing_") + c.name + ".elf", simtest::with_vectors(vectors, code), edges,
                                      sim::CoreKind::Builtin);
    ASSERT_TRUE(m);
    const sim::RunResult r = m->run_until(sim::kPicosPerMs);
    ASSERT_EQ(r.reason, sim::StopReason::ReachedTime) << r.message;
    // (The first report is PA0's level when it becomes an output: low.)
    ASSERT_EQ(edges.pa0.size(), 3u);
    ASSERT_TRUE(edges.pa0[1].first);
    const sim::Picos span = edges.pa0[2].second - edges.pa0[1].second;
    EXPECT_EQ(span / kCycle, c.cycles);
    EXPECT_EQ(span % kCycle, 0u);
}

const TimingCase kCases[] = {
    {"StraightLine", [](MiniAsm& a) { pa0_set(a); a.raw(kNop); a.raw(kNop); a.raw(kNop); pa0_reset(a); }, 1 + 3},
    {"RamStoreAndLoad",
     [](MiniAsm& a) {
         pa0_set(a);
         a.str(3, 4, 0);
         a.ldr(5, 4, 0);
         pa0_reset(a);
     },
     1 + 2 + 2},
    {"BranchesTakenAndNot",
     [](MiniAsm& a) {
         pa0_set(a);
         a.cmp(1, 0);       // r1 = 1: not equal
         a.beq("end");      // not taken: 1
         a.b("next");       // taken: 2
         a.label("next");
         pa0_reset(a);
     },
     1 + 1 + 1 + 2},
    {"CountedLoop",
     [](MiniAsm& a) {
         a.movs(3, 3);
         pa0_set(a);
         a.label("loop");
         a.raw(kSubs3);
         a.bne("loop");  // taken twice (2 each), then not (1)
         pa0_reset(a);
     },
     1 + 3 * 1 + 2 * 2 + 1},
    {"LiteralLoadWaitsForTheFlash",
     [](MiniAsm& a) {
         flash_wait_states(a, 1, true);
         pa0_set(a);
         a.ldr_const(5, 0x1234'5678u);  // 2 + 1 wait state
         pa0_reset(a);
     },
     1 + 3},
    {"ABranchOutOfTheBuffersWaits",
     [](MiniAsm& a) {
         flash_wait_states(a, 2, true);
         pa0_set(a);
         a.b("far");  // 2, and the target's line is fetched: 2 wait states
         for (int i = 0; i < 16; ++i) a.raw(kNop);
         a.label("far");
         pa0_reset(a);
     },
     1 + 2 + 2},
    {"PrefetchOffEveryNewLineWaits",
     [](MiniAsm& a) {
         flash_wait_states(a, 1, false);
         a.b("aligned");
         while (a.here() % 8 != 0) a.raw(kNop);
         a.label("aligned");  // the start of an 8-byte line
         pa0_set(a);
         for (int i = 0; i < 7; ++i) a.raw(kNop);  // the fourth enters the next line
         pa0_reset(a);                              // and this one the line after
     },
     1 + 7 + 2},
    {"ExceptionEntry",
     [](MiniAsm& a) {
         pa0_set(a);
         a.raw(kSvc);  // 1, then entry: 15
         a.b("end");
         a.label("svc");
         pa0_reset(a);
         a.bx_lr();
     },
     1 + 1 + 15,
     {{11, "svc"}}},
    {"ExceptionReturn",
     [](MiniAsm& a) {
         a.raw(kSvc);
         pa0_reset(a);
         a.b("end");
         a.label("svc");
         pa0_set(a);
         a.bx_lr();  // 2, then the return: 15
     },
     1 + 2 + 15,
     {{11, "svc"}}},
    {"ExceptionEntryAndReturnWaitForTheFlash",
     [](MiniAsm& a) {
         flash_wait_states(a, 1, true);
         pa0_set(a);
         a.raw(kSvc);  // 1, entry 15 + 1 (the vector), the handler's first fetch 1
         a.b("end");
         for (int i = 0; i < 8; ++i) a.raw(kNop);
         a.label("svc");
         pa0_reset(a);
         a.bx_lr();
     },
     1 + 1 + 15 + 1 + 1,
     {{11, "svc"}}},
    {"TailChaining",
     [](MiniAsm& a) {
         a.raw(kSvc);
         a.b("end");
         a.label("svc");
         store_word(a, 0xE000'ED04u, 1u << 28);  // pend PendSV: equal priority, it waits for the return
         pa0_set(a);
         a.bx_lr();  // 2, then straight into PendSV: 15
         a.label("pendsv");
         pa0_reset(a);
         a.bx_lr();
     },
     1 + 2 + 15,
     {{11, "svc"}, {14, "pendsv"}}},
    {"WfiWithAnInterruptPendingGoesOn",
     [](MiniAsm& a) {
         a.raw(kCpsid);
         store_word(a, 0xE000'ED04u, 1u << 28);  // pend PendSV, masked
         pa0_set(a);
         a.raw(kWfi);  // 2: an interrupt is pending, no sleep
         pa0_reset(a);
     },
     1 + 2},
};

INSTANTIATE_TEST_SUITE_P(Table, CoreTiming, ::testing::ValuesIn(kCases), [](const auto& info) { return std::string(info.param.name); });

}  // namespace
