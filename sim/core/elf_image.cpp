#include "elf_image.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "register_block.h"

namespace sim {

namespace {
constexpr uint16_t kEtExec = 2;
constexpr uint16_t kEmArm = 40;
constexpr uint32_t kPtLoad = 1;
constexpr uint32_t kShtSymtab = 2;
constexpr uint32_t kShtNobits = 8;
constexpr uint32_t kShfAlloc = 2;

// Every name is copied out of the file, and names may overlap (a string table
// without terminators gives each offset the rest of the table): a budget on
// the bytes copied keeps a crafted file from making loading quadratic.
constexpr uint64_t kMaxNameBytes = 16u << 20;

struct Reader {
    const std::vector<uint8_t>& b;
    uint64_t names_left = kMaxNameBytes;
    bool ok(uint64_t off, uint64_t len) const { return off <= b.size() && len <= b.size() - off; }
    uint16_t u16(uint64_t off) const { return static_cast<uint16_t>(b[off] | (b[off + 1] << 8)); }
    uint32_t u32(uint64_t off) const {
        return static_cast<uint32_t>(b[off]) | (static_cast<uint32_t>(b[off + 1]) << 8) |
               (static_cast<uint32_t>(b[off + 2]) << 16) | (static_cast<uint32_t>(b[off + 3]) << 24);
    }
    std::string str(uint64_t table, uint64_t table_size, uint32_t index) {
        if (index >= table_size || !ok(table, table_size)) return {};
        const char* p = reinterpret_cast<const char*>(&b[table + index]);
        const size_t length = strnlen(p, std::min<uint64_t>(table_size - index, names_left));
        names_left = length < names_left ? names_left - length : 0;
        return std::string(p, length);
    }
};
}  // namespace

std::optional<uint32_t> ElfImage::symbol(const std::string& name) const {
    auto it = symbols.find(name);
    if (it == symbols.end()) return std::nullopt;
    return it->second;
}

std::optional<ElfImage> ElfImage::load_file(const std::string& path, std::string& error) {
    // Opened without waiting: a FIFO that no one writes reads as empty
    // instead of holding the program until a signal; then read as usual.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        const int why = fd < 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : errno;
        if (fd >= 0) ::close(fd);
        error = "cannot open " + path + ": " + std::strerror(why);
        return std::nullopt;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // A bounded read: a device that never ends (/dev/zero) stops at the limit.
    std::vector<uint8_t> bytes;
    constexpr size_t kChunk = 64 * 1024;
    bool failed = false;
    while (bytes.size() <= kMaxFileBytes) {
        const size_t at = bytes.size();
        bytes.resize(at + kChunk);
        // (A stop signal interrupts it: EINTR, a failed read.)
        const ssize_t n = ::read(fd, bytes.data() + at, kChunk);
        bytes.resize(at + static_cast<size_t>(n > 0 ? n : 0));
        if (n <= 0) {
            failed = n < 0;
            break;
        }
    }
    const int read_errno = errno;
    ::close(fd);
    if (bytes.size() > kMaxFileBytes) {
        error = path + ": larger than " + std::to_string(kMaxFileBytes >> 20) + " MiB, the limit for an image of this chip";
        return std::nullopt;
    }
    if (failed) {
        error = "cannot read " + path + ": " + std::strerror(read_errno);
        return std::nullopt;
    }
    auto image = parse(bytes, error);
    if (!image) error = path + ": " + error;
    return image;
}

std::string demangle(const std::string& symbol) {
    int status = -1;
    char* demangled = abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled != nullptr ? demangled : symbol;
    std::free(demangled);
    return name;
}

namespace {
// "_Z10reset_portv" -> "reset_port", "_ZN4Scan4stepEi" -> "Scan::step";
// a name that is not mangled stays as it is.
std::string source_name(const std::string& symbol) {
    const std::string name = demangle(symbol);
    if (name == symbol) return name;
    // Cut the parameter list: the first '(' outside template arguments.
    int depth = 0;
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '<') ++depth;
        else if (name[i] == '>') --depth;
        else if (name[i] == '(' && depth == 0 && i > 0) return name.substr(0, i);
    }
    return name;
}
}  // namespace

