#include "profile/line_table.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "elf_image.h"

namespace sim {
namespace {

// DWARF constants (DWARF 5, section 6.2 and 7.5.5).
enum : uint8_t {
    kLnsCopy = 1, kLnsAdvancePc, kLnsAdvanceLine, kLnsSetFile, kLnsSetColumn, kLnsNegateStmt, kLnsSetBasicBlock,
    kLnsConstAddPc, kLnsFixedAdvancePc, kLnsSetPrologueEnd, kLnsSetEpilogueBegin, kLnsSetIsa,
};
enum : uint8_t { kLneEndSequence = 1, kLneSetAddress = 2, kLneDefineFile = 3 };
enum : uint64_t { kLnctPath = 1, kLnctDirectoryIndex = 2 };
enum : uint64_t {
    kFormBlock = 0x09, kFormData1 = 0x0b, kFormData2 = 0x05, kFormData4 = 0x06, kFormData8 = 0x07,
    kFormData16 = 0x1e, kFormString = 0x08, kFormStrp = 0x0e, kFormLineStrp = 0x1f, kFormUdata = 0x0f,
    kFormStrx = 0x1a, kFormStrx1 = 0x25, kFormStrx2 = 0x26, kFormStrx4 = 0x28,
};

// Reads little-endian fields from [at, end) of some bytes. A read past the
// end yields zeros and leaves ok() false for good; nothing is read outside.
class Cursor {
public:
    Cursor(std::span<const uint8_t> bytes, size_t at, size_t end) : bytes_(bytes), at_(at), end_(std::min(end, bytes.size())) {}

    bool ok() const { return ok_; }
    bool done() const { return !ok_ || at_ >= end_; }
    size_t at() const { return at_; }
    size_t end() const { return end_; }
    void seek(size_t at) {
        if (at > end_) ok_ = false;
        at_ = std::min(at, end_);
    }

    uint64_t fixed(unsigned size) {
        if (!ok_ || end_ - at_ < size) return fail();
        uint64_t v = 0;
        for (unsigned i = 0; i < size; ++i) v |= uint64_t{bytes_[at_ + i]} << (8 * i);
        at_ += size;
        return v;
    }
    uint8_t u8() { return static_cast<uint8_t>(fixed(1)); }
    uint64_t uleb() {
        uint64_t v = 0;
        for (unsigned shift = 0;; shift += 7) {
            if (!ok_ || at_ >= end_) return fail();
            const uint8_t b = bytes_[at_++];
            if (shift < 64) v |= uint64_t{b & 0x7Fu} << shift;
            if (!(b & 0x80u)) return v;
        }
    }
    int64_t sleb() {
        uint64_t v = 0;
        unsigned shift = 0;
        uint8_t b = 0;
        do {
            if (!ok_ || at_ >= end_) return static_cast<int64_t>(fail());
            b = bytes_[at_++];
            if (shift < 64) v |= uint64_t{b & 0x7Fu} << shift;
            shift += 7;
        } while (b & 0x80u);
        if (shift < 64 && (b & 0x40u)) v |= ~uint64_t{0} << shift;
        return static_cast<int64_t>(v);
    }
    // A string ended by a zero byte (a string without one is bad).
    std::string cstr() {
        if (!ok_) return {};
        const uint8_t* start = bytes_.data() + at_;
        const void* zero = std::memchr(start, 0, end_ - at_);
        if (!zero) {
            fail();
            return {};
        }
        const size_t length = static_cast<size_t>(static_cast<const uint8_t*>(zero) - start);
        at_ += length + 1;
        return std::string(reinterpret_cast<const char*>(start), length);
    }

private:
    uint64_t fail() {
        ok_ = false;
        at_ = end_;
        return 0;
    }
    std::span<const uint8_t> bytes_;
    size_t at_, end_;
    bool ok_ = true;
};

// The string at `offset` of a string section, or "" where there is none.
std::string string_at(std::span<const uint8_t> section, uint64_t offset) {
    if (offset >= section.size()) return {};
    Cursor c(section, static_cast<size_t>(offset), section.size());
    return c.cstr();
}

}  // namespace

// One unit of the line program: its header (directories, files), then the
// program that makes the rows.
class LineTable::UnitReader {
public:
    UnitReader(LineTable& table, std::span<const uint8_t> line_str, std::span<const uint8_t> str)
        : table_(table), line_str_(line_str), str_(str) {}

