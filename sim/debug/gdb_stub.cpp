/*
 * Answers gdb's remote serial protocol for one target, with no socket of its own: bytes enter
 * through receive(), replies gather in output_ until take_output() fetches them. process() pulls
 * items from the reader and hands packets to handle(), which reads or changes the target and sends
 * a reply. action_ is the shared switch: None serves packets, Continue means the target runs and
 * the stop reply is still owed, Detach and Kill end the serving. After a continue the owner must
 * call halted() or exited(), which send that owed reply. Breakpoints and watchpoints set for the
 * client are recorded here so that release() can take them out of the target again.
 */
#include "debug/gdb_stub.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <utility>

#include "output/text.h"

namespace sim::gdb {
namespace {

constexpr int kRegisters = 21;       // r0..r15, xpsr, msp, psp, primask, control
// 0x19 is 25, the regnum target_xml() gives xpsr; the two must change together.
constexpr uint32_t kXpsrRemote = 0x19;  // gdb's remote number of xpsr; the four after it follow
constexpr uint32_t kMaxRead = kMaxPacket / 2;  // a reply of hex digits fits a packet

// gdb reads PacketSize as hex, so 4000 means 16384 bytes. Each feature named here needs its
// counterpart below: xfer(), the QStartNoAckMode and vCont branches of handle(), and the swbreak
// and hwbreak tags of stop_reply().
const char kSupported[] =
    "PacketSize=4000;qXfer:features:read+;qXfer:memory-map:read+;QStartNoAckMode+;"
    "swbreak+;hwbreak+;vContSupported+";

const char kError[] = "E01";

const char kHelp[] =
    "monitor reset         reset the chip; it halts at the reset vector (also 'reset halt', 'reset init')\n"
    "monitor halt          halt the core (it is halted whenever gdb is at its prompt)\n"
    "monitor help          this text\n"
    "After a reset, 'maintenance flush register-cache' shows the new registers.\n";

// The target's register index of remote register `n`, or -1.
int target_register(uint32_t n) {
    // Remote numbers 0 to 15 are the target's own indexes; 25 to 29 become 16 to 20, so 0x1a (msp)
    // gives 17. The gap from 16 to 24 gives -1.
    if (n < 16) return static_cast<int>(n);
    if (n >= kXpsrRemote && n < kXpsrRemote + 5) return static_cast<int>(16 + n - kXpsrRemote);
    return -1;
}

std::string hex8(uint32_t value) {
    // Eight digits at most and the terminator. Nothing is padded: 0x800 gives "800".
    char text[9];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

// substr() clamps to the text's end, so a text shorter than the prefix compares unequal instead of
// reading past it.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// "addr,len" (hex); a range that wraps past the top of the address space is refused.
bool parse_range(std::string_view text, uint32_t& address, uint32_t& length) {
    // The sum is taken in 64 bits so that it cannot wrap itself: "fffffff0,10" ends exactly at the
    // top and passes, "fffffff0,11" is refused. The outputs are written only on success, which
    // breakpoint() relies on.
    const size_t comma = text.find(',');
    if (comma == std::string_view::npos) return false;
    const auto a = parse_hex_u32(text.substr(0, comma));
    const auto n = parse_hex_u32(text.substr(comma + 1));
    if (!a || !n || static_cast<uint64_t>(*a) + *n > 0x1'0000'0000ull) return false;
    address = *a;
    length = *n;
    return true;
}

// A thread id of a vCont action or an H packet that names our one thread (or all).
bool our_thread(std::string_view id) { return id.empty() || id == "-1" || id == "0" || parse_hex_u32(id) == 1u; }

std::string signal_reply(int signal) {
    // Three characters and the terminator, "T05" for signal 5; a signal above 255 would not fit.
    char text[4];
    std::snprintf(text, sizeof text, "T%02x", signal);
    return text;
}

}  // namespace

GdbStub::GdbStub(DebugTarget& target, std::vector<MemoryRegion> memory_map, std::function<void(const TargetHalt&)> on_fault)
    : target_(target), memory_map_(std::move(memory_map)), on_fault_(std::move(on_fault)) {}

void GdbStub::receive(std::string_view bytes) {
    reader_.feed(bytes);
    process();
}

// Taking the output does not restart process(): requests held back by kMaxOutput wait for the next
// receive() or halted().
std::string GdbStub::take_output() { return std::exchange(output_, {}); }

// The framed packet is kept whole for a Nack; only the latest one can be repeated, and a new one
// may be repeated again.
void GdbStub::send(std::string_view payload) {
    last_sent_ = frame(payload);
    resent_ = false;
    output_ += last_sent_;
}

// Loops until the reader runs dry, the output is full or an action ends the serving. action_ is
// looked at anew for each item, since handle() may have changed it.
void GdbStub::process() {
    for (;;) {
        if (action_ == Action::Continue) {
            // While the target runs only the interrupt byte counts; a few
            // packets wait for the stop, the rest are dropped.
            std::optional<Received> item = reader_.next();
            if (!item) return;
            // Only noted here; the client gets its answer when the owner reports the stop through
            // halted(). Acks and Nacks that arrive during the run are discarded.
            if (item->kind == Received::Interrupt) interrupt_ = true;
            if ((item->kind == Received::Packet || item->kind == Received::BadChecksum ||
                 item->kind == Received::Oversize) &&
                pending_.size() < kMaxPending) {
                pending_.push_back(std::move(*item));
            }
            continue;
        }
        // Checked before an item is taken, so whatever is held back stays queued and is not lost.
        // One reply may still carry the output past kMaxOutput.
        if (action_ != Action::None || output_.size() >= kMaxOutput) return;
        std::optional<Received> item;
        // Packets set aside during the run came before anything still in the reader, so they go
        // first to keep the client's order.
        if (!pending_.empty()) {
            item = std::move(pending_.front());
            pending_.pop_front();
        } else {
            item = reader_.next();
            if (!item) return;
        }
        switch (item->kind) {
            case Received::Packet:
                // The acknowledgement precedes the reply. QStartNoAckMode itself is still
                // acknowledged, because handle() sets no_ack_ only after this.
                if (!no_ack_) output_ += '+';
                handle(item->payload);
                break;
            case Received::BadChecksum:
                // Asks the client to send the packet again; in no-ack mode the damaged packet is
                // dropped without a word.
                if (!no_ack_) output_ += '-';
                break;
            case Received::Oversize:
                // Acknowledged, not refused with '-': a repeat would be just as long.
                if (!no_ack_) output_ += '+';
                send(kError);
                break;
            case Received::Nack:
                // Once per packet: a client that keeps asking gets no more.
                if (!no_ack_ && !resent_) output_ += last_sent_;
                // Stays set until send() frames a new packet.
                resent_ = true;
                break;
            case Received::Ack:
            case Received::Interrupt:  // the target is halted already: a stop reply is on its way
                break;
        }
    }
}

void GdbStub::handle(std::string_view packet) {
    // Without this, packet.substr(1) would throw and packet[0] would read outside the text.
    if (packet.empty()) {
        send("");
        return;
    }
    const std::string_view args = packet.substr(1);
    switch (packet[0]) {
        // The halt reason is the remembered one, but stop_reply() reads the registers afresh.
        case '?': send(stop_reply(last_halt_)); return;
        case 'g': send(read_registers()); return;
        case 'G': send(write_registers(args)); return;
        case 'p': send(read_register(args)); return;
        case 'P': send(write_register(args)); return;
        case 'm': send(read_memory(args)); return;
        case 'M': send(write_memory(args, false)); return;
        case 'X': send(write_memory(args, true)); return;
        case 'Z':
        case 'z': send(breakpoint(packet)); return;
        // There is one thread, so whichever one is selected makes no difference.
        case 'H': send("OK"); return;
        case 'T': send(our_thread(args) ? "OK" : kError); return;
        case 's':
        case 'c': go(packet[0] == 's', args); return;
        case 'S':
        case 'C': {
            // Signals mean nothing to bare metal: "Csig[;addr]" continues (or steps) all the same.
            const size_t semi = args.find(';');
            // The signal number must be valid hex although it is not used: "C05;8000100" continues
            // from 0x8000100.
            if (!parse_hex_u32(args.substr(0, semi))) {
                send(kError);
                return;
            }
            go(packet[0] == 'S', semi == std::string_view::npos ? std::string_view{} : args.substr(semi + 1));
            return;
        }
        case 'D':
            // The reply is queued first; the action then keeps process() from serving anything
            // more.
            send("OK");
            action_ = Action::Detach;
            return;
        case 'k':
            // The protocol expects no reply to 'k', unlike vKill below.
            action_ = Action::Kill;
            return;
        default: break;
    }
    if (packet == "qSupported" || starts_with(packet, "qSupported:")) return send(kSupported);
    if (packet == "QStartNoAckMode") {
        send("OK");
        no_ack_ = true;
        return;
    }
    // "1" says that gdb attached to something already running, so on quitting it detaches and does
    // not kill.
    if (packet == "qAttached" || starts_with(packet, "qAttached:")) return send("1");
    if (packet == "qC") return send("QC1");
    // Thread 1 is the whole list; the "l" that answers qsThreadInfo ends it.
    if (packet == "qfThreadInfo") return send("m1");
    if (packet == "qsThreadInfo") return send("l");
    if (starts_with(packet, "qSymbol:")) return send("OK");
    if (starts_with(packet, "qXfer:")) return send(xfer(packet.substr(6)));
    if (starts_with(packet, "qRcmd,")) return send(monitor(packet.substr(6)));
    if (packet == "vCont?") return send("vCont;c;C;s;S");
    if (starts_with(packet, "vCont;")) {
        const std::string reply = vcont(packet.substr(6));
        // A step is over by now and its stop reply goes out here, as does an error. After a
        // continue the reply is owed until halted(); sending the empty string now would tell gdb
        // that vCont is not supported.
        if (action_ != Action::Continue) send(reply);
        return;
    }
    if (starts_with(packet, "vFlash")) return send(flash(packet));
    if (packet == "vKill" || starts_with(packet, "vKill;")) {
        send("OK");
        action_ = Action::Kill;
        return;
    }
    send("");  // not supported
}

std::string GdbStub::read_registers() {
    std::string out;
    for (int n = 0; n < kRegisters; ++n) out += le_hex(target_.read_register(n));
    return out;
}

std::string GdbStub::write_registers(std::string_view hex) {
    // Eight digits a register, from r0 up. A shorter packet is accepted and sets only the first
    // ones: 40 digits write r0 to r4.
    if (hex.empty() || hex.size() % 8 != 0 || hex.size() > kRegisters * 8) return kError;
    std::vector<uint32_t> values;
    for (size_t i = 0; i < hex.size(); i += 8) {
        const auto value = parse_le_hex(hex.substr(i, 8));
        if (!value) return kError;
        values.push_back(*value);
    }
    // Written only after every value has parsed, so a bad digit leaves all registers as they were.
    for (size_t n = 0; n < values.size(); ++n) target_.write_register(static_cast<int>(n), values[n]);
    return "OK";
}

std::string GdbStub::read_register(std::string_view args) {
    const auto n = parse_hex_u32(args);
    const int index = n ? target_register(*n) : -1;
    if (index < 0) return kError;
    return le_hex(target_.read_register(index));
}

std::string GdbStub::write_register(std::string_view args) {
    const size_t equals = args.find('=');
    if (equals == std::string_view::npos) return kError;
    const auto n = parse_hex_u32(args.substr(0, equals));
    const auto value = parse_le_hex(args.substr(equals + 1));
    const int index = n ? target_register(*n) : -1;
    if (index < 0 || !value) return kError;
    target_.write_register(index, *value);
    return "OK";
}

std::string GdbStub::read_memory(std::string_view args) {
    uint32_t address = 0, length = 0;
    if (!parse_range(args, address, length)) return kError;
    // A reply shorter than asked is allowed by the protocol; gdb then requests the rest.
    length = std::min(length, kMaxRead);
    std::string bytes(length, '\0');
    // All or nothing: bytes read before a failure are not sent.
    if (target_.read_memory(address, reinterpret_cast<uint8_t*>(bytes.data()), length) != MemoryResult::Ok) {
        return kError;
    }
    return to_hex(bytes);
}

std::string GdbStub::write_memory(std::string_view args, bool binary) {
    const size_t colon = args.find(':');
    uint32_t address = 0, length = 0;
    if (colon == std::string_view::npos || !parse_range(args.substr(0, colon), address, length)) return kError;
    const std::string_view data = args.substr(colon + 1);
    const std::optional<std::string> bytes = binary ? unescape_binary(data) : from_hex(data);
    // Compared after decoding, because escapes make binary data longer in the packet than in
    // memory.
    if (!bytes || bytes->size() != length) return kError;
    // gdb sends an empty X packet to find out whether binary writes are supported, so this must
    // succeed without asking the target.
    if (length == 0) return "OK";
    const MemoryResult result = target_.write_memory(address, reinterpret_cast<const uint8_t*>(bytes->data()), length);
    return result == MemoryResult::Ok ? "OK" : kError;
}

std::string GdbStub::breakpoint(std::string_view packet) {
    // "Zt,addr,kind" with any ";cond" list after it left unread (none is asked for).
    const bool insert = packet[0] == 'Z';
    if (packet.size() < 3 || packet[2] != ',') return kError;
    const char type = packet[1];
    std::string_view rest = packet.substr(3);
    rest = rest.substr(0, rest.find(';'));
    uint32_t address = 0, kind = 0;
    // parse_range() also refuses an address and kind that wrap when added, such as "fffffffe,4";
    // that is still a valid breakpoint, so the two fields are parsed again one by one. kind then
    // stays 0, which breakpoints do not use.
    if (!parse_range(rest, address, kind)) {
        // A kind is not a length: only the address must not wrap for breakpoints.
        const size_t comma = rest.find(',');
        const auto a = parse_hex_u32(rest.substr(0, comma));
        if (comma == std::string_view::npos || !a || !parse_hex_u32(rest.substr(comma + 1))) return kError;
        if (type != '0' && type != '1') return kError;
        address = *a;
    }
    if (type == '0' || type == '1') {
        // Software and hardware breakpoints at one address share a single target breakpoint, one
        // bit each. After Z0 and Z1 the mask is 3; z0 leaves 2 and the target still stops there;
        // z1 leaves 0 and clears it. A repeated Z0 changes nothing.
        const unsigned bit = type == '0' ? 1u : 2u;
        auto it = breakpoints_.find(address);
        if (insert) {
            if (it == breakpoints_.end()) {
                // The limit counts addresses: adding the second kind to a known address works even
                // when the table is full.
                if (breakpoints_.size() >= kMaxBreakpoints) return kError;
                target_.set_breakpoint(address, true);
                it = breakpoints_.emplace(address, 0u).first;
            }
            it->second |= bit;
        } else if (it != breakpoints_.end() && (it->second & bit)) {
            if ((it->second &= ~bit) == 0) {
                target_.set_breakpoint(address, false);
                breakpoints_.erase(it);
            }
        }
        // Removing a breakpoint that is not set is answered OK as well.
        return "OK";
    }
    // The empty reply tells gdb that this type is not supported.
    if (type < '2' || type > '4') return "";
    // For watchpoints the kind is the length in bytes, and zero bytes could never be hit.
    if (kind == 0) return kError;
    const Watch watch{address, kind, type == '2' ? WatchKind::Write : type == '3' ? WatchKind::Read : WatchKind::Access};
    auto it = watches_.find(watch);
    if (insert) {
        if (it == watches_.end()) {
            // The table's limit is tested first, so a full table never reaches the target; when
            // the target refuses, no entry is left behind.
            if (watches_.size() >= kMaxWatchpoints || !target_.set_watchpoint(address, kind, watch.kind, true)) {
                return kError;
            }
            it = watches_.emplace(watch, 0u).first;
        }
        // Counted, unlike the breakpoint bits: the same watch inserted twice takes two removals
        // before the target drops it.
        ++it->second;
    } else if (it != watches_.end() && --it->second == 0) {
        target_.set_watchpoint(address, kind, watch.kind, false);
        watches_.erase(it);
    }
    return "OK";
}

std::string GdbStub::target_xml() {
    std::string xml =
        "<?xml version=\"1.0\"?>\n"
        "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
        "<target version=\"1.0\">\n"
        "  <architecture>arm</architecture>\n"
        "  <feature name=\"org.gnu.gdb.arm.m-profile\">\n";
    // Registers without a regnum are numbered in sequence, so r0 to r12 and the sp, lr and pc
    // after them get 0 to 15. Their order here must match the target's indexes.
    for (int n = 0; n < 13; ++n) xml += "    <reg name=\"r" + std::to_string(n) + "\" bitsize=\"32\"/>\n";
    xml +=
        "    <reg name=\"sp\" bitsize=\"32\" type=\"data_ptr\"/>\n"
        "    <reg name=\"lr\" bitsize=\"32\"/>\n"
        "    <reg name=\"pc\" bitsize=\"32\" type=\"code_ptr\"/>\n"
        "    <reg name=\"xpsr\" bitsize=\"32\" regnum=\"25\"/>\n"
        "  </feature>\n"
        "  <feature name=\"org.gnu.gdb.arm.m-system\">\n"
        "    <reg name=\"msp\" bitsize=\"32\" regnum=\"26\" type=\"data_ptr\" group=\"system\"/>\n"
        "    <reg name=\"psp\" bitsize=\"32\" regnum=\"27\" type=\"data_ptr\" group=\"system\"/>\n"
        "  </feature>\n"
        "  <feature name=\"scope-sim.m0plus.special\">\n"
        "    <reg name=\"primask\" bitsize=\"32\" regnum=\"28\" type=\"uint32\" group=\"system\"/>\n"
        "    <reg name=\"control\" bitsize=\"32\" regnum=\"29\" type=\"uint32\" group=\"system\"/>\n"
        "  </feature>\n"
        "</target>\n";
    return xml;
}

std::string GdbStub::memory_map_xml() const {
    std::string xml =
        "<?xml version=\"1.0\"?>\n"
        "<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\" "
        "\"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n"
        "<memory-map>\n";
    // For a region marked as flash, gdb loads code with the vFlash packets that flash() answers
    // and aligns its erases to the blocksize; other regions take plain memory writes.
    for (const MemoryRegion& region : memory_map_) {
        xml += "  <memory type=\"" + std::string(region.flash ? "flash" : "ram") + "\" start=\"0x" +
               hex8(region.start) + "\" length=\"0x" + hex8(region.length) + "\"";
        xml += region.flash ? ">\n    <property name=\"blocksize\">0x800</property>\n  </memory>\n" : "/>\n";
    }
    xml += "</memory-map>\n";
    return xml;
}

std::string GdbStub::xfer(std::string_view args) {
    // "object:read:annex:offset,length"
    std::string document;
    std::string_view range;
    if (starts_with(args, "features:read:target.xml:")) {
        document = target_xml();
        // 25 is the length of the prefix just matched, as 17 is for the memory map; what remains
        // is "offset,length".
        range = args.substr(25);
    } else if (starts_with(args, "memory-map:read::")) {
        document = memory_map_xml();
        range = args.substr(17);
    } else if (starts_with(args, "features:read:")) {
        // An error, not the empty reply, which would say that features cannot be read at all.
        return "E00";  // no such annex
    } else {
        return "";
    }
    uint32_t offset = 0, length = 0;
    if (!parse_range(range, offset, length)) return kError;
    // An offset at or past the end is no error: a bare "l" ends the transfer.
    if (offset >= document.size()) return "l";
    // Escapes can double the size: keep the chunk within half a packet.
    length = std::min<uint32_t>(length, kMaxPacket / 2);
    const std::string chunk = document.substr(offset, length);
    // 'm' promises more, 'l' marks the last chunk. Offsets count unescaped bytes: of a 100-byte
    // document, "0,40" returns 'm' and 64 bytes, then "40,40" returns 'l' and the other 36.
    return (offset + chunk.size() < document.size() ? "m" : "l") + escape_binary(chunk);
}

std::string GdbStub::monitor(std::string_view hex) {
    const auto text = from_hex(hex);
    if (!text) return kError;
    std::string command = *text;
    while (!command.empty() && std::isspace(static_cast<unsigned char>(command.back()))) command.pop_back();
    // On a blank command the search returns npos and everything is erased; the empty rest is
    // reported as unknown.
    command.erase(0, command.find_first_not_of(" \t"));
    std::string said;
    if (command == "help") {
        said = kHelp;
    } else if (command == "reset" || command == "reset halt" || command == "reset init") {
        // (The image sets the clocks up itself: "init" has nothing to add.)
        target_.reset();
        // Forgets an earlier stop such as a fault, so that '?' now answers with a plain SIGTRAP.
        // The breakpoint and watchpoint tables are left alone.
        last_halt_ = {HaltReason::Step, 0, {}};
        said = "Reset: halted at the reset vector.\n";
    } else if (command == "halt") {
        // Nothing needs halting: packets are handled only while the target stands still. Register
        // 15 is the pc.
        said = "Halted at " + hex8(target_.read_register(15)) + ".\n";
    } else {
        said = "Unknown monitor command '" + echo(command, 64) + "'; 'monitor help' lists them.\n";
    }
    // The text must go before the final OK, at which gdb takes the command as finished.
    console(said);
    return "OK";
}

std::string GdbStub::flash(std::string_view packet) {
    // vFlashErase:addr,length  vFlashWrite:addr:data  vFlashDone. (gdb takes
    // nothing but the reply here: a failure is E01, gdb names the packet.)
    std::string error;
    bool ok = false;
    if (starts_with(packet, "vFlashErase:")) {
        uint32_t address = 0, length = 0;
        if (!parse_range(packet.substr(12), address, length)) return kError;
        ok = flash_.erase(address, length, error);
    } else if (starts_with(packet, "vFlashWrite:")) {
        const std::string_view args = packet.substr(12);
        const size_t colon = args.find(':');
        // Without a colon this takes the whole text, but data is then empty and the packet is
        // refused below.
        const auto address = parse_hex_u32(args.substr(0, colon));
        const auto data = colon == std::string_view::npos ? std::nullopt : unescape_binary(args.substr(colon + 1));
        if (!address || !data) return kError;
        // gdb knows this reply as a write to an address that is not flash.
        if (!FlashWriter::in_flash(*address, static_cast<uint32_t>(data->size()))) return "E.memtype";
        ok = flash_.write(*address, *data, error);
    } else if (packet == "vFlashDone") {
        ok = flash_.done(error);
    } else {
        return "";
    }
    return ok ? "OK" : kError;
}

void GdbStub::console(std::string_view text) {
    constexpr size_t kBytesPerPacket = (kMaxPacket - 1) / 2;  // "O" and two hex digits a byte
    // An empty text sends no packet at all.
    for (size_t at = 0; at < text.size(); at += kBytesPerPacket) send("O" + to_hex(text.substr(at, kBytesPerPacket)));
}

// Returns the stop reply of a step, an error, or the empty string once the target is set running.
// In "c:2;s:1" the first action names another thread and is passed over, so the target steps;
// actions after the one that applies are not read.
std::string GdbStub::vcont(std::string_view actions) {
    // Actions left to right; the first that names our thread (or every thread) applies.
    while (!actions.empty()) {
        const size_t semi = actions.find(';');
        const std::string_view action = actions.substr(0, semi);
        actions = semi == std::string_view::npos ? std::string_view{} : actions.substr(semi + 1);
        const size_t colon = action.find(':');
        const std::string_view thread = colon == std::string_view::npos ? std::string_view{} : action.substr(colon + 1);
        const std::string_view verb = action.substr(0, colon);
        if (verb.empty()) return kError;
        if ((verb[0] == 'C' || verb[0] == 'S') && !parse_hex_u32(verb.substr(1))) return kError;
        if ((verb[0] == 'c' || verb[0] == 's') && verb.size() != 1) return kError;
        if (verb[0] != 'c' && verb[0] != 'C' && verb[0] != 's' && verb[0] != 'S') return kError;
        // Comes after the checks on the verb, so a malformed action is refused even when it names
        // another thread.
        if (!our_thread(thread)) continue;
        if (verb[0] == 's' || verb[0] == 'S') return step();
        resume();
        return {};
    }
    // No action named our thread: the target stays halted and the client hears an error, not
    // silence.
    return kError;
}

// An address moves the pc first; a bad one is answered with an error and neither moves the pc nor
// starts the target.
void GdbStub::go(bool single_step, std::string_view address) {
    if (!address.empty()) {
        const auto pc = parse_hex_u32(address);
        if (!pc) {
            send(kError);
            return;
        }
        target_.write_register(15, *pc);
    }
    // Only the step has its reply ready; a continue is answered later by halted() or exited().
    single_step ? send(step()) : void(resume());
}

// The target steps within this call, so action_ stays None and the stop reply is ready at once.
std::string GdbStub::step() { return report(target_.step()); }

std::string GdbStub::resume() {
    action_ = Action::Continue;
    // An interrupt left from before must not stop the new run.
    interrupt_ = false;
    return {};
}

void GdbStub::halted(const TargetHalt& halt) {
    // A stop reply is owed only after a continue; this keeps a second call from sending another.
    if (action_ != Action::Continue) return;
    action_ = Action::None;
    interrupt_ = false;
    send(report(halt));
    // Serves the packets that waited for the stop. action_ must be None by now, or process() would
    // go on setting them aside.
    process();
}

void GdbStub::exited() {
    // "W00" says that the program exited with code 0. It is sent only to a client that waits for a
    // stop; one at its prompt has asked nothing.
    if (action_ == Action::Continue) send("W00");
    action_ = Action::Detach;
}

// One removal per entry is enough whatever its bits or count, since the target was told of each
// only once.
void GdbStub::release() {
    for (const auto& [address, kinds] : breakpoints_) target_.set_breakpoint(address, false);
    breakpoints_.clear();
    for (const auto& [watch, count] : watches_) target_.set_watchpoint(watch.address, watch.length, watch.kind, false);
    watches_.clear();
}

std::string GdbStub::report(const TargetHalt& halt) {
    // '?' calls stop_reply() directly and so does not report the same fault a second time.
    if (halt.reason == HaltReason::Fault && on_fault_) on_fault_(halt);
    last_halt_ = halt;
    return stop_reply(halt);
}

std::string GdbStub::stop_reply(const TargetHalt& halt) {
    int signal = 5;  // SIGTRAP
    std::string why;
    switch (halt.reason) {
        case HaltReason::Interrupted: signal = 2; break;  // SIGINT
        case HaltReason::Fault:
            signal = 11;  // SIGSEGV
            break;
        case HaltReason::Breakpoint: {
            // The pc tells which breakpoint was hit. With both kinds set there, swbreak is named;
            // with no entry the reply is a plain SIGTRAP.
            const auto it = breakpoints_.find(target_.read_register(15));
            if (it != breakpoints_.end()) why = (it->second & 1u) ? "swbreak:;" : "hwbreak:;";
            break;
        }
        case HaltReason::Watchpoint: {
            const char* tag = "watch";
            for (const auto& [watch, count] : watches_) {
                // One unsigned comparison covers both ends: for a watch of 4 bytes at 0x20000010,
                // a hit at 0x20000012 gives 2 and matches, while 0x2000000f wraps to 0xffffffff
                // and does not. The first match decides the tag, and without one it stays "watch".
                if (halt.address - watch.address < watch.length) {
                    tag = watch.kind == WatchKind::Write ? "watch" : watch.kind == WatchKind::Read ? "rwatch" : "awatch";
                    break;
                }
            }
            why = std::string(tag) + ":" + hex8(halt.address) + ";";
            break;
        }
        case HaltReason::Step:
        case HaltReason::VectorCatch:
        case HaltReason::ReachedTime: break;
    }
    std::string reply = signal_reply(signal);
    // sp, lr and pc travel with the stop, which spares gdb a request for them. Their numbers are
    // in hex, so 13 becomes "0d:", which with its terminator fills the field.
    for (const int n : {13, 14, 15}) {
        char field[4];
        std::snprintf(field, sizeof field, "%02x:", n);
        reply += field + le_hex(target_.read_register(n)) + ";";
    }
    reply += "thread:1;" + why;
    return reply;
}

}  // namespace sim::gdb