std::optional<ElfImage> ElfImage::parse(const std::vector<uint8_t>& bytes, std::string& error) {
    Reader r{bytes};
    if (!r.ok(0, 52) || std::memcmp(bytes.data(), "\x7F" "ELF", 4) != 0) {
        error = "not an ELF file";
        return std::nullopt;
    }
    if (bytes[4] != 1) {
        error = "not a 32-bit ELF file";
        return std::nullopt;
    }
    if (bytes[5] != 1) {
        error = "not a little-endian ELF file";
        return std::nullopt;
    }
    if (r.u16(18) != kEmArm) {
        error = "not an ARM executable (e_machine " + std::to_string(r.u16(18)) + ")";
        return std::nullopt;
    }
    if (r.u16(16) != kEtExec) {
        error = "not an executable (e_type " + std::to_string(r.u16(16)) + ")";
        return std::nullopt;
    }
    ElfImage image;
    image.entry = r.u32(24);
    const uint32_t phoff = r.u32(28), shoff = r.u32(32);
    const uint16_t phentsize = r.u16(42), phnum = r.u16(44), shentsize = r.u16(46), shnum = r.u16(48), shstrndx = r.u16(50);

    if (phnum > 0 && (phentsize < 32 || !r.ok(phoff, uint64_t{phentsize} * phnum))) {
        error = "program header table out of the file";
        return std::nullopt;
    }
    for (uint32_t i = 0; i < phnum; ++i) {
        const uint64_t h = phoff + uint64_t{i} * phentsize;
        if (r.u32(h) != kPtLoad) continue;
        const uint32_t offset = r.u32(h + 4), paddr = r.u32(h + 12), filesz = r.u32(h + 16), memsz = r.u32(h + 20);
        if (filesz > memsz || !r.ok(offset, filesz)) {
            error = "loadable segment " + std::to_string(i) + " out of the file";
            return std::nullopt;
        }
        if (memsz == 0) continue;
        ElfSegment seg{paddr, std::vector<uint8_t>(bytes.begin() + offset, bytes.begin() + offset + filesz), memsz};
        image.segments.push_back(std::move(seg));
    }
    if (image.segments.empty()) {
        error = "no loadable segment";
        return std::nullopt;
    }

    if (shnum == 0) return image;  // no sections: no symbols either
    if (shentsize < 40 || !r.ok(shoff, uint64_t{shentsize} * shnum)) {
        error = "section header table out of the file";
        return std::nullopt;
    }
    const auto header = [&](uint32_t i) { return shoff + uint64_t{i} * shentsize; };
    uint64_t shstr_off = 0, shstr_size = 0;
    if (shstrndx != 0) {
        if (shstrndx >= shnum || !r.ok(r.u32(header(shstrndx) + 16), r.u32(header(shstrndx) + 20))) {
            error = "section name table out of the file";
            return std::nullopt;
        }
        shstr_off = r.u32(header(shstrndx) + 16);
        shstr_size = r.u32(header(shstrndx) + 20);
    }
    // A file has one symbol table; only the first counts, so loading stays
    // linear in the file's size however many sections claim to be one.
    std::optional<uint32_t> symtab;
    image.sections.reserve(shnum);
    for (uint32_t i = 0; i < shnum; ++i) {
        const uint64_t h = header(i);
        const uint32_t type = r.u32(h + 4), flags = r.u32(h + 8), addr = r.u32(h + 12), offset = r.u32(h + 16),
                       size = r.u32(h + 20);
        image.sections.push_back({r.str(shstr_off, shstr_size, r.u32(h)), addr, size, (flags & kShfAlloc) != 0});
        if (type == kShtSymtab && !symtab) symtab = i;
        // The first of each name, copied: at most three times the file.
        const std::string& name = image.sections.back().name;
        if ((name == ".debug_line" || name == ".debug_line_str" || name == ".debug_str") && type != kShtNobits &&
            r.ok(offset, size) && !image.debug_sections.count(name)) {
            image.debug_sections.emplace(name, std::vector<uint8_t>(bytes.begin() + offset, bytes.begin() + offset + size));
        }
    }
    if (symtab) {
        const uint64_t h = header(*symtab);
        const uint32_t offset = r.u32(h + 16), size = r.u32(h + 20), link = r.u32(h + 24), entsize = r.u32(h + 36);
        if (entsize < 16 || !r.ok(offset, size)) {
            error = "symbol table out of the file";
            return std::nullopt;
        }
        if (link == 0 || link >= shnum || !r.ok(r.u32(header(link) + 16), r.u32(header(link) + 20))) {
            error = "string table of the symbols out of the file";
            return std::nullopt;
        }
        const uint64_t str_off = r.u32(header(link) + 16), str_size = r.u32(header(link) + 20);
        for (uint64_t s = offset; s + 16 <= uint64_t{offset} + size; s += entsize) {
            const std::string name = r.str(str_off, str_size, r.u32(s));
            const uint8_t info = bytes[s + 12];
            const uint8_t type_bits = info & 0xF;
            if (name.empty() || type_bits == 4 /* FILE */ || type_bits == 3 /* SECTION */) continue;
            const uint32_t value = r.u32(s + 4);
            if (type_bits == 2 /* FUNC */) {
                image.functions.push_back({source_name(name), value & ~1u, r.u32(s + 8), name,
                                           static_cast<uint8_t>(info >> 4), r.u16(s + 14) != 0});
            }
            // Globals win over locals of the same name.
            const bool global = (info >> 4) != 0;
            if (global || image.symbols.find(name) == image.symbols.end()) image.symbols[name] = value;
        }
    }
    if (r.names_left == 0) {
        error = "names of sections and symbols longer than " + std::to_string(kMaxNameBytes >> 20) + " MiB in all";
        return std::nullopt;
    }
    std::sort(image.functions.begin(), image.functions.end(),
              [](const ElfFunction& a, const ElfFunction& b) { return a.addr < b.addr; });
    return image;
}

