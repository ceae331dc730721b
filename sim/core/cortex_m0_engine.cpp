// The Unicorn glue of the core: loading the image into the chip's memories,
// the memory map (flash, its boot alias, RAM, one window per peripheral),
// the engine's callbacks and register access.
#include <unicorn/unicorn.h>

#include <cstring>

#include "cortex_m0.h"
#include "debug_registers.h"
#include "power_flash.h"
#include "register_block.h"

namespace sim {

namespace {

// The engine hands over an offset from the start of the window, so the window's base is added
// back: offset 0x14 in a window based at 0x40000400 becomes 0x40000414. The handlers behind it
// work on absolute addresses.
uint64_t mmio_read(uc_engine*, uint64_t offset, unsigned size, void* user) {
    auto* w = static_cast<MmioWindow*>(user);
    return w->machine->on_mmio_read(*w, w->base + static_cast<uint32_t>(offset), size);
}

void mmio_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
    auto* w = static_cast<MmioWindow*>(user);
    w->machine->on_mmio_write(*w, w->base + static_cast<uint32_t>(offset), size, value);
}

void trace_hook(uc_engine*, uint64_t address, uint32_t, void* user) {
    static_cast<CortexM0*>(user)->on_traced(static_cast<uint32_t>(address));
}

void block_hook(uc_engine*, uint64_t address, uint32_t size, void* user) {
    static_cast<CortexM0*>(user)->on_block(address, size);
}

// The return value goes back to the engine: true lets the access go ahead, false ends the run with
// an error.
bool invalid_hook(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t value, void* user) {
    return static_cast<CortexM0*>(user)->on_invalid_memory(static_cast<int>(type), address, size, value);
}

}  // namespace

// Construction cannot report an error, so all that can fail sits in init. When init fails, the
// half-built core is destroyed on return and the destructor closes the engine if it was opened.
std::unique_ptr<CortexM0> CortexM0::create(ElfImage image, std::string& error) {
    std::unique_ptr<CortexM0> m(new CortexM0(std::move(image)));
    if (!m->init(error)) return nullptr;
    return m;
}

// blocks_ keeps a pointer into the flash array of chip_, so chip_ must be declared before blocks_
// in the class: members are initialised in the order of declaration, not in the order of this
// list.
CortexM0::CortexM0(ElfImage image)
    : image_(std::move(image)), chip_(std::make_unique<Chip>()), blocks_(chip_->flash().data()) {}

CortexM0::~CortexM0() {
    if (uc_) uc_close(uc_);
}

// The order matters: the image must be in flash before reset_core reads the vectors, and the
// engine must be open and mapped before registers are set or hooks added.
bool CortexM0::init(std::string& error) {
    if (!image_.load_into({kFlashBase, chip_->flash()}, {kRamBase, chip_->ram()}, error)) return false;

    if (uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_) != UC_ERR_OK) {
        error = "cannot open the CPU engine";
        return false;
    }
    // The model has to be chosen before the engine sets itself up, which the first mapping
    // triggers; it must therefore stay ahead of map_memory.
    uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M0);
    if (!map_memory(error)) return false;

    uc_hook hook;
    // A begin of 1 above an end of 0 is the engine's way of saying every address. The handle is
    // overwritten by the next call because these hooks last as long as the engine.
    uc_hook_add(uc_, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(block_hook), this, 1, 0);
    uc_hook_add(uc_, &hook, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(invalid_hook), this, 1, 0);

    chip_->exceptions().on_change = [this] { check_interrupts_ = true; };
    chip_->on_clock_change([this] { cycle_ps_ = period_of(chip_->clocks().hclk); });
    chip_->describe_access = [this](uint32_t address) { return describe_access(address); };
    chip_->core_debug().connect_core([this](int n) { return read_register(n); },
                                     [this](int n, uint32_t value) { write_register(n, value); });
    chip_->fpb().on_change([this] { sync_fpb(); });
    chip_->dwt().on_change([this] { sync_dwt(); });
    // Changes are only queued here. Old translations and block analyses stay in use until
    // drop_changed_code works through the queue.
    chip_->on_flash_change([this](uint32_t address, uint32_t length) { changed_code_.push_back({address, length}); });

    if (!reset_core()) {
        error = "the reset vector leads nowhere (no Thumb bit, or outside flash and RAM)";
        return false;
    }
    fetch_.configure(chip_->flash_interface());
    // The start value is the SP that reset_core has just loaded from the vector table, so this
    // cannot move above the reset.
    stack_.start(register_value(UC_ARM_REG_SP), image_);
    return true;
}

