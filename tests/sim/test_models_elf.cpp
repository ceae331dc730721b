// Crafted images: the loader refuses what does not fit the chip or is not a
// well-formed image with one line, never touching memory outside its arrays,
// and reads a large or endless file in bounded time and memory.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "cortex_m0.h"
#include "elf_image.h"
#include "mini_image.h"

namespace {

using sim::Machine;
using simtest::SegmentSpec;

// Builds small ELF32 images in memory, spoils one thing in each and checks the loader's error
// text, with intact images alongside to show that the damage is what gets refused. Most tests go
// through load_error, which writes the bytes to a file and calls Machine::load; the last two hand
// their bytes straight to ElfImage::parse. The fixed offsets follow the ELF32 layout: 32 holds the
// section table's offset, 46 its entry size, 48 the entry count and 50 the index of the section
// name table, and each section header takes 40 bytes.
constexpr uint32_t kFlash = 0x0800'0000u;
// The cases below count on 8 KiB of RAM, ending at 0x20002000, and 64 KiB of flash, ending at
// 0x08010000.
constexpr uint32_t kRam = 0x2000'0000u;

// A vector table whose reset entry is `reset`, then `b .` at 0x100.
std::vector<uint8_t> flash_with_reset(uint32_t reset) {
    // The bytes FE E7 are the Thumb branch to itself, stored low byte first; with them the image
    // is 0x102 bytes long.
    return simtest::with_vectors({{0, 0x2000'2000u}, {1, reset}}, {0xFE, 0xE7});
}

// The reset entry is the code's address 0x08000100 with bit 0 set, as Thumb code needs.
const std::vector<uint8_t> kGoodFlash = flash_with_reset(kFlash + 0x101);

// Loads `bytes` as a file; returns the error, empty when it loaded.
std::string load_error(const std::string& name, const std::vector<uint8_t>& bytes,
                       std::unique_ptr<Machine>* loaded = nullptr) {
    std::string error;
    auto m = Machine::load(simtest::write_file(name, bytes), error);
    // An empty string is the sign of success, so nothing may be left in it once a machine came
    // back.
    if (m) error.clear();
    if (loaded) *loaded = std::move(m);
    return error;
}

// Overwrites in place and never grows the vector, so the whole field must already lie inside it.
// The bytes go in host order, which matches these images on a little-endian host.
void put32(std::vector<uint8_t>& f, size_t at, uint32_t v) { std::memcpy(&f[at], &v, 4); }
void put16(std::vector<uint8_t>& f, size_t at, uint16_t v) { std::memcpy(&f[at], &v, 2); }

TEST(ElfLoader, SegmentsOutsideTheMemoriesAreRefusedWithoutWrapping) {
    struct Case {
        const char* name;
        SegmentSpec segment;
    };
    // Each size check has to hold without 32-bit wrapping. The single-byte overruns probe the
    // exact edge: 0x20001FFF plus 2 ends at 0x20002001, and 0x0800FF00 plus 0x101 ends at
    // 0x08010001. The last case wraps from 0xFFFFFFF0 to 0x10.
    const Case cases[] = {
        // 0x20001000 + 0xFFFFF100 wraps to 0x20000100 in 32 bits.
        {"ram_size_wraps", {kRam + 0x1000, std::vector<uint8_t>(64 * 1024, 0xAB), 0xFFFF'F100u}},
        {"ram_bss_wraps", {kRam + 0x1000, {}, 0xFFFF'F100u}},
        {"ram_one_past_the_end", {kRam + 0x1FFF, {}, 2}},
        {"flash_past_the_end", {kFlash + 0xFF00, std::vector<uint8_t>(0x101, 0), 0x101}},
        {"between_the_memories", {0x1000'0000u, std::vector<uint8_t>(4, 0), 4}},
        {"top_of_the_address_space", {0xFFFF'FFF0u, std::vector<uint8_t>(32, 0), 32}},
    };
    for (const Case& c : cases) {
        // The good flash segment comes along so that the reset vector is valid and the extra
        // segment is the only fault.
        const auto bytes = simtest::elf_bytes({{kFlash, kGoodFlash, static_cast<uint32_t>(kGoodFlash.size())}, c.segment});
        EXPECT_NE(load_error(std::string("sim_elf_") + c.name + ".elf", bytes).find("lies outside flash and RAM"),
                  std::string::npos)
            << c.name;
    }
}

// Linkers emit a loadable segment with no file bytes for .bss.
TEST(ElfLoader, SegmentWithoutFileBytesLoadsAsZeros) {
    const std::vector<uint8_t> data = {1, 2, 3, 4};
    // Four bytes from the file fill a segment of eight, so the other four must read as zero. The
    // last segment ends exactly at 0x20002000, the end of RAM, which is still allowed.
    const auto bytes = simtest::elf_bytes({{kFlash, kGoodFlash, static_cast<uint32_t>(kGoodFlash.size())},
                                           {kRam, data, 8},
                                           {kRam + 0x100, {}, 0x100},
                                           {kRam + 0x1F00, {}, 0x100}});
    std::unique_ptr<Machine> m;
    ASSERT_EQ(load_error("sim_elf_bss.elf", bytes, &m), "");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->read_memory(kRam, 8), (std::vector<uint8_t>{1, 2, 3, 4, 0, 0, 0, 0}));
    EXPECT_EQ(m->read_memory(kRam + 0x1FFC, 4), std::vector<uint8_t>(4, 0));
}

TEST(ElfLoader, ResetVectorMustStartAProgramInFlash) {
    struct Case {
        const char* name;
        uint32_t reset;
        const char* reason;  // nullptr: loads
    };
    // Erased flash gets its own message although 0xFFFFFFFF also lies outside flash. 0x08010001
    // without its Thumb bit is the first address past the end, and 0x101 loads because flash also
    // appears at address 0 for booting.
    const Case cases[] = {
        {"erased", 0xFFFF'FFFFu, "reset vector 0xFFFFFFFF: erased flash"},
        {"in_ram", kRam + 1, "reset vector 0x20000001 points outside flash"},
        {"past_flash", kFlash + 0x1'0001u, "points outside flash"},
        {"peripheral", 0x4002'1001u, "points outside flash"},
        {"no_thumb_bit", kFlash + 0x100, "has no Thumb bit"},
        {"flash", kFlash + 0x101, nullptr},
        {"boot_alias", 0x101, nullptr},
    };
    for (const Case& c : cases) {
        const std::string error = load_error(std::string("sim_elf_reset_") + c.name + ".elf",
                                             simtest::elf_bytes({{kFlash, flash_with_reset(c.reset), 0x102}}));
        if (c.reason) EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
        else EXPECT_EQ(error, "") << c.name;
    }
    // The first word, the stack the core starts on, must lie in RAM (its top included).
    const struct {
        // The stack grows down and moves before it stores, so the end of RAM is a valid start
        // while its first address leaves no room. 0x20001FFE becomes 0x20001FFC and loads.
        uint32_t stack;
        const char* reason;
    } stacks[] = {
        {0x2000'2000u, nullptr},
        {0x2000'1FFEu, nullptr},  // the core drops the low bits
        {0x2000'0000u, "initial stack pointer 0x20000000 lies outside RAM (0x20000000 to 0x20002000)"},
        {0x2000'2004u, "initial stack pointer 0x20002004 lies outside RAM"},
        {0x0800'1000u, "initial stack pointer 0x08001000 lies outside RAM"},
        {0xFFFF'FFFCu, "initial stack pointer 0xFFFFFFFC lies outside RAM"},
    };
    for (const auto& c : stacks) {
        const auto flash = simtest::with_vectors({{0, c.stack}, {1, kFlash + 0x101}}, {0xFE, 0xE7});
        const std::string error = load_error("sim_elf_stack.elf", simtest::elf_bytes({{kFlash, flash, 0x102}}));
        if (c.reason) EXPECT_NE(error.find(c.reason), std::string::npos) << std::hex << c.stack << ": " << error;
        else EXPECT_EQ(error, "") << std::hex << c.stack;
    }
    // A flash segment that leaves the vector table out: the reset entry reads erased.
    const auto bytes = simtest::elf_bytes({{kFlash + 0x100, {0xFE, 0xE7}, 2}});
    EXPECT_NE(load_error("sim_elf_reset_unwritten.elf", bytes).find("erased flash"), std::string::npos);
}

TEST(ElfLoader, TablesOutsideTheFileAreMalformed) {
    const auto good = simtest::elf_bytes({{kFlash, kGoodFlash, static_cast<uint32_t>(kGoodFlash.size())}},
                                         {{"Mode", kRam}});
    uint32_t shoff;
    std::memcpy(&shoff, &good[32], 4);
    struct Case {
        const char* name;
        // Section 1 is the symbol table, 2 its strings and 3 the section names, at shoff + 40, +
        // 80 and + 120. Within a header, 16 is the data's offset, 20 its size and 24 the linked
        // section.
        size_t at;  // a word of the file to replace
        uint32_t value;
        const char* reason;
    };
    const uint32_t size = static_cast<uint32_t>(good.size());
    // A table at size - 40 has room for one header only, so its start is in the file and its end
    // is not. A length of 0xFFFFFFF0 added to the offset wraps in 32 bits, and link 0 names the
    // empty first section.
    const Case cases[] = {
        {"sections_past_the_end", 32, size + 100, "section header table out of the file"},
        {"sections_straddle_the_end", 32, size - 40, "section header table out of the file"},
        {"symbols_past_the_end", shoff + 40 + 16, size + 16, "symbol table out of the file"},
        {"symbols_too_long", shoff + 40 + 20, 0xFFFF'FFF0u, "symbol table out of the file"},
        {"symbol_names_past_the_end", shoff + 80 + 16, size, "string table of the symbols out of the file"},
        {"symbol_names_unlinked", shoff + 40 + 24, 0, "string table of the symbols out of the file"},
        {"section_names_past_the_end", shoff + 120 + 20, size, "section name table out of the file"},
    };
    for (const Case& c : cases) {
        auto bytes = good;
        put32(bytes, c.at, c.value);
        const std::string error = load_error(std::string("sim_elf_") + c.name + ".elf", bytes);
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
    }
    auto small_entries = good;
    // Entries of 20 bytes are too short for a 40-byte section header.
    put16(small_entries, 46, 20);
    EXPECT_NE(load_error("sim_elf_small_sections.elf", small_entries).find("section header table"), std::string::npos);
    std::unique_ptr<Machine> m;
    // The unpatched image must load, or the refusals above would prove nothing about the patched
    // words.
    ASSERT_EQ(load_error("sim_elf_tables_good.elf", good, &m), "");
    EXPECT_EQ(m->symbol_address("Mode"), kRam);
}

TEST(ElfLoader, LargeOrEndlessFilesAreRefusedUnread) {
    std::string error;
    // A device such as this has no end and no useful file size, so the limit has to hold on the
    // bytes actually read.
    EXPECT_FALSE(Machine::load("/dev/zero", error));
    EXPECT_NE(error.find("larger than 8 MiB"), std::string::npos) << error;

    // A valid image padded past the limit.
    auto bytes = simtest::elf_bytes({{kFlash, kGoodFlash, static_cast<uint32_t>(kGoodFlash.size())}});
    // One byte over is refused and the exact limit loads, so the limit itself is allowed; the
    // padding zeros belong to no table.
    bytes.resize(sim::ElfImage::kMaxFileBytes + 1, 0);
    EXPECT_NE(load_error("sim_elf_huge.elf", bytes).find("larger than 8 MiB"), std::string::npos);
    bytes.resize(sim::ElfImage::kMaxFileBytes);
    EXPECT_EQ(load_error("sim_elf_at_the_limit.elf", bytes), "");
}

// 65,535 sections that each claim to be a symbol table spanning the whole
// section header table (2.6 MB): read once, not once per section.
TEST(ElfLoader, ManySymbolTablesLoadInLinearTime) {
    auto f = simtest::elf_bytes({{kFlash, kGoodFlash, static_cast<uint32_t>(kGoodFlash.size())}});
    while (f.size() % 4) f.push_back(0);
    const uint32_t strtab = static_cast<uint32_t>(f.size());
    f.insert(f.end(), {0, 'x', 0, 0});
    const uint32_t count = 0xFFFF, shoff = static_cast<uint32_t>(f.size());
    f.resize(shoff + 40 * size_t{count}, 0);
    // Section 0 stays all zero, as ELF requires. Sections 1 to 65,533 are symbol tables over the
    // same bytes, and the last one is the string table they all link to.
    for (uint32_t i = 1; i < count; ++i) {
        const size_t h = shoff + 40 * size_t{i};
        const bool last = i == count - 1;
        put32(f, h + 4, last ? 3 : 2);
        put32(f, h + 16, last ? strtab : shoff);
        // 40 * 65,535 bytes hold about 163,800 entries of 16 bytes; reading them again for each
        // table would come to more than ten billion.
        put32(f, h + 20, last ? 4 : 40 * count);
        put32(f, h + 24, count - 1);
        put32(f, h + 36, last ? 0 : 16);
    }
    put32(f, 32, shoff);
    put16(f, 46, 40);
    put16(f, 48, static_cast<uint16_t>(count));
    // Index 0 means there is no section name table.
    put16(f, 50, 0);
    std::string error;
    auto image = sim::ElfImage::parse(f, error);
    ASSERT_TRUE(image) << error;
    EXPECT_EQ(image->sections.size(), count);
}

// A string table with no terminator makes every offset name the rest of it:
// copying each would be quadratic, so the names have a budget.
TEST(ElfLoader, OverlappingNamesHaveABudget) {
    auto f = simtest::elf_bytes({{kFlash, kGoodFlash, static_cast<uint32_t>(kGoodFlash.size())}});
    // 1 MiB of letters with no zero byte, so a name runs from its offset to the end of the table.
    const uint32_t strtab = static_cast<uint32_t>(f.size()), strtab_size = 1u << 20;
    f.resize(f.size() + strtab_size, 'A');
    const uint32_t symbols = 20000, symtab = static_cast<uint32_t>(f.size());
    f.resize(symtab + 16 * size_t{symbols}, 0);
    for (uint32_t i = 0; i < symbols; ++i) {
        // Name i is 1 MiB less i bytes long. The first sixteen come to 120 bytes under 16 MiB and
        // the next one crosses it; all 20,000 would need about 19 GiB.
        put32(f, symtab + 16 * size_t{i}, i);
        // Byte 12 is the symbol's info field; 0x10 makes it global with no type.
        f[symtab + 16 * size_t{i} + 12] = 0x10;
    }
    const uint32_t shoff = static_cast<uint32_t>(f.size());
    // Three headers: the empty one, the symbol table and its strings, which the link value 2
    // points to.
    f.resize(shoff + 3 * 40, 0);
    put32(f, shoff + 40 + 4, 2);
    put32(f, shoff + 40 + 16, symtab);
    put32(f, shoff + 40 + 20, 16 * symbols);
    put32(f, shoff + 40 + 24, 2);
    put32(f, shoff + 40 + 36, 16);
    put32(f, shoff + 80 + 4, 3);
    put32(f, shoff + 80 + 16, strtab);
    put32(f, shoff + 80 + 20, strtab_size);
    put32(f, 32, shoff);
    put16(f, 48, 3);
    put16(f, 50, 0);
    std::string error;
    EXPECT_FALSE(sim::ElfImage::parse(f, error));
    EXPECT_NE(error.find("names of sections and symbols longer than 16 MiB"), std::string::npos) << error;
}

}  // namespace
