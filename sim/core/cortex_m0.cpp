#include "cortex_m0.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "power_flash.h"
#include "register_block.h"
#include "system_control.h"

namespace sim {

namespace {

// Cycle figures of the exception model. Entry is the core's 15-cycle latency;
// return and tail-chain are taken as the same (no separate figure exists).
// Each adds the flash wait states of fetching the first instruction.
constexpr uint64_t kEntryCycles = 15;
constexpr uint64_t kReturnCycles = 15;
constexpr uint64_t kTailChainCycles = 15;

constexpr uint32_t kExcReturnHandler = 0xFFFF'FFF1u;  // back to Handler mode, main stack
constexpr uint32_t kExcReturnThread = 0xFFFF'FFF9u;   // back to Thread mode, main stack
constexpr uint32_t kExcReturnThreadPsp = 0xFFFF'FFFDu;
constexpr uint32_t kStopAddress = 0xFFFF'FFFCu;       // never executed: the engine's "until"
constexpr uint32_t kXpsrAlignBit = 1u << 9;
constexpr uint32_t kXpsrThumb = 1u << 24;

using Window = MmioWindow;

uint64_t mmio_read(uc_engine*, uint64_t offset, unsigned size, void* user) {
    auto* w = static_cast<Window*>(user);
    return w->machine->on_mmio_read(w->base + static_cast<uint32_t>(offset), size, w->ioport);
}

void mmio_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
    auto* w = static_cast<Window*>(user);
    w->machine->on_mmio_write(w->base + static_cast<uint32_t>(offset), size, value, w->ioport);
}

void block_hook(uc_engine*, uint64_t address, uint32_t size, void* user) {
    static_cast<CortexM0*>(user)->on_block(address, size);
}

bool invalid_hook(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t value, void* user) {
    return static_cast<CortexM0*>(user)->on_invalid_memory(static_cast<int>(type), address, size, value);
}

}  // namespace

// ------------------------------------------------------------------ loading

std::unique_ptr<Machine> Machine::load(const std::string& elf_path, std::string& error) {
    auto image = ElfImage::load_file(elf_path, error);
    if (!image) return nullptr;
    auto machine = CortexM0::create(std::move(*image), error);
    if (!machine) error = elf_path + ": " + error;
    return machine;
}

std::unique_ptr<CortexM0> CortexM0::create(ElfImage image, std::string& error) {
    std::unique_ptr<CortexM0> m(new CortexM0(std::move(image)));
    if (!m->init(error)) return nullptr;
    return m;
}

CortexM0::CortexM0(ElfImage image) : image_(std::move(image)), chip_(std::make_unique<Chip>()) {}

CortexM0::~CortexM0() {
    if (uc_) uc_close(uc_);
}