bool CortexM0::reset_core() {
    // MSP and PC from the vector table at address 0 (the flash alias),
    // Thread mode, privileged, main stack, interrupts enabled.
    uint32_t sp, pc;
    std::memcpy(&sp, chip_->flash().data(), 4);
    std::memcpy(&pc, chip_->flash().data() + 4, 4);
    // CONTROL goes first: 0 selects the main stack, so that the SP written below is the same
    // register as MSP.
    set_reg(UC_ARM_REG_CONTROL, 0);
    set_reg(UC_ARM_REG_PRIMASK, 0);
    set_reg(UC_ARM_REG_IPSR, 0);
    set_reg(UC_ARM_REG_MSP, sp);
    set_reg(UC_ARM_REG_SP, sp);
    set_reg(UC_ARM_REG_LR, 0xFFFF'FFFFu);
    // An erased vector (0xFFFFFFFF) or one without the Thumb bit: the first
    // fetch faults during reset, and the core locks up.
    const uint32_t entry = pc & ~1u;
    // An erased vector 0xFFFFFFFF has the Thumb bit set and would pass that test alone; its entry
    // 0xFFFFFFFE lies in none of the three ranges, which is what rejects it. Each range subtracts
    // the base only after checking that the entry is not below it.
    const bool code = (entry >= kFlashBase && entry - kFlashBase < kFlashSize) || entry < kFlashSize ||
                      (entry >= kRamBase && entry - kRamBase < kRamSize);
    const bool runs = (pc & 1u) && code;
    next_pc_ = runs ? entry : kLockupPc;
    chip_->core_debug().reset_done(!runs);
    return runs;
}

void CortexM0::add_trace_hook(uint32_t address, uint32_t size) {
    uc_hook hook = 0;
    // The end of a hook range is inclusive: address 0x100 with size 4 covers 0x100 to 0x103. The
    // size must be at least 1, since 0 would put the end below the start, which means every
    // address.
    uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(trace_hook), this, address, uint64_t{address} + size - 1);
}

void CortexM0::remove_translations(uint32_t address, uint32_t length) {
    // Here the end is exclusive, unlike in add_trace_hook. The sum is made in 64 bits so that a
    // range up to the top of the address space does not wrap.
    uc_ctl_remove_cache(uc_, address, uint64_t{address} + length);
}

