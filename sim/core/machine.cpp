// Loading an image onto one of the two cores.
#include "machine.h"

#include "cortex_m0.h"
#include "m0_core.h"

namespace sim {

namespace {
// Read at each two-argument load, so changing it affects later loads only; machines already built
// keep their core.
CoreKind g_default_core = CoreKind::Builtin;
}  // namespace

const char* core_name(CoreKind kind) { return kind == CoreKind::Builtin ? "builtin" : "unicorn"; }
CoreKind default_core() { return g_default_core; }
void set_default_core(CoreKind kind) { g_default_core = kind; }

std::unique_ptr<Machine> Machine::load(const std::string& elf_path, std::string& error) {
    return load(elf_path, error, default_core());
}

std::unique_ptr<Machine> Machine::load(const std::string& elf_path, std::string& error, CoreKind core) {
    auto image = ElfImage::load_file(elf_path, error);
    // Here `error` stays as load_file left it; the path is added below, for a core's failure only.
    if (!image) return nullptr;
    std::unique_ptr<Machine> machine;
    if (core == CoreKind::Builtin) machine = M0Core::create(std::move(*image), error);
    else machine = CortexM0::create(std::move(*image), error);
    // The core gets the image, not its path, so the path is put in front here: "x.elf: reason".
    if (!machine) error = elf_path + ": " + error;
    return machine;
}

}  // namespace sim
