// The functions of a firmware image, from the FUNC symbols (with sizes) of
// its ELF symbol table: which function an address belongs to. Addresses
// outside every function belong to the gap between two functions, which
// gets a name of its own: its start address, like "0x08001234".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sim {

class ElfImage;

// An address as the profile writes it: "0x" and eight lower-case hex digits.
std::string address_name(uint32_t address);

class FunctionTable {
public:
    struct Function {
        std::string name;   // demangled
        uint32_t start = 0;
        uint32_t size = 0;  // 0 for a gap
    };

    // The FUNC symbols of a firmware image, read by the board's own ELF
    // loader. On failure returns nullopt with a one-line reason in `error`.
    static std::optional<FunctionTable> from_elf_file(const std::string& path, std::string& error);
    static std::optional<FunctionTable> from_elf(const std::vector<uint8_t>& bytes, std::string& error);
    static FunctionTable from_image(const ElfImage& image);
    // From a list of functions (tests, images without symbols).
    explicit FunctionTable(std::vector<Function> functions);

    // The index of the function (or gap) holding `address`; stable for the
    // table's lifetime. Gaps are added on first use.
    uint32_t index_of(uint32_t address);
    const Function& function(uint32_t index) const { return functions_[index]; }
    size_t size() const { return functions_.size(); }

private:
    std::vector<Function> functions_;            // symbols first (by start), then gaps as met
    std::vector<uint32_t> by_start_;             // indices of the symbols, sorted by start
    std::map<uint32_t, uint32_t> gaps_;          // gap start -> index
};

}  // namespace sim
