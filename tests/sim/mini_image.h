// Tiny hand-assembled Thumb programs packed into an ELF file, for tests of
// the CPU side that must not depend on the firmware image.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace simtest {

// A Thumb-1 assembler for the handful of encodings the tests use, with
// labels and a literal pool at the end.
class MiniAsm {
public:
    explicit MiniAsm(uint32_t origin) : origin_(origin) {}

    uint32_t here() const { return origin_ + 2 * static_cast<uint32_t>(code_.size()); }
    void label(const std::string& name) { labels_[name] = here(); }
    void raw(uint16_t hw) { code_.push_back(hw); }

    void movs(int rd, int imm) { raw(static_cast<uint16_t>(0x2000 | (rd << 8) | imm)); }
    void adds(int rd, int imm) { raw(static_cast<uint16_t>(0x3000 | (rd << 8) | imm)); }
    void cmp(int rn, int imm) { raw(static_cast<uint16_t>(0x2800 | (rn << 8) | imm)); }
    void str(int rt, int rn, int word) { raw(static_cast<uint16_t>(0x6000 | (word << 6) | (rn << 3) | rt)); }
    void ldr(int rt, int rn, int word) { raw(static_cast<uint16_t>(0x6800 | (word << 6) | (rn << 3) | rt)); }
    void bx_lr() { raw(0x4770); }
    void mov_from_lr(int rd) { raw(static_cast<uint16_t>(0x4670 | rd)); }
    void mov_to_sp(int rm) { raw(static_cast<uint16_t>(0x4685 | (rm << 3))); }
    void push_r4_lr() { raw(0xB510); }
    void b(const std::string& target) { fix(target, 'b'); }
    void beq(const std::string& target) { fix(target, 0); }
    void bne(const std::string& target) { fix(target, 1); }
    void bmi(const std::string& target) { fix(target, 4); }
    void lsls(int rd, int rm, int shift) { raw(static_cast<uint16_t>((shift << 6) | (rm << 3) | rd)); }
    void bkpt(int imm) { raw(static_cast<uint16_t>(0xBE00 | imm)); }
    // LDR rt, =value (from the literal pool).
    void ldr_const(int rt, uint32_t value) {
        literal_fixups_.push_back({code_.size(), rt, value});
        raw(0);
    }

    // Resolves labels and appends the literal pool; returns the bytes.
    std::vector<uint8_t> finish() {
        if (code_.size() % 2) raw(0xBF00);  // align the pool to a word
        std::map<uint32_t, uint32_t> pool;  // value -> address
        for (const auto& f : literal_fixups_) {
            if (!pool.count(f.value)) {
                pool[f.value] = here();
                raw(static_cast<uint16_t>(f.value));
                raw(static_cast<uint16_t>(f.value >> 16));
            }
            const uint32_t pc = origin_ + 2 * static_cast<uint32_t>(f.index);
            const uint32_t offset = pool[f.value] - ((pc + 4) & ~3u);
            code_[f.index] = static_cast<uint16_t>(0x4800 | (f.rt << 8) | (offset / 4));
        }
        for (const auto& f : branch_fixups_) {
            const uint32_t pc = origin_ + 2 * static_cast<uint32_t>(f.index);
            const int32_t offset = static_cast<int32_t>(labels_.at(f.target) - (pc + 4));
            code_[f.index] = f.kind == 'b' ? static_cast<uint16_t>(0xE000 | ((offset >> 1) & 0x7FF))
                                           : static_cast<uint16_t>(0xD000 | (f.kind << 8) | ((offset >> 1) & 0xFF));
        }
        std::vector<uint8_t> out(code_.size() * 2);
        if (!out.empty()) std::memcpy(out.data(), code_.data(), out.size());
        return out;
    }
    uint32_t address_of(const std::string& name) const { return labels_.at(name); }

private:
    void fix(const std::string& target, int kind) {
        branch_fixups_.push_back({code_.size(), target, kind});
        raw(0);
    }
    struct BranchFixup {
        size_t index;
        std::string target;
        int kind;
    };
    struct LiteralFixup {
        size_t index;
        int rt;
        uint32_t value;
    };
    uint32_t origin_;
    std::vector<uint16_t> code_;
    std::map<std::string, uint32_t> labels_;
    std::vector<BranchFixup> branch_fixups_;
    std::vector<LiteralFixup> literal_fixups_;
};

struct SegmentSpec {
    uint32_t paddr;
    std::vector<uint8_t> bytes;  // the file bytes
    uint32_t memsz;
};