    // Reads the unit in [c.at(), c.end()): false for a unit that cannot be read.
    bool read(Cursor& c, bool dwarf64) {
        dwarf64_ = dwarf64;
        version_ = static_cast<uint16_t>(c.fixed(2));
        if (!c.ok() || version_ < 2 || version_ > 5) return false;
        if (version_ >= 5) {
            c.u8();  // address size: the set-address operand's length says it
            c.u8();  // segment selector size
        }
        const uint64_t header_length = c.fixed(dwarf64 ? 8 : 4);
        if (!c.ok() || header_length > c.end() - c.at()) return false;
        const size_t program = c.at() + static_cast<size_t>(header_length);
        min_instruction_ = c.u8();
        if (version_ >= 4) c.u8();  // operations per instruction: 1 on this architecture
        default_is_stmt_ = c.u8();
        line_base_ = static_cast<int8_t>(c.u8());
        line_range_ = c.u8();
        opcode_base_ = c.u8();
        if (!c.ok() || line_range_ == 0) return false;
        for (int i = 1; i < opcode_base_; ++i) standard_lengths_.push_back(c.u8());
        if (!(version_ >= 5 ? entries_v5(c) : entries_v2(c))) return false;
        c.seek(program);
        return c.ok() && run(c);
    }

private:
    bool entries_v2(Cursor& c) {
        directories_.push_back("");  // 0: the compilation directory, not named here
        for (std::string d = c.cstr(); c.ok() && !d.empty(); d = c.cstr()) directories_.push_back(d);
        files_.push_back(LineTable::kNoFile);  // files count from 1
        for (std::string name = c.cstr(); c.ok() && !name.empty(); name = c.cstr()) add_v2_file(c, name);
        return c.ok();
    }

    void add_v2_file(Cursor& c, const std::string& name) {
        const uint64_t directory = c.uleb();
        c.uleb();  // modification time
        c.uleb();  // length
        add_file(name, directory);
    }

    // Version 5: a format for the directory entries, the entries, a format
    // for the file entries, the entries.
    bool entries_v5(Cursor& c) {
        for (int table = 0; table < 2; ++table) {
            std::vector<std::pair<uint64_t, uint64_t>> format;  // (content type, form)
            const uint8_t fields = c.u8();
            for (uint8_t i = 0; i < fields && c.ok(); ++i) {
                const uint64_t type = c.uleb();
                format.emplace_back(type, c.uleb());
            }
            const uint64_t count = c.uleb();
            for (uint64_t n = 0; n < count && c.ok(); ++n) {
                std::string path;
                uint64_t directory = 0;
                for (const auto& [type, form] : format) {
                    std::string text;
                    uint64_t number = 0;
                    if (!form_value(c, form, text, number)) return false;
                    if (type == kLnctPath) path = text;
                    if (type == kLnctDirectoryIndex) directory = number;
                }
                if (table == 0) {
                    directories_.push_back(path);
                } else {
                    add_file(path, directory);
                }
            }
        }
        return c.ok();
    }

    // One attribute value: a string, a number, or a value skipped.
    bool form_value(Cursor& c, uint64_t form, std::string& text, uint64_t& number) {
        switch (form) {
            case kFormString: text = c.cstr(); break;
            case kFormLineStrp: text = string_at(line_str_, c.fixed(dwarf64_ ? 8 : 4)); break;
            case kFormStrp: text = string_at(str_, c.fixed(dwarf64_ ? 8 : 4)); break;
            case kFormUdata: number = c.uleb(); break;
            case kFormData1: number = c.fixed(1); break;
            case kFormData2: number = c.fixed(2); break;
            case kFormData4: number = c.fixed(4); break;
            case kFormData8: number = c.fixed(8); break;
            case kFormData16:
                c.fixed(8);
                c.fixed(8);
                break;
            case kFormBlock: c.seek(c.at() + std::min<uint64_t>(c.uleb(), c.end() - c.at() + 1)); break;
            // Indexes into a string offsets table this reader does not follow: no name.
            case kFormStrx: c.uleb(); break;
            case kFormStrx1: c.fixed(1); break;
            case kFormStrx2: c.fixed(2); break;
            case kFormStrx4: c.fixed(4); break;
            default: return false;
        }
        return c.ok();
    }

    void add_file(const std::string& name, uint64_t directory) {
        std::string path = name;
        if (!name.empty() && name[0] != '/' && directory < directories_.size() && !directories_[directory].empty()) {
            path = directories_[directory] + "/" + name;
        }
        files_.push_back(name.empty() ? LineTable::kNoFile : table_.file_id(path));
    }

    // The line program: the state machine of DWARF 5 section 6.2.2.
    bool run(Cursor& c) {
        reset();
        while (!c.done()) {
            const uint8_t op = c.u8();
            if (op >= opcode_base_) {
                const unsigned adjusted = op - opcode_base_;
                address_ += (adjusted / line_range_) * min_instruction_;
                line_ += static_cast<uint64_t>(static_cast<int64_t>(line_base_) + adjusted % line_range_);
                emit(false);
            } else if (op == 0) {
                const uint64_t length = c.uleb();
                if (!c.ok() || length == 0 || length > c.end() - c.at()) return false;
                const size_t next = c.at() + static_cast<size_t>(length);
                switch (c.u8()) {
                    case kLneEndSequence:
                        emit(true);
                        reset();
                        break;
                    case kLneSetAddress: address_ = c.fixed(static_cast<unsigned>(std::min<uint64_t>(length - 1, 8))); break;
                    case kLneDefineFile: {
                        const std::string name = c.cstr();
                        if (c.ok()) add_v2_file(c, name);
                        break;
                    }
                    default: break;  // vendor and later operations: skipped whole
                }
                c.seek(next);
            } else {
                standard(c, op);
            }
        }
        return c.ok();
    }