bool CortexM0::map_memory(std::string& error) {
    // Flash at its address and at the boot alias (booting from main flash),
    // RAM, and one window per peripheral.
    uint8_t* flash = chip_->flash().data();
    // Both flash mappings use the same host bytes, so a change shows at either address. They lack
    // write permission, so that a store to flash ends up in on_invalid_memory and from there in
    // on_flash_store.
    if (uc_mem_map_ptr(uc_, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash) != UC_ERR_OK ||
        uc_mem_map_ptr(uc_, 0, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash) != UC_ERR_OK ||
        uc_mem_map_ptr(uc_, kRamBase, kRamSize, UC_PROT_ALL, chip_->ram().data()) != UC_ERR_OK) {
        error = "cannot map the memories";
        return false;
    }
    auto map_window = [&](uint32_t base, uint32_t size, bool ioport, Peripheral* only) {
        // The engine keeps the raw pointer to the window as its user data. Each window is its own
        // heap object, so the pointer stays good when the vector grows.
        windows_.push_back(std::make_unique<MmioWindow>(MmioWindow{this, base, ioport, only}));
        return uc_mmio_map(uc_, base, size, mmio_read, windows_.back().get(), mmio_write, windows_.back().get()) == UC_ERR_OK;
    };
    for (Peripheral* p : chip_->peripherals()) {
        if (p->base() >= 0xE000'0000u) continue;  // the private peripherals share one window below
        // The base is rounded down to 1 KiB: 0x40000414 gives 0x40000400. Two peripherals within
        // the same 1 KiB would make the second mapping fail.
        if (!map_window(p->base() & ~0x3FFu, 0x400, p->base() >= 0x5000'0000u, p)) {
            error = "cannot map the window of " + p->name();
            return false;
        }
    }
    if (!map_window(0xE000'E000u, 0x1000, false, nullptr)) {
        error = "cannot map the system control space";
        return false;
    }
    return true;
}

uint32_t CortexM0::register_value(int uc_register) const {
    uint32_t v = 0;
    uc_reg_read(uc_, uc_register, &v);
    return v;
}

void CortexM0::set_reg(int uc_register, uint32_t value) { uc_reg_write(uc_, uc_register, &value); }

bool CortexM0::primask() const { return register_value(UC_ARM_REG_PRIMASK) & 1u; }

// The engine is told to stop once per request; the flag swallows repeats until it is cleared.
void CortexM0::request_stop() {
    if (!stop_requested_) uc_emu_stop(uc_);
    stop_requested_ = true;
}

void CortexM0::stop_before(uint32_t pc) {
    // The engine's PC is only as fresh as its last code hook: the address
    // the run goes on from is kept here.
    resume_pc_ = pc;
    request_stop();
}

// An address the engine cannot read yields 0, with no error to the caller.
uint16_t CortexM0::fetch16(uint32_t address) const {
    uint16_t v = 0;
    uc_mem_read(uc_, address, &v, 2);
    return v;
}

namespace {
Peripheral* peripheral_in(const MmioWindow& w, Chip& chip, uint32_t address) {
    if (w.peripheral == nullptr) return chip.peripheral_at(address);
    // A window can be larger than the registers of its peripheral; an address in the rest gives
    // null, which the callers report as a fault.
    return w.peripheral->contains(address) ? w.peripheral : nullptr;
}
}  // namespace

uint64_t CortexM0::on_mmio_read(const MmioWindow& window, uint32_t address, unsigned size) {
    // The flash must show its true cells before a register access, because the peripheral behind
    // it may look at them.
    if (!flash_cells_.empty()) restore_flash_cells();
    prepare_access(address, size, false, window.ioport);
    uint32_t value = 0;
    Peripheral* p = peripheral_in(window, *chip_, address);
    // The flag covers the fault call as well, since describe_access names the exact instruction
    // only while it is set.
    chip_->in_cpu_access = true;
    if (p == nullptr) chip_->fault(std::to_string(size * 8) + "-bit read of " + hex32(address) + ", where nothing is modelled");
    else value = p->read(address - p->base(), size);
    chip_->in_cpu_access = false;
    if (chip_->faulted()) request_stop();
    return value;
}

void CortexM0::on_mmio_write(const MmioWindow& window, uint32_t address, unsigned size, uint64_t value) {
    if (!flash_cells_.empty()) restore_flash_cells();
    prepare_access(address, size, true, window.ioport);
    Peripheral* p = peripheral_in(window, *chip_, address);
    chip_->in_cpu_access = true;
    if (p == nullptr)
        chip_->fault(std::to_string(size * 8) + "-bit write of " + hex32(static_cast<uint32_t>(value)) + " to " + hex32(address) +
                     ", where nothing is modelled");
    else p->write(address - p->base(), size, static_cast<uint32_t>(value));
    chip_->in_cpu_access = false;
    // A write to the flash interface may change how instructions are fetched, so the fetch model
    // takes over the new settings at once.
    if (p == static_cast<Peripheral*>(&chip_->flash_interface())) fetch_.configure(chip_->flash_interface());
    if (p != nullptr) chip_->notify_register_write(address, static_cast<uint32_t>(value));
    if (chip_->faulted() || chip_->system_reset_requested()) request_stop();
}

bool CortexM0::on_flash_store(uint32_t address, int size, uint32_t value) {
    // The store goes to the flash interface, as the bus takes it; the engine
    // then writes it into its own view of the flash, which is put back as it
    // was before anything looks (the cells change when the operation ends).
    if (!flash_cells_.empty()) restore_flash_cells();
    // Addresses in the boot alias are offsets already: 0x100 and kFlashBase + 0x100 both give
    // 0x100.
    const uint32_t offset = address >= kFlashBase ? address - kFlashBase : address;
    uint32_t was = 0;
    // The old bytes must be saved before the bus write. The buffer holds four bytes, so size must
    // not exceed 4.
    std::memcpy(&was, &chip_->flash()[offset], static_cast<size_t>(size));
    chip_->in_cpu_access = true;
    chip_->bus_write(address, static_cast<unsigned>(size), value);
    chip_->in_cpu_access = false;
    if (chip_->faulted()) {
        request_stop();
        return false;
    }
    flash_cells_.push_back({offset, static_cast<uint32_t>(size), was});
    return true;
}

void CortexM0::restore_flash_cells() {
    // on_flash_store empties the list before it adds to it, so overlapping saved ranges cannot
    // pile up and the order of restoring does not matter.
    for (const FlashCells& c : flash_cells_) std::memcpy(&chip_->flash()[c.offset], &c.was, c.bytes);
    flash_cells_.clear();
}

void CortexM0::drop_changed_code() {
    for (const CodeRange& r : changed_code_) {
        remove_translations(r.address, r.length);
        blocks_.forget(r.address, r.length);
        if (r.address >= kFlashBase && r.address - kFlashBase < kFlashSize) {  // and where the boot alias shows them
            // The engine and the block cache both go by address, so code run through the alias has
            // entries of its own that the first two calls do not reach.
            remove_translations(r.address - kFlashBase, r.length);
            blocks_.forget(r.address - kFlashBase, r.length);
        }
    }
    changed_code_.clear();
}

}  // namespace sim
