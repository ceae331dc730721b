#include "call_profiler.h"

#include <algorithm>
#include <map>

#include "elf_image.h"
#include "output/text.h"

namespace sim {

namespace {
// A runaway shadow stack (code that jumps between functions without ever
// returning) is cut back to its context's base rather than grown further.
constexpr size_t kMaxDepth = 4096;
}  // namespace

CallProfiler::CallProfiler(FunctionTable functions, Fetch16 fetch, LineTable lines)
    : functions_(std::move(functions)), fetch_(std::move(fetch)), lines_(std::move(lines)) {}

std::unique_ptr<CallProfiler> CallProfiler::for_image(const std::string& elf_path, const Machine& machine, std::string& error) {
    const auto image = ElfImage::load_file(elf_path, error);
    if (!image) return nullptr;
    return std::make_unique<CallProfiler>(
        FunctionTable::from_image(*image),
        [&machine](uint32_t address) -> std::optional<uint16_t> {
            const std::vector<uint8_t> bytes = machine.read_memory(address, 2);
            if (bytes.size() < 2) return std::nullopt;
            return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
        },
        LineTable::from_image(*image));
}

// ------------------------------------------------------------------ blocks

CallProfiler::Block& CallProfiler::block(uint32_t address, uint32_t size) {
    const uint64_t key = (uint64_t{address} << 32) | size;
    auto [it, added] = block_index_.try_emplace(key, static_cast<uint32_t>(blocks_.size()));
    if (added) {
        Block b;
        b.address = address;
        b.function = functions_.index_of(address);
        blocks_.push_back(b);
        if (size != 0) decode_end(blocks_.back(), size);
    }
    return blocks_[it->second];
}

void CallProfiler::decode_end(Block& b, uint32_t size) {
    // Walk the block instruction by instruction to find where the last one starts.
    uint32_t last = b.address;
    unsigned length = 2;
    for (uint32_t a = b.address; a < b.address + size; a += length) {
        const auto hw = fetch_(a);
        if (!hw) return;
        last = a;
        length = (*hw >> 11) >= 0x1D ? 4 : 2;
    }
    b.last = last;
    const uint16_t hw1 = *fetch_(last);
    if (length == 4) {
        const auto hw2 = fetch_(last + 2);
        if (hw2 && (hw1 & 0xF800u) == 0xF000u && (*hw2 & 0xD000u) == 0xD000u) {  // BL
            b.end = End::Call;
            b.return_address = last + 4;
        }
        return;
    }
    if ((hw1 & 0xFF87u) == 0x4780u) {  // BLX Rm
        b.end = End::Call;
        b.return_address = last + 2;
    } else if ((hw1 & 0xFF87u) == 0x4700u ||  // BX Rm
               (hw1 & 0xFF00u) == 0xBD00u ||  // POP {..., PC}
               (hw1 & 0xFF87u) == 0x4687u) {  // MOV PC, Rm
        b.end = End::Return;
    }
}

// ------------------------------------------------------------------ the shadow stack

size_t CallProfiler::context_base() const {
    for (size_t i = frames_.size(); i-- > 0;)
        if (frames_[i].exception) return i;
    return 0;
}

void CallProfiler::link(Frame& f) {
    if (&f == &frames_.front()) return;  // the bottom frame: nobody called it
    const uint32_t caller = (&f - 1)->function;
    if (caller == kNone) return;
    auto [it, added] = edge_index_.try_emplace({caller, f.site, f.function}, static_cast<uint32_t>(edges_.size()));
    if (added) edges_.push_back({caller, f.site, f.function, 0, {}});
    f.edge = it->second;
    ++edges_[f.edge].count;
}

void CallProfiler::push(uint32_t function, uint32_t return_address, uint32_t site, bool tail) {
    if (frames_.size() >= kMaxDepth) pop_above(context_base() + 1);
    Frame f;
    f.function = function;
    f.return_address = return_address;
    f.site = site;
    f.at_entry = total_;
    f.tail = tail;
    frames_.push_back(f);
    link(frames_.back());
}

void CallProfiler::pop_above(size_t keep) {
    while (frames_.size() > keep) {
        const Frame& f = frames_.back();
        if (f.edge != kNone) edges_[f.edge].inclusive += total_ - f.at_entry;
        frames_.pop_back();
    }
}

bool CallProfiler::return_to(uint32_t address) {
    // The innermost frame of this context that returns there, and all above
    // it; a frame reached by a tail call returns together with its caller.
    const size_t base = context_base();
    for (size_t i = frames_.size(); i-- > base + 1;) {
        if (frames_[i].return_address == address) {
            while (i > base + 1 && frames_[i].tail && frames_[i - 1].return_address == address) --i;
            pop_above(i);
            return true;
        }
    }
    return false;
}

void CallProfiler::resynchronise(uint32_t function) {
    // Back to the innermost frame of this function in this context (a
    // longjmp, a computed return); else the code was reached by a jump (a
    // tail call): it is a callee of the current frame that returns where
    // that one does.
    const size_t base = context_base();
    for (size_t i = frames_.size(); i-- > base;) {
        if (frames_[i].function == function) {
            pop_above(i + 1);
            return;
        }
    }
    push(function, frames_.back().return_address, pending_.site, true);
}

void CallProfiler::transfer(uint32_t function, uint32_t address) {
    const uint32_t top = frames_.back().function;
    switch (pending_.end) {
    case End::Call:
        // A BL to a place inside the caller other than its entry is a long jump.
        if (function == top && address != functions_.function(function).start) break;
        push(function, pending_.return_address, pending_.site);
        return;
    case End::Return: return_to(address); break;
    case End::Flow:
        if (top != function) return_to(address);
        break;
    }
    if (frames_.back().function != function) resynchronise(function);
}

// ------------------------------------------------------------------ the observers

void CallProfiler::cycles_spent(uint32_t address, uint32_t size, uint32_t instructions, uint64_t cycles) {
    // Idle fast-forward and exception overhead (no instructions) are costs at
    // an address, not a new block: they move the stack only where they are
    // in another function than the one on top.
    if (instructions == 0) size = 0;
    Block& b = block(address, size);
    if (frames_.empty()) {
        push(b.function, kNone, address);
    } else if (frames_.back().function == kNone) {
        frames_.back().function = b.function;  // the handler's first cost: now its caller edge is known
        link(frames_.back());
    } else if (size == 0) {
        if (frames_.back().function != b.function) {
            transfer(b.function, address);
            pending_ = {};
        }
    } else {
        transfer(b.function, address);
    }
    const Cost c{cycles, instructions};
    b.self += c;
    total_ += c;
    if (size != 0) pending_ = {b.end, b.last, b.return_address};
}

void CallProfiler::exception_entered(const ExceptionEvent& event) {
    // The interrupted function is the one holding the return address: where
    // the interrupted block left off (a call taken, a return made) is
    // settled first, as if the next block had begun.
    if (!frames_.empty() && frames_.back().function != kNone) {
        transfer(functions_.index_of(event.return_address), event.return_address);
        pending_ = {};
    }
    if (frames_.size() >= kMaxDepth) pop_above(context_base() + 1);
    Frame f;
    f.return_address = event.return_address;
    f.site = event.return_address;
    f.at_entry = total_;
    f.exception = true;
    f.interrupted = pending_;
    frames_.push_back(f);
    pending_ = {};
}

void CallProfiler::exception_returned(const ExceptionEvent&) {
    for (size_t i = frames_.size(); i-- > 0;) {
        if (frames_[i].exception) {
            pending_ = frames_[i].interrupted;
            pop_above(i);
            return;
        }
    }
}

// ------------------------------------------------------------------ results

std::vector<CallProfiler::Edge> CallProfiler::closed_edges() const {
    std::vector<Edge> edges = edges_;
    for (const Frame& f : frames_)
        if (f.edge != kNone) edges[f.edge].inclusive += total_ - f.at_entry;
    return edges;
}

std::vector<CallProfiler::Call> CallProfiler::calls() const {
    std::vector<Call> out;
    for (const Edge& e : closed_edges())
        out.push_back({functions_.function(e.caller).name, functions_.function(e.callee).name, e.site, e.count, e.inclusive});
    return out;
}

std::vector<CallProfiler::Function> CallProfiler::functions() const {
    std::map<uint32_t, Function> by_index;
    std::map<uint32_t, Cost> outgoing;
    std::map<uint32_t, bool> called;
    for (const Block& b : blocks_) by_index[b.function].self += b.self;
    for (const Edge& e : closed_edges()) {
        by_index[e.caller];
        Function& callee = by_index[e.callee];
        callee.inclusive += e.inclusive;
        callee.calls += e.count;
        outgoing[e.caller] += e.inclusive;
        called[e.callee] = true;
    }
    std::vector<Function> out;
    for (auto& [index, f] : by_index) {
        f.name = functions_.function(index).name;
        if (!called[index]) {
            f.inclusive = f.self;
            f.inclusive += outgoing[index];
        }
        out.push_back(f);
    }
    std::stable_sort(out.begin(), out.end(), [](const Function& x, const Function& y) {
        return x.inclusive.cycles != y.inclusive.cycles ? x.inclusive.cycles > y.inclusive.cycles : x.name < y.name;
    });
    return out;
}

void CallProfiler::write_callgrind(std::ostream& out, const std::string& image) const {
    out << "# callgrind format\nversion: 1\ncreator: scope-sim\n";
    // Names from the image (its symbols, its path, its source files) may
    // hold any byte: each goes on its one line, escaped, so none can start a
    // line of its own.
    out << "cmd: " << printable(image) << "\n";
    out << "positions: instr line\nevents: Cycles Instructions\n";
    out << "summary: " << total_.cycles << ' ' << total_.instructions << "\n\n";

    // Self cost by function and address; calls by caller.
    std::map<uint32_t, std::map<uint32_t, Cost>> self;
    for (const Block& b : blocks_)
        if (b.self.cycles != 0 || b.self.instructions != 0) self[b.function][b.address] += b.self;
    const std::vector<Edge> edges = closed_edges();
    std::map<uint32_t, std::vector<const Edge*>> calls_from;
    for (const Edge& e : edges) {
        calls_from[e.caller].push_back(&e);
        self[e.caller];
    }

    // Names and files compressed: "(id) name" the first time, "(id)" after.
    std::map<uint32_t, bool> named;
    auto name = [&](const char* key, uint32_t index) {
        out << key << '(' << index + 1 << ')';
        if (!named[index]) out << ' ' << printable(functions_.function(index).name);
        named[index] = true;
        out << '\n';
    };
    static const std::string kUnknown = "???";
    std::map<const std::string*, size_t> file_ids;
    auto file = [&](const char* key, const std::string* path) {
        const auto [it, added] = file_ids.try_emplace(path, file_ids.size() + 1);
        out << key << '(' << it->second << ')';
        if (added) out << ' ' << printable(*path);
        out << '\n';
    };
    // An address as a position ("0x08001234 57") and the file it is in.
    auto where = [&](uint32_t address) -> std::pair<const std::string*, uint32_t> {
        const auto location = lines_.at(address);
        return location ? std::pair{location->file, location->line} : std::pair{&kUnknown, 0u};
    };
    auto position = [&](uint32_t address) { return address_name(address) + ' ' + std::to_string(where(address).second); };

    out << "ob=(1) " << printable(image) << "\n";
    for (const auto& [function, lines] : self) {
        // A function is in the file of its first address; a cost from
        // another file (code inlined from it) is marked with fi=, the way
        // back with fe=.
        const std::string* home = where(functions_.function(function).start).first;
        file("fl=", home);
        name("fn=", function);
        const std::string* current = home;
        for (const auto& [address, c] : lines) {
            const auto [path, line] = where(address);
            if (path != current && path != &kUnknown) {
                file(path == home ? "fe=" : "fi=", path);
                current = path;
            }
            out << address_name(address) << ' ' << line << ' ' << c.cycles << ' ' << c.instructions << "\n";
        }
        if (current != home) file("fe=", home);
        auto it = calls_from.find(function);
        if (it == calls_from.end()) continue;
        std::vector<const Edge*> list = it->second;
        std::sort(list.begin(), list.end(), [](const Edge* x, const Edge* y) {
            return x->site != y->site ? x->site < y->site : x->callee < y->callee;
        });
        for (const Edge* e : list) {
            const uint32_t callee_start = functions_.function(e->callee).start;
            file("cfi=", where(callee_start).first);
            name("cfn=", e->callee);
            out << "calls=" << e->count << ' ' << position(callee_start) << "\n";
            out << position(e->site) << ' ' << e->inclusive.cycles << ' ' << e->inclusive.instructions << "\n";
        }
        out << "\n";
    }
    // Calls still running at the end: their cost so far is in the call lines
    // above. Readers that want completed calls only take these out.
    std::map<uint32_t, std::pair<uint64_t, Cost>> running;
    for (const Frame& f : frames_) {
        if (f.edge == kNone) continue;
        auto& [count, cost] = running[f.function];
        ++count;
        cost += total_ - f.at_entry;
    }
    if (!running.empty()) out << "# running at the end: (function) calls cycles instructions\n";
    for (const auto& [function, r] : running)
        out << "# running: (" << function + 1 << ") " << r.first << ' ' << r.second.cycles << ' ' << r.second.instructions << "\n";
    out << "totals: " << total_.cycles << ' ' << total_.instructions << "\n";
}

}  // namespace sim
