// The text of the core's fault reports: one line naming what happened, the
// address and, where the engine allows, the instruction.
#include <unicorn/unicorn.h>

#include "cortex_m0.h"
#include "register_block.h"

namespace sim {

RunResult CortexM0::fail(const std::string& message) {
    chip_->fault(message);  // the first fault is the one kept
    return stopped();
}

RunResult CortexM0::stopped() const {
    RunResult r;
    r.reason = StopReason::Fault;
    r.message = chip_->fault_message();
    r.halted = halted_;
    return r;
}

std::string CortexM0::engine_error(int err, uint32_t pc) const {
    std::string what = uc_strerror(static_cast<uc_err>(err));
    if (err == UC_ERR_INSN_INVALID) what = "undefined instruction (a HardFault on the chip)";
    if (err == UC_ERR_EXCEPTION) what = "CPU exception (SVC, BKPT or a fault; a HardFault on the chip)";
    return what + " at PC " + hex32(pc) + where();
}

bool CortexM0::on_invalid_memory(int type, uint64_t address64, int size, int64_t value) {
    const uint32_t address = static_cast<uint32_t>(address64);
    const uint32_t offset = address >= kFlashBase ? address - kFlashBase : address;
    if (type == UC_MEM_WRITE_PROT && (address >= kFlashBase || address < kFlashSize) && offset + static_cast<uint32_t>(size) <= kFlashSize)
        return on_flash_store(address, size, static_cast<uint32_t>(value));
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
    if (type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT) chip_->fault(what + where());
    else chip_->fault(what + describe_access(address));
    request_stop();
    return false;
}

std::string CortexM0::where() const {
    if (current_ == nullptr) return {};
    return " (in the code block at " + hex32(current_->address) + ")";
}

std::string CortexM0::describe_access(uint32_t address) const {
    if (current_ == nullptr) return {};
    if (access_pc_ && chip_->in_cpu_access) return " by the instruction at " + hex32(*access_pc_);
    // Elsewhere than a peripheral the engine reports the block, not the
    // instruction: find the load or store of the block whose address, with
    // the registers as they are at the access, is this one.
    const auto reg = [this](unsigned r) { return low_register(r); };
    for (const BlockCost::Access& a : current_->accesses) {
        const auto range = access_range(a.hw, reg);
        if (!range) continue;
        if (address - range->address < range->bytes) return " by the instruction at " + hex32(a.pc);
        // After write-back the base of an LDM/STM may already point past the list.
        if ((a.hw >> 12) == 0xC && range->address - address - 1 < range->bytes) return " by the instruction at " + hex32(a.pc);
    }
    return " in the code block at " + hex32(current_->address);
}

}  // namespace sim
