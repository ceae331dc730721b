// The lockstep checker: the builtin core runs the image, and the Unicorn
// engine executes the same instructions from the same state. At every block
// boundary (a change of flow, an exception taken) the two are compared:
// R0-R15, the flags and IPSR, MSP, PSP, PRIMASK, CONTROL, and the sequence of
// data accesses with their values; every few blocks the whole RAM too.
// Peripheral reads are answered to Unicorn with the values the builtin core
// read (the models are the builtin core's), so only the instruction set is
// compared. Exception entry and return are the builtin core's own (the
// engine has none): after each, Unicorn takes the builtin core's state.
//
// Known differences of the engine, which are not reported: it executes
// loads and stores at unaligned addresses (the chip, and the builtin core,
// take a HardFault: the run ends there with a fault); it has no peripheral
// models, no exception model and no stack watch, so a fault the builtin core
// finds there is not the engine's to confirm.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "m0_core.h"

struct uc_struct;

namespace sim {

class LockstepChecker : public CoreTracer {
public:
    // Attaches itself to `core` (as its tracer) with Unicorn in the core's
    // present state. Null and a reason if the engine cannot be set up.
    static std::unique_ptr<LockstepChecker> attach(M0Core& core, std::string& error);
    ~LockstepChecker() override;

    // The first difference found (then the checker stops comparing), or nullopt.
    const std::optional<std::string>& difference() const { return difference_; }
    uint64_t blocks() const { return blocks_; }
    uint64_t instructions() const { return instructions_; }
    // How often the whole RAM is compared, in blocks (default 64).
    void set_ram_interval(uint64_t blocks) { ram_interval_ = blocks == 0 ? 1 : blocks; }
    // Compares after every instruction (and RAM after every one), not only
    // at the ends of straight runs: for short runs of random code.
    void compare_every_instruction(bool on);
    // After the run: where the builtin core faulted, the engine must fault
    // on the same instruction (the instruction-by-instruction mode only),
    // unless it is one of the known differences.
    void finish();

    void access(const CoreAccess& access) override;
    void block_end(const CoreState& state, uint32_t instructions, End end) override;
    void state_set(const CoreState& state, const std::array<uint8_t, kRamSize>& ram) override;
    void ram_written(uint32_t offset, const uint8_t* bytes, unsigned size) override;

    // Engine callbacks (public for the C trampolines).
    uint64_t engine_read(uint32_t address, unsigned size);
    void engine_write(uint32_t address, unsigned size, uint32_t value);
    void engine_memory(uint32_t address, unsigned size, uint32_t value, bool write);

private:
    explicit LockstepChecker(M0Core& core);
    bool init(std::string& error);
    void load_state(const CoreState& state);
    CoreState engine_state() const;
    void differ(const std::string& what, const CoreState& builtin, const CoreState& engine);
    std::string describe(const CoreState& s) const;

    M0Core& core_;
    uc_struct* uc_ = nullptr;
    std::array<uint8_t, kRamSize> ram_{};  // the engine's own RAM
    // The builtin core's accesses of the block being checked, and the
    // engine's as it replays it.
    std::vector<CoreAccess> expected_, seen_;
    size_t replayed_ = 0;  // peripheral reads answered so far
    uint32_t block_start_ = 0;
    uint64_t blocks_ = 0, instructions_ = 0, ram_interval_ = 64;
    bool every_instruction_ = false;
    std::optional<std::string> difference_;
    std::vector<std::unique_ptr<std::pair<LockstepChecker*, uint32_t>>> windows_;  // the engine's MMIO windows: checker and base
};

}  // namespace sim