bool CortexM0::init(std::string& error) {
    if (!image_.load_into({kFlashBase, chip_->flash()}, {kRamBase, chip_->ram()}, error)) return false;

    if (uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_) != UC_ERR_OK) {
        error = "cannot open the CPU engine";
        return false;
    }
    uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M0);

    // Flash at its address and at the boot alias (booting from main flash),
    // RAM, and one window per peripheral.
    uint8_t* flash = chip_->flash().data();
    if (uc_mem_map_ptr(uc_, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash) != UC_ERR_OK ||
        uc_mem_map_ptr(uc_, 0, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash) != UC_ERR_OK ||
        uc_mem_map_ptr(uc_, kRamBase, kRamSize, UC_PROT_ALL, chip_->ram().data()) != UC_ERR_OK) {
        error = "cannot map the memories";
        return false;
    }
    auto map_window = [&](uint32_t base, uint32_t size, bool ioport) {
        windows_.push_back(std::make_unique<Window>(Window{this, base, ioport}));
        return uc_mmio_map(uc_, base, size, mmio_read, windows_.back().get(), mmio_write, windows_.back().get()) ==
               UC_ERR_OK;
    };
    for (Peripheral* p : chip_->peripherals()) {
        if (p->base() >= 0xE000'0000u) continue;  // the private peripherals share one window below
        if (!map_window(p->base() & ~0x3FFu, 0x400, p->base() >= 0x5000'0000u)) {
            error = "cannot map the window of " + p->name();
            return false;
        }
    }
    if (!map_window(0xE000'E000u, 0x1000, false)) {
        error = "cannot map the system control space";
        return false;
    }

    uc_hook hook;
    uc_hook_add(uc_, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(block_hook), this, 1, 0);
    uc_hook_add(uc_, &hook, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(invalid_hook), this, 1, 0);

    flash_blocks_.assign(kFlashSize / 2, nullptr);

    // The end of static data, which the stack must not reach.
    for (const char* name : {"_ebss", "__bss_end__", "_end", "end"}) {
        if (auto a = image_.symbol(name)) {
            stack_limit_ = *a;
            break;
        }
    }
    if (stack_limit_ == 0) {
        for (const ElfSection& s : image_.sections)
            if (s.alloc && (s.name == ".bss" || s.name == ".data") && s.addr >= kRamBase)
                stack_limit_ = std::max(stack_limit_, s.addr + s.size);
    }

    chip_->exceptions().on_change = [this] { check_interrupts_ = true; };
    chip_->on_clock_change([this] { cycle_ps_ = period_of(chip_->clocks().hclk); });
    chip_->describe_access = [this](uint32_t address) { return describe_access(address); };

    // Reset: MSP and PC from the vector table at address 0 (the flash alias),
    // Thread mode, privileged, main stack.
    uint32_t sp, pc;
    std::memcpy(&sp, flash, 4);
    std::memcpy(&pc, flash + 4, 4);
    if (!(pc & 1u)) {
        error = "reset vector " + hex32(pc) + " has no Thumb bit";
        return false;
    }
    estack_ = sp;
    uc_reg_write(uc_, UC_ARM_REG_MSP, &sp);
    uc_reg_write(uc_, UC_ARM_REG_SP, &sp);
    uint32_t lr = 0xFFFF'FFFFu;
    uc_reg_write(uc_, UC_ARM_REG_LR, &lr);
    next_pc_ = pc & ~1u;
    lowest_sp_ = sp;
    return true;
}

// ------------------------------------------------------------------ interface

void CortexM0::set_analog_input(int channel, AnalogInput source) { chip_->set_analog_input(channel, std::move(source)); }
void CortexM0::drive_input(Pin pin, bool level, Picos when) { chip_->drive_input(pin, level, when); }
void CortexM0::set_board_pull(Pin pin, bool up) { chip_->set_board_pull(pin, up); }
void CortexM0::add_observer(PinObserver* observer) { chip_->add_observer(observer); }
void CortexM0::add_register_observer(uint32_t address, RegisterObserver* observer) {
    chip_->add_register_observer(address, observer);
}

std::optional<uint32_t> CortexM0::symbol_address(const std::string& name) const { return image_.symbol(name); }

std::vector<uint8_t> CortexM0::read_memory(uint32_t address, uint32_t length) const {
    std::vector<uint8_t> out;
    out.reserve(length);
    for (uint32_t i = 0; i < length; ++i) {
        const uint32_t a = address + i;
        if (a >= kRamBase && a - kRamBase < kRamSize) out.push_back(chip_->ram()[a - kRamBase]);
        else if (a >= kFlashBase && a - kFlashBase < kFlashSize) out.push_back(chip_->flash()[a - kFlashBase]);
        else break;
    }
    return out;
}

MachineStats CortexM0::stats() const {
    MachineStats s;
    s.cycles = cycles_;
    s.instructions = instructions_;
    s.peak_stack_bytes = estack_ > lowest_sp_ ? estack_ - lowest_sp_ : 0;
    s.idle_time = idle_;
    return s;
}

std::optional<uint32_t> CortexM0::peek_register(uint32_t address) const {
    Peripheral* p = chip_->peripheral_at(address);
    if (p == nullptr || !p->has_register(address - p->base())) return std::nullopt;
    return p->peek((address - p->base()) & ~3u);
}

uint32_t CortexM0::register_value(int uc_register) const {
    uint32_t v = 0;
    uc_reg_read(uc_, uc_register, &v);
    return v;
}

bool CortexM0::primask() const { return register_value(UC_ARM_REG_PRIMASK) & 1u; }

// ------------------------------------------------------------------ time

void CortexM0::add_cycles(uint64_t cycles) {
    cycles_ += cycles;
    now_ += cycles * cycle_ps_;
}

RunResult CortexM0::fail(const std::string& message) {
    if (fault_.empty()) fault_ = message;
    RunResult r;
    r.reason = StopReason::Fault;
    r.message = fault_;
    return r;
}

void CortexM0::request_stop() {
    if (!stop_requested_) uc_emu_stop(uc_);
    stop_requested_ = true;
}

// ------------------------------------------------------------------ the run loop

RunResult CortexM0::run_until(Picos until) {
    if (!fault_.empty()) return fail(fault_);
    target_ = until;
    for (;;) {
        chip_->set_now(now_);
        chip_->advance_to(now_);
        if (chip_->faulted()) return fail(chip_->fault_message());
        if (now_ >= until) return RunResult{};

        if (sleeping_) {
            // WFI wakes on an exception that would preempt if PRIMASK were 0.
            if (chip_->exceptions().preempting(false) == 0) {
                Picos next = std::min(chip_->events().next_time(), until);
                if (next > now_) {
                    const Picos before = now_;
                    const uint64_t cycles = (next - now_ + cycle_ps_ - 1) / cycle_ps_;
                    add_cycles(cycles);
                    idle_ += now_ - before;
                    report_cost(next_pc_ - 2, 2, 0, cycles);
                }
                continue;
            }
            sleeping_ = false;
        }

        // Take the most urgent exception that preempts the current context.
        if (int e = chip_->exceptions().preempting(primask())) {
            enter_exception(e);
            if (!fault_.empty()) return fail(fault_);
            if (chip_->faulted()) return fail(chip_->fault_message());
        }

        stop_requested_ = false;
        // The first block looks at the pending state (PRIMASK may be cleared
        // by the code before any exception state changes again).
        check_interrupts_ = true;
        current_ = nullptr;
        const uc_err err = uc_emu_start(uc_, next_pc_ | 1u, kStopAddress, 0, 0);
        const uint32_t pc = register_value(UC_ARM_REG_PC);
        next_pc_ = pc;
        if (!cost_observers_.empty()) flush_block_cost();
        if (!fault_.empty()) return fail(fault_);
        if (chip_->faulted()) return fail(chip_->fault_message());

        if (err == UC_ERR_EXCEPTION && pc >= 0xFFFF'FFF0u) {
            // A load of an EXC_RETURN value into PC in Handler mode.
            exception_return(pc | 1u);
            if (!fault_.empty()) return fail(fault_);
            continue;
        }
        if (err != UC_ERR_OK) {
            std::string what = uc_strerror(err);
            if (err == UC_ERR_INSN_INVALID) what = "undefined instruction (a HardFault on the chip)";
            if (err == UC_ERR_EXCEPTION) what = "CPU exception (SVC, BKPT or a fault; a HardFault on the chip)";
            return fail(what + " at PC " + hex32(pc) + where());
        }
        if (!stop_requested_) {
            uint16_t hw = 0;
            uc_mem_read(uc_, pc - 2, &hw, 2);
            if (hw == 0xBF30) {
                sleeping_ = true;  // WFI: sleep until an interrupt is pending
                continue;
            }
            return fail("the CPU stopped at PC " + hex32(pc) + " for no known reason");
        }
    }
}

bool CortexM0::check_interrupts_in_block() {
    ExceptionState& ex = chip_->exceptions();
    const int e = ex.highest_pending();
    if (e == 0 || ex.priority(e) >= ex.execution_priority(false)) {
        check_interrupts_ = false;
        return false;
    }
    // Something could preempt; PRIMASK decides, and CPSIE i can clear it at
    // any instruction, so keep looking at every block while it is masked.
    return !primask();
}

const BlockCost& CortexM0::block(uint32_t address, uint32_t size) {
    if (address >= kFlashBase && address - kFlashBase < kFlashSize) {
        const BlockCost*& slot = flash_blocks_[(address - kFlashBase) / 2];
        if (slot != nullptr && slot->size == size) return *slot;
        blocks_.push_back(analyse_block(address, size, [this](uint32_t a) {
            uint16_t v = 0xFFFF;
            if (a >= kFlashBase && a - kFlashBase + 2 <= kFlashSize) std::memcpy(&v, &chip_->flash()[a - kFlashBase], 2);
            return v;
        }));
        slot = &blocks_.back();  // a deque keeps its elements in place
        return blocks_.back();
    }
    const uint64_t key = (uint64_t{address} << 32) | size;
    auto it = other_blocks_.find(key);
    if (it != other_blocks_.end()) return blocks_[it->second];
    blocks_.push_back(analyse_block(address, size, [this](uint32_t a) {
        uint16_t v = 0;
        uc_mem_read(uc_, a, &v, 2);
        return v;
    }));
    other_blocks_[key] = blocks_.size() - 1;
    return blocks_.back();
}

void CortexM0::on_block(uint64_t address64, uint32_t size) {
    if (stop_requested_) return;  // this block will not run now: it is accounted when it does
    const uint32_t address = static_cast<uint32_t>(address64);
    if (!cost_observers_.empty()) flush_block_cost();

    // Events due by the start of this block.
    if (chip_->events().next_time() <= now_) {
        chip_->set_now(std::max(chip_->now(), now_));
        chip_->advance_to(now_);
    }
    if (chip_->faulted() || now_ >= target_ || (check_interrupts_ && check_interrupts_in_block())) {
        request_stop();
        return;
    }

    const BlockCost& b = block(address, size);
    // The lowest SP this block reaches (from its pushes), and the SP a
    // register move set in the block before.
    if (b.sp_low < 0 || previous_sp_set_) {
        const uint32_t sp = register_value(UC_ARM_REG_SP);
        note_stack(sp + static_cast<uint32_t>(b.sp_low));
        if (!fault_.empty()) {
            request_stop();
            return;
        }
    }
    previous_sp_set_ = b.sp_set;
    if (b.idle) {
        // A branch to itself: nothing changes until the next event, so jump there.
        if (current_exception() != 0) {
            fault_ = "the image spins at " + hex32(address) + " in the handler of exception " + std::to_string(current_exception()) +
                     " (a fault or unexpected-interrupt handler)";
            request_stop();
            return;
        }
        if (primask()) {
            fault_ = "the image spins at " + hex32(address) + " with interrupts masked: nothing can wake it (an error handler)";
            request_stop();
            return;
        }
        Picos next = std::min(chip_->events().next_time(), target_);
        if (next > now_) {
            const Picos before = now_;
            const uint64_t cycles = (next - now_ + cycle_ps_ - 1) / cycle_ps_;
            add_cycles(cycles);
            idle_ += now_ - before;
            report_cost(address, size, 0, cycles);
        }
        chip_->set_now(now_);
        chip_->advance_to(now_);
        if (chip_->faulted() || now_ >= target_ || (check_interrupts_ && check_interrupts_in_block())) {
            request_stop();
            return;
        }
    }

    // Cost of the block at the current flash settings.
    uint64_t cost = b.cycles;
    if (previous_conditional_ && address == previous_target_) cost += 1;  // the branch before was taken
    const bool in_flash = address >= kFlashBase && address - kFlashBase < kFlashSize;
    if (in_flash) {
        const FlashInterface& fi = chip_->flash_interface();
        const unsigned ws = fi.latency();
        if (ws != 0) {
            const bool sequential = address == previous_end_;
            const bool cached = b.first_line == icache_[0] || (fi.icache() && b.first_line == icache_[1]);
            if (!sequential && !cached) cost += ws;            // a fetch outside the buffers
            if (!fi.prefetch()) cost += uint64_t{ws} * (b.last_line - b.first_line);
            cost += uint64_t{ws} * b.literal_loads;
        }
        if (b.last_line != icache_[0]) {
            icache_[1] = b.last_line == b.first_line ? icache_[0] : b.last_line - 1;
            icache_[0] = b.last_line;
        }
    }
    previous_end_ = address + size;
    previous_conditional_ = b.ends_conditional;
    previous_target_ = b.conditional_target;

    current_ = &b;
    block_start_ = now_;
    access_index_ = 0;
    instructions_ += b.instructions;
    add_cycles(cost);
    if (!cost_observers_.empty()) pending_cost_ = {address, size, b.instructions, cost, true};

}

void CortexM0::note_stack(uint32_t sp) {
    if (sp < lowest_sp_) lowest_sp_ = sp;
    if (stack_limit_ != 0 && sp < stack_limit_ && fault_.empty())
        fault_ = "stack overflow: SP " + hex32(sp) + " is below the end of static data (" + hex32(stack_limit_) + ")" + where();
}

// ------------------------------------------------------------------ peripheral accesses

void CortexM0::prepare_access(uint32_t address, bool ioport) {
    // Time of this access: the block's start plus the cycles up to the
    // access instruction (the k-th peripheral access taken as the k-th load
    // or store of the block).
    Picos t = now_;
    if (current_ != nullptr && !current_->access_cycles.empty()) {
        const size_t k = std::min(access_index_, current_->access_cycles.size() - 1);
        t = std::min(now_, block_start_ + current_->access_cycles[k] * cycle_ps_);
    }
    ++access_index_;
    if (t < chip_->now()) t = chip_->now();
    chip_->set_now(t);
    if (chip_->events().next_time() <= t) chip_->advance_to(t);
    chip_->current_access_address = address;
    // The IOPORT answers in one cycle where the bus takes two.
    if (ioport && now_ >= t + cycle_ps_) {
        cycles_ -= 1;
        now_ -= cycle_ps_;
        if (pending_cost_.valid) pending_cost_.cycles -= 1;
    }
}

uint64_t CortexM0::on_mmio_read(uint32_t address, unsigned size, bool ioport) {
    prepare_access(address, ioport);
    uint32_t value = 0;
    Peripheral* p = chip_->peripheral_at(address);
    chip_->in_cpu_access = true;
    if (p == nullptr) chip_->fault(std::to_string(size * 8) + "-bit read of " + hex32(address) + ", where nothing is modelled");
    else value = p->read(address - p->base(), size);
    chip_->in_cpu_access = false;
    if (chip_->faulted()) request_stop();
    return value;
}

void CortexM0::on_mmio_write(uint32_t address, unsigned size, uint64_t value, bool ioport) {
    prepare_access(address, ioport);
    Peripheral* p = chip_->peripheral_at(address);
    chip_->in_cpu_access = true;
    if (p == nullptr)
        chip_->fault(std::to_string(size * 8) + "-bit write of " + hex32(static_cast<uint32_t>(value)) + " to " + hex32(address) +
                     ", where nothing is modelled");
    else p->write(address - p->base(), size, static_cast<uint32_t>(value));
    chip_->in_cpu_access = false;
    if (p != nullptr) chip_->notify_register_write(address, static_cast<uint32_t>(value));
    if (chip_->faulted()) request_stop();
}

bool CortexM0::on_invalid_memory(int type, uint64_t address64, int size, int64_t value) {
    const uint32_t address = static_cast<uint32_t>(address64);
    std::string what;
    switch (type) {
    case UC_MEM_WRITE_PROT: what = "write of " + hex32(static_cast<uint32_t>(value)) + " to flash at " + hex32(address); break;
    case UC_MEM_FETCH_UNMAPPED:
    case UC_MEM_FETCH_PROT: what = "instruction fetch from " + hex32(address) + ", where there is no code"; break;
    case UC_MEM_WRITE_UNMAPPED:
        what = std::to_string(size * 8) + "-bit write of " + hex32(static_cast<uint32_t>(value)) + " to unmapped address " + hex32(address);
        break;
    default: what = std::to_string(size * 8) + "-bit read of unmapped address " + hex32(address); break;
    }
    if (type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT) fault_ = what + where();
    else fault_ = what + describe_access(address);
    request_stop();
    return false;
}

std::string CortexM0::where() const {
    if (current_ == nullptr) return {};
    return " (in the code block at " + hex32(current_->address) + ")";
}

std::string CortexM0::describe_access(uint32_t address) const {
    if (current_ == nullptr) return {};
    // The engine reports the block, not the instruction: find the load or
    // store of the block whose effective address, with the registers as
    // they are at the access, is this address.
    auto reg = [this](unsigned r) {
        static constexpr int kRegs[8] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3,
                                         UC_ARM_REG_R4, UC_ARM_REG_R5, UC_ARM_REG_R6, UC_ARM_REG_R7};
        return register_value(kRegs[r & 7u]);
    };
    for (uint32_t pc : current_->access_pcs) {
        uint16_t hw = 0;
        uc_mem_read(uc_, pc, &hw, 2);
        const unsigned rn = (hw >> 3) & 7u;
        uint32_t ea = 0, span = 4;
        switch (hw >> 12) {
        case 0x5: ea = reg(rn) + reg((hw >> 6) & 7u); break;
        case 0x6: ea = reg(rn) + ((hw >> 6) & 0x1Fu) * 4; break;
        case 0x7: ea = reg(rn) + ((hw >> 6) & 0x1Fu); span = 1; break;
        case 0x8: ea = reg(rn) + ((hw >> 6) & 0x1Fu) * 2; span = 2; break;
        case 0xC: {
            const uint32_t n = static_cast<uint32_t>(__builtin_popcount(hw & 0xFFu));
            ea = reg((hw >> 8) & 7u);
            span = 4 * n;
            // After write-back the base may already point past the list.
            if (address < ea && address >= ea - span) return " by the instruction at " + hex32(pc);
            break;
        }
        default: continue;
        }
        if (address >= ea && address < ea + span) return " by the instruction at " + hex32(pc);
    }
    return " in the code block at " + hex32(current_->address);
}

// ------------------------------------------------------------------ exceptions

void CortexM0::enter_exception(int e) {
    // ARMv6-M exception entry (B1.5.6): push R0-R3, R12, LR, the return
    // address and xPSR on the current stack, the frame 8-byte aligned; if SP
    // had to drop by 4 for that, bit 9 of the stacked xPSR says so.
    if (current_exception() == 0 && (register_value(UC_ARM_REG_CONTROL) & 2u)) {
        fault_ = "exception entry from Thread mode on the process stack (PSP) is not modelled";
        return;
    }
    uint32_t sp = register_value(UC_ARM_REG_SP);
    uint32_t xpsr = register_value(UC_ARM_REG_XPSR);
    if (sp & 4u) {
        sp -= 4;
        xpsr |= kXpsrAlignBit;
    } else {
        xpsr &= ~kXpsrAlignBit;
    }
    sp -= 32;
    if (sp < kRamBase || sp + 32 > kRamBase + kRamSize || (sp & 3u)) {
        fault_ = "exception " + std::to_string(e) + ": stack frame at " + hex32(sp) + " lies outside RAM";
        return;
    }
    note_stack(sp);
    if (!fault_.empty()) return;
    const uint32_t frame[8] = {register_value(UC_ARM_REG_R0),  register_value(UC_ARM_REG_R1), register_value(UC_ARM_REG_R2),
                               register_value(UC_ARM_REG_R3),  register_value(UC_ARM_REG_R12), register_value(UC_ARM_REG_LR),
                               next_pc_ & ~1u, xpsr};
    std::memcpy(&chip_->ram()[sp - kRamBase], frame, sizeof frame);

    // EXC_RETURN in LR says where the handler returns to (B1.5.8).
    const uint32_t lr = current_exception() != 0 ? kExcReturnHandler : kExcReturnThread;
    uc_reg_write(uc_, UC_ARM_REG_SP, &sp);
    uc_reg_write(uc_, UC_ARM_REG_LR, &lr);

    uint32_t vector = 0;
    if (!chip_->bus_read(chip_->scb().vtor() + 4u * static_cast<uint32_t>(e), 4, vector) || !(vector & 1u)) {
        fault_ = "exception " + std::to_string(e) + ": vector " + hex32(vector) + " is not Thumb code (a lock-up on the chip)";
        return;
    }
    uint32_t ipsr = static_cast<uint32_t>(e);
    uc_reg_write(uc_, UC_ARM_REG_IPSR, &ipsr);
    const uint32_t return_address = next_pc_ & ~1u;
    next_pc_ = vector & ~1u;
    report_entry(e, return_address, false, kEntryCycles + chip_->flash_interface().latency());
}

void CortexM0::exception_return(uint32_t exc_return) {
    // Exception return (B1.5.8): only EXC_RETURN values naming a mode and
    // stack consistent with the active exceptions are legal.
    if (active_.empty()) {
        fault_ = "EXC_RETURN " + hex32(exc_return) + " loaded into PC in Thread mode";
        return;
    }
    const bool to_handler = exc_return == kExcReturnHandler;
    const bool to_thread = exc_return == kExcReturnThread;
    if (exc_return == kExcReturnThreadPsp) {
        fault_ = "EXC_RETURN to the process stack (PSP) is not modelled";
        return;
    }
    if ((!to_handler && !to_thread) || (to_handler && active_.size() < 2) || (to_thread && active_.size() != 1)) {
        fault_ = "illegal EXC_RETURN " + hex32(exc_return) + " from the handler of exception " + std::to_string(active_.back().exception) +
                 " (a HardFault on the chip)";
        return;
    }
    const Active returning = active_.back();
    const int e = returning.exception;
    const ExceptionEvent returned{e, returning.return_address, now_, cycles_, false};
    active_.pop_back();
    ExceptionState& ex = chip_->exceptions();
    ex.deactivate(e);  // a level line still asserted pends again here
    const int back_to = current_exception();
    ex.current_exception = back_to;

    // Tail-chaining: if a pending exception would preempt the context being
    // returned to, it is entered at once on the same stack frame, with the
    // same EXC_RETURN, without unstacking and stacking again.
    if (const int next = ex.preempting(primask())) {
        uint32_t vector = 0;
        if (!chip_->bus_read(chip_->scb().vtor() + 4u * static_cast<uint32_t>(next), 4, vector) || !(vector & 1u)) {
            fault_ = "exception " + std::to_string(next) + ": vector " + hex32(vector) + " is not Thumb code (a lock-up on the chip)";
            return;
        }
        uint32_t ipsr = static_cast<uint32_t>(next);
        uc_reg_write(uc_, UC_ARM_REG_IPSR, &ipsr);
        uc_reg_write(uc_, UC_ARM_REG_LR, &exc_return);
        next_pc_ = vector & ~1u;
        for (ExceptionObserver* o : exception_observers_) o->exception_returned(returned);
        report_entry(next, returning.return_address, true, kTailChainCycles + chip_->flash_interface().latency());
        return;
    }

    // Unstack: the frame sits at SP; the stacked xPSR's bit 9 undoes the pad.
    uint32_t sp = register_value(UC_ARM_REG_SP);
    if (sp < kRamBase || sp + 32 > kRamBase + kRamSize || (sp & 3u)) {
        fault_ = "exception return: stack frame at " + hex32(sp) + " lies outside RAM";
        return;
    }
    uint32_t frame[8];
    std::memcpy(frame, &chip_->ram()[sp - kRamBase], sizeof frame);
    const uint32_t xpsr = frame[7];
    if (!(xpsr & kXpsrThumb)) {
        fault_ = "exception return to a context with the Thumb bit clear (a HardFault on the chip)";
        return;
    }
    if (static_cast<int>(xpsr & 0x1FFu) != back_to) {
        fault_ = "exception return: the stacked IPSR (" + std::to_string(xpsr & 0x1FFu) + ") does not match the context returned to (" +
                 std::to_string(back_to) + ")";
        return;
    }
    sp += 32 + ((xpsr & kXpsrAlignBit) ? 4u : 0u);
    static constexpr int kFrameRegs[6] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R12, UC_ARM_REG_LR};
    for (int i = 0; i < 6; ++i) uc_reg_write(uc_, kFrameRegs[i], &frame[i]);
    uc_reg_write(uc_, UC_ARM_REG_SP, &sp);
    const uint32_t restored = xpsr & ~kXpsrAlignBit;
    uc_reg_write(uc_, UC_ARM_REG_XPSR, &restored);
    uint32_t ipsr = xpsr & 0x1FFu;
    uc_reg_write(uc_, UC_ARM_REG_IPSR, &ipsr);
    next_pc_ = frame[6] & ~1u;
    const uint64_t overhead = kReturnCycles + chip_->flash_interface().latency();
    add_cycles(overhead);
    previous_end_ = 0;
    previous_conditional_ = false;
    report_cost(current_ != nullptr ? current_->address : returned.return_address, current_ != nullptr ? current_->size : 0, 0,
                overhead);
    for (ExceptionObserver* o : exception_observers_) o->exception_returned(returned);
}

void CortexM0::report_entry(int e, uint32_t return_address, bool tail_chained, uint64_t overhead) {
    ExceptionState& ex = chip_->exceptions();
    ex.activate(e);
    active_.push_back({e, return_address});
    ex.current_exception = e;
    add_cycles(overhead);
    previous_end_ = 0;
    previous_conditional_ = false;
    const ExceptionEvent entered{e, return_address, now_, cycles_, tail_chained};
    for (ExceptionObserver* o : exception_observers_) o->exception_entered(entered);
    report_cost(next_pc_, 0, 0, overhead);
}

// ------------------------------------------------------------------ cost reports

void CortexM0::report_cost(uint32_t address, uint32_t size, uint32_t instructions, uint64_t cycles) {
    for (CostObserver* o : cost_observers_) o->cycles_spent(address, size, instructions, cycles);
}

void CortexM0::flush_block_cost() {
    if (!pending_cost_.valid) return;
    pending_cost_.valid = false;
    report_cost(pending_cost_.address, pending_cost_.size, pending_cost_.instructions, pending_cost_.cycles);
}

}  // namespace sim