    void standard(Cursor& c, uint8_t op) {
        switch (op) {
            case kLnsCopy: emit(false); break;
            case kLnsAdvancePc: address_ += c.uleb() * min_instruction_; break;
            case kLnsAdvanceLine: line_ += static_cast<uint64_t>(c.sleb()); break;
            case kLnsSetFile: file_ = c.uleb(); break;
            case kLnsConstAddPc: address_ += ((255u - opcode_base_) / line_range_) * min_instruction_; break;
            case kLnsFixedAdvancePc: address_ += c.fixed(2); break;
            case kLnsSetColumn:
            case kLnsSetIsa: c.uleb(); break;
            case kLnsNegateStmt:
            case kLnsSetBasicBlock:
            case kLnsSetPrologueEnd:
            case kLnsSetEpilogueBegin: break;
            default:
                // An operation this reader does not know: its operands, as the header counts them.
                for (uint8_t i = 0; i < standard_lengths_[op - 1u] && c.ok(); ++i) c.uleb();
                break;
        }
    }

    void reset() {
        address_ = 0;
        file_ = 1;
        line_ = 1;
    }

    void emit(bool end) {
        const uint32_t file = file_ < files_.size() ? files_[static_cast<size_t>(file_)] : LineTable::kNoFile;
        // Lines below 1 (a crafted program) or absurdly large ones: no line.
        const uint64_t line = line_ <= INT32_MAX ? line_ : 0;
        table_.rows_.push_back({static_cast<uint32_t>(address_), file, static_cast<uint32_t>(line), end});
    }

    LineTable& table_;
    std::span<const uint8_t> line_str_, str_;
    bool dwarf64_ = false;
    uint16_t version_ = 0;
    uint8_t min_instruction_ = 1, default_is_stmt_ = 1, line_range_ = 1, opcode_base_ = 1;
    int8_t line_base_ = 0;
    std::vector<uint8_t> standard_lengths_;
    std::vector<std::string> directories_;
    std::vector<uint32_t> files_;  // the unit's file numbers -> the table's files
    uint64_t address_ = 0, file_ = 1;
    uint64_t line_ = 1;  // wraps as the program's additions do; read as a line only where it makes one
};

uint32_t LineTable::file_id(const std::string& path) {
    const auto [it, added] = file_index_.try_emplace(path, static_cast<uint32_t>(files_.size()));
    if (added) files_.push_back(path);
    return it->second;
}

LineTable LineTable::from_image(const ElfImage& image) {
    const auto section = [&](const char* name) -> std::span<const uint8_t> {
        const auto it = image.debug_sections.find(name);
        return it == image.debug_sections.end() ? std::span<const uint8_t>() : std::span<const uint8_t>(it->second);
    };
    return parse(section(".debug_line"), section(".debug_line_str"), section(".debug_str"));
}

LineTable LineTable::parse(std::span<const uint8_t> debug_line, std::span<const uint8_t> line_str,
                           std::span<const uint8_t> str) {
    LineTable table;
    size_t offset = 0;
    while (debug_line.size() - offset >= 4) {
        Cursor c(debug_line, offset, debug_line.size());
        uint64_t length = c.fixed(4);
        const bool dwarf64 = length == 0xFFFF'FFFFu;
        if (dwarf64) length = c.fixed(8);
        // Lengths from 0xFFFFFFF0 up are reserved; a unit past the end: nothing more to read.
        if (!c.ok() || (!dwarf64 && length >= 0xFFFF'FFF0u) || length > debug_line.size() - c.at()) break;
        const size_t end = c.at() + static_cast<size_t>(length);
        Cursor unit(debug_line, c.at(), end);
        const size_t rows = table.rows_.size();
        UnitReader reader(table, line_str, str);
        // A unit that cannot be read whole gives no rows.
        if (!reader.read(unit, dwarf64)) table.rows_.resize(rows);
        offset = end;
    }
    std::stable_sort(table.rows_.begin(), table.rows_.end(), [](const Row& a, const Row& b) {
        return a.address != b.address ? a.address < b.address : a.end && !b.end;
    });
    return table;
}

std::optional<LineTable::Location> LineTable::at(uint32_t address) const {
    // The last row at or below the address; past a sequence's end, nothing.
    const auto it = std::upper_bound(rows_.begin(), rows_.end(), address,
                                     [](uint32_t a, const Row& r) { return a < r.address; });
    if (it == rows_.begin()) return std::nullopt;
    const Row& row = *std::prev(it);
    if (row.end || row.file == kNoFile) return std::nullopt;
    return Location{&files_[row.file], row.line};
}

}  // namespace sim