namespace {
// Whether [address, address + length) lies inside the memory, in 64 bits so
// no sum wraps.
bool inside(const LoadTarget& m, uint64_t address, uint64_t length) {
    return address >= m.base && address - m.base <= m.bytes.size() && length <= m.bytes.size() - (address - m.base);
}
}  // namespace

bool ElfImage::load_into(LoadTarget flash, LoadTarget ram, std::string& error) const {
    bool any_flash = false;
    for (const ElfSegment& seg : segments) {
        if (inside(flash, seg.paddr, seg.bytes.size())) {
            any_flash = any_flash || !seg.bytes.empty();
        } else if (!inside(ram, seg.paddr, seg.memsz)) {
            error = "loadable segment at " + hex32(seg.paddr) + " (" + std::to_string(seg.memsz) +
                    " bytes) lies outside flash and RAM";
            return false;
        }
    }
    if (!any_flash) {
        error = "no loadable segment in flash";
        return false;
    }
    // A word of the vector table as the segments leave it (later segments
    // win, erased flash reads all ones).
    const auto vector_word = [&](uint32_t offset) {
        uint8_t bytes[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        for (const ElfSegment& seg : segments)
            for (uint32_t i = 0; i < 4; ++i) {
                const uint64_t at = uint64_t{flash.base} + offset + i;
                if (at >= seg.paddr && at - seg.paddr < seg.bytes.size()) bytes[i] = seg.bytes[at - seg.paddr];
            }
        return static_cast<uint32_t>(bytes[0] | (bytes[1] << 8) | (bytes[2] << 16)) |
               (static_cast<uint32_t>(bytes[3]) << 24);
    };
    const uint32_t reset = vector_word(4);
    if (reset == 0xFFFF'FFFFu) {
        error = "reset vector 0xFFFFFFFF: erased flash, no program";
        return false;
    }
    if (!(reset & 1u)) {
        error = "reset vector " + hex32(reset) + " has no Thumb bit";
        return false;
    }
    const uint32_t target = reset & ~1u;
    if (!inside(flash, target, 2) && !inside({0, flash.bytes}, target, 2)) {
        error = "reset vector " + hex32(reset) + " points outside flash";
        return false;
    }
    // The core takes its stack from the first word: outside RAM, the first
    // push faults before the image has run a line of its own.
    const uint32_t stack = vector_word(0) & ~3u;
    if (stack <= ram.base || stack - ram.base > ram.bytes.size()) {
        error = "initial stack pointer " + hex32(vector_word(0)) + " lies outside RAM (" + hex32(ram.base) + " to " +
                hex32(static_cast<uint32_t>(ram.base + ram.bytes.size())) + ")";
        return false;
    }

    for (const ElfSegment& seg : segments) {
        LoadTarget& m = inside(flash, seg.paddr, seg.bytes.size()) ? flash : ram;
        uint8_t* at = m.bytes.data() + (seg.paddr - m.base);
        if (!seg.bytes.empty()) std::memcpy(at, seg.bytes.data(), seg.bytes.size());
        if (&m == &ram) std::fill(at + seg.bytes.size(), at + seg.memsz, uint8_t{0});
    }
    return true;
}

const ElfFunction* ElfImage::function_at(uint32_t address) const {
    // The last function starting at or below the address, if it reaches it.
    auto it = std::upper_bound(functions.begin(), functions.end(), address,
                               [](uint32_t a, const ElfFunction& f) { return a < f.addr; });
    while (it != functions.begin()) {
        --it;
        if (address - it->addr < it->size) return &*it;
        if (it->size != 0) return nullptr;  // zero-sized symbols at the same place: look below them
    }
    return nullptr;
}

}  // namespace sim
