/*
 * Turns a linked 32-bit little-endian ARM executable into an image: its loadable segments, its
 * entry address and its symbols, indexed by name and by address. load() reads the whole file and
 * hands it to parse(), which checks the header before it follows the offsets in it. Whatever fails
 * a check throws std::runtime_error with the given name in front. The executor copies the segments
 * into flash and uses describe() to name addresses in its reports.
 */
#include "sim/core/elf_image.h"

#include "sim/core/hex.h"

#include <elf.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace sim {
namespace {

// Copies with memcpy, as the offset need not be aligned for T. The first test keeps the
// subtraction in the second from wrapping when the offset lies past the end.
template <typename T>
T read_at(const std::vector<std::uint8_t>& file, std::size_t offset, const std::string& what)
{
    if (offset > file.size() || file.size() - offset < sizeof(T)) {
        throw std::runtime_error(what + ": truncated ELF file");
    }
    T value;
    std::memcpy(&value, file.data() + offset, sizeof(T));
    return value;
}

} // namespace

ElfImage ElfImage::load(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error(path + ": cannot open firmware image");
    }
    std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
    return parse(file, path);
}

ElfImage ElfImage::parse(const std::vector<std::uint8_t>& file, const std::string& what)
{
    const auto header = read_at<Elf32_Ehdr>(file, 0, what);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
        throw std::runtime_error(what + ": not an ELF file");
    }
    if (header.e_ident[EI_CLASS] != ELFCLASS32 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
        header.e_machine != EM_ARM) {
        throw std::runtime_error(what + ": not a 32-bit little-endian ARM image");
    }
    if (header.e_type != ET_EXEC) {
        throw std::runtime_error(what + ": not a linked executable");
    }

    ElfImage image;
    image.entry_ = header.e_entry;
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        const auto ph =
            read_at<Elf32_Phdr>(file, header.e_phoff + std::size_t{i} * header.e_phentsize, what);
        if (ph.p_type != PT_LOAD || ph.p_memsz == 0) {
            continue;
        }
        // A segment may have fewer bytes in the file than in memory, as with .bss, but not more.
        // The offset is tested before the subtraction, which could wrap otherwise.
        if (ph.p_filesz > ph.p_memsz || ph.p_offset > file.size() ||
            file.size() - ph.p_offset < ph.p_filesz) {
            throw std::runtime_error(what + ": segment outside the file");
        }
        Segment s;
        // The physical address, where the bytes are stored. For initialized data this is usually
        // its place in flash, not the RAM address the program uses.
        s.address = ph.p_paddr;
        s.memory_size = ph.p_memsz;
        s.bytes.assign(file.begin() + ph.p_offset, file.begin() + ph.p_offset + ph.p_filesz);
        s.writable = (ph.p_flags & PF_W) != 0;
        s.executable = (ph.p_flags & PF_X) != 0;
        image.segments_.push_back(std::move(s));
    }
    if (image.segments_.empty()) {
        throw std::runtime_error(what + ": no loadable segment");
    }

    // Symbols: find .symtab and its string table through the section headers.
    for (unsigned i = 0; i < header.e_shnum; ++i) {
        const auto sh =
            read_at<Elf32_Shdr>(file, header.e_shoff + std::size_t{i} * header.e_shentsize, what);
        // The loop below steps by sizeof(Elf32_Sym), so a table with another entry size is passed
        // over.
        if (sh.sh_type != SHT_SYMTAB || sh.sh_entsize != sizeof(Elf32_Sym)) {
            continue;
        }
        const auto strtab = read_at<Elf32_Shdr>(
            file, header.e_shoff + std::size_t{sh.sh_link} * header.e_shentsize, what);
        // Entry 0 of an ELF symbol table is reserved and names nothing.
        for (std::size_t k = 1; k < sh.sh_size / sizeof(Elf32_Sym); ++k) {
            const auto sym = read_at<Elf32_Sym>(file, sh.sh_offset + k * sizeof(Elf32_Sym), what);
            const unsigned type = ELF32_ST_TYPE(sym.st_info);
            if (sym.st_name == 0 || type == STT_SECTION || type == STT_FILE) {
                continue;
            }
            const std::size_t at = strtab.sh_offset + sym.st_name;
            if (at >= file.size()) {
                throw std::runtime_error(what + ": symbol name outside the file");
            }
            const char* begin = reinterpret_cast<const char*>(file.data() + at);
            Symbol s;
            // The bound stops a name without a terminator at the end of the file.
            s.name.assign(begin, strnlen(begin, file.size() - at));
            if (s.name.empty() || s.name[0] == '$') {
                continue; // mapping symbols ($t, $d)
            }
            s.function = type == STT_FUNC;
            s.value = sym.st_value;
            s.size = sym.st_size;
            const bool global = ELF32_ST_BIND(sym.st_info) != STB_LOCAL;
            // A global replaces whatever already has its name; a local is entered only while the
            // name is new, so of several locals the first stays.
            if (global || image.by_name_.find(s.name) == image.by_name_.end()) {
                image.by_name_[s.name] = s;
            }
            // Sized functions and objects, and the labels of hand-written code.
            if ((s.size > 0 && (type == STT_FUNC || type == STT_OBJECT)) ||
                (s.size == 0 && type == STT_NOTYPE) || (s.size == 0 && type == STT_FUNC)) {
                // Bit 0 of a function's value is the Thumb bit; without it the key is where the
                // code lies.
                const std::uint32_t start = s.function ? (s.value & ~1u) : s.value;
                auto& slot = image.by_address_[start];
                // Several symbols may share an address. A sized one replaces an unsized one, and
                // between two of the same sort a global replaces what is there.
                const bool better = slot.name.empty() || (slot.size == 0 && s.size > 0) ||
                                    (global && (s.size > 0) == (slot.size > 0));
                if (better) {
                    slot = s;
                }
            }
        }
    }
    return image;
}

std::optional<ElfImage::Symbol> ElfImage::symbol(std::string_view name) const
{
    const auto it = by_name_.find(std::string(name));
    if (it == by_name_.end()) {
        return std::nullopt;
    }
    return it->second;
}

// Takes the last symbol at or below the address and accepts it if the address lies within its
// size, or within 0x1000 bytes for an unsized label. A function with value 0x201 and size 0x20
// starts at 0x200, so 0x210 gives its name and +0x10. If that symbol does not reach the address,
// or none lies below it, the answer is the plain number.
std::string ElfImage::describe(std::uint32_t address) const
{
    auto it = by_address_.upper_bound(address);
    if (it != by_address_.begin()) {
        --it;
        const std::uint32_t start =
            it->second.function ? (it->second.value & ~1u) : it->second.value;
        if (address - start < it->second.size ||
            (it->second.size == 0 && address - start < 0x1000)) {
            char offset[16];
            std::snprintf(offset, sizeof offset, "+0x%x", address - start);
            return it->second.name + offset;
        }
    }
    return hex(address);
}

} // namespace sim