// An executable ELF: program headers for `segments`, their bytes, and a
// symbol table with `symbols`, with the section headers last.
inline std::vector<uint8_t> elf_bytes(const std::vector<SegmentSpec>& segments,
                                      const std::map<std::string, uint32_t>& symbols = {}) {
    const uint32_t phnum = static_cast<uint32_t>(segments.size());
    std::vector<uint8_t> f(52 + 32 * phnum, 0);
    auto u16 = [&](size_t at, uint16_t v) { std::memcpy(&f[at], &v, 2); };
    auto u32 = [&](size_t at, uint32_t v) { std::memcpy(&f[at], &v, 4); };
    auto append32 = [&](std::vector<uint8_t>& to, uint32_t v) {
        const size_t at = to.size();
        to.resize(at + 4);
        std::memcpy(&to[at], &v, 4);
    };
    std::memcpy(f.data(), "\x7F" "ELF", 4);
    f[4] = 1;  // 32-bit
    f[5] = 1;  // little-endian
    f[6] = 1;
    u16(16, 2);   // executable
    u16(18, 40);  // ARM
    u32(20, 1);
    u32(24, 0x0800'0000u);
    u32(28, 52);  // program headers
    u16(40, 52);
    u16(42, 32);
    u16(44, static_cast<uint16_t>(phnum));
    for (uint32_t i = 0; i < phnum; ++i) {
        const SegmentSpec& seg = segments[i];
        const size_t h = 52 + 32 * i;
        u32(h + 0, 1);  // PT_LOAD
        u32(h + 4, static_cast<uint32_t>(f.size()));
        u32(h + 8, seg.paddr);
        u32(h + 12, seg.paddr);
        u32(h + 16, static_cast<uint32_t>(seg.bytes.size()));
        u32(h + 20, seg.memsz);
        u32(h + 24, 5);
        f.insert(f.end(), seg.bytes.begin(), seg.bytes.end());
    }

    // .symtab, .strtab, .shstrtab and their section headers.
    std::vector<uint8_t> strtab(1, 0), symtab(16, 0);
    for (const auto& [sym, value] : symbols) {
        append32(symtab, static_cast<uint32_t>(strtab.size()));
        append32(symtab, value);
        append32(symtab, 0);
        symtab.insert(symtab.end(), {0x10 /* global, no type */, 0, 0xF1, 0xFF /* absolute */});
        strtab.insert(strtab.end(), sym.begin(), sym.end());
        strtab.push_back(0);
    }
    const std::string shstr = std::string("\0.symtab\0.strtab\0.shstrtab\0", 27);
    while (f.size() % 4) f.push_back(0);
    const uint32_t symtab_off = static_cast<uint32_t>(f.size());
    f.insert(f.end(), symtab.begin(), symtab.end());
    const uint32_t strtab_off = static_cast<uint32_t>(f.size());
    f.insert(f.end(), strtab.begin(), strtab.end());
    const uint32_t shstr_off = static_cast<uint32_t>(f.size());
    f.insert(f.end(), shstr.begin(), shstr.end());
    while (f.size() % 4) f.push_back(0);
    const uint32_t shoff = static_cast<uint32_t>(f.size());
    auto section = [&](uint32_t name, uint32_t type, uint32_t off, uint32_t size, uint32_t link, uint32_t entsize) {
        for (uint32_t v : {name, type, 0u, 0u, off, size, link, 0u, 4u, entsize}) append32(f, v);
    };
    section(0, 0, 0, 0, 0, 0);
    section(1, 2, symtab_off, static_cast<uint32_t>(symtab.size()), 2, 16);
    section(9, 3, strtab_off, static_cast<uint32_t>(strtab.size()), 0, 0);
    section(17, 3, shstr_off, static_cast<uint32_t>(shstr.size()), 0, 0);
    u32(32, shoff);
    u16(46, 40);
    u16(48, 4);
    u16(50, 3);
    return f;
}

// Writes `bytes` to a file of the temp folder; returns its path.
inline std::string write_file(const std::string& name, const std::vector<uint8_t>& bytes) {
    const auto path = (std::filesystem::temp_directory_path() / name).string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

// Writes an executable ELF with one loadable segment holding `flash` at
// 0x08000000 and a symbol table with `symbols`. Returns the file's path.
inline std::string write_elf(const std::string& name, const std::vector<uint8_t>& flash,
                             const std::map<std::string, uint32_t>& symbols = {}) {
    return write_file(name, elf_bytes({{0x0800'0000u, flash, static_cast<uint32_t>(flash.size())}}, symbols));
}

// A flash image: vector table (entries by exception number) then code at 0x100.
inline std::vector<uint8_t> with_vectors(const std::map<int, uint32_t>& vectors, const std::vector<uint8_t>& code) {
    std::vector<uint8_t> flash(0x100, 0);
    for (const auto& [n, v] : vectors) std::memcpy(&flash[4 * static_cast<size_t>(n)], &v, 4);
    flash.insert(flash.end(), code.begin(), code.end());
    return flash;
}

}  // namespace simtest
