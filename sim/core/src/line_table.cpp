/*
 * Builds a table from flash addresses to source lines out of an ELF file's debug information, with
 * one entry for each halfword so that a lookup is a plain index. load walks the compilation units
 * and spreads each line row over the addresses up to the next row, sharing file names through an
 * index. It also keeps the statement starts and a map of which halfwords are code, taken from the
 * symbol table.
 */
#include "sim/core/line_table.h"

#include <elfutils/libdw.h>
#include <gelf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>

namespace sim {
namespace {

struct FileCloser {
    int fd;
    ~FileCloser() { ::close(fd); }
};
struct DwarfEnd {
    void operator()(Dwarf* d) const { dwarf_end(d); }
};

// The mapping symbols of the ARM ELF: "$t" starts Thumb code, "$d" data, up to the next one.
std::vector<bool> code_map(Elf* elf, std::uint32_t flash_size)
{
    // Sorted by address, so each mark ends where the next begins. Of two marks at one address, the
    // later symbol wins.
    std::map<std::uint32_t, bool> marks;
    Elf_Scn* section = nullptr;
    while ((section = elf_nextscn(elf, section)) != nullptr) {
        GElf_Shdr header;
        // A zero entry size is skipped because the count below divides by it.
        if (gelf_getshdr(section, &header) == nullptr || header.sh_type != SHT_SYMTAB ||
            header.sh_entsize == 0)
            continue;
        Elf_Data* data = elf_getdata(section, nullptr);
        if (data == nullptr) continue;
        const std::size_t count = header.sh_size / header.sh_entsize;
        for (std::size_t i = 0; i < count; ++i) {
            GElf_Sym sym;
            if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr) continue;
            const char* name = elf_strptr(elf, header.sh_link, sym.st_name);
            // Takes "$t" and "$t.1" but not "$tx".
            if (name == nullptr || name[0] != '$' || (name[1] != 't' && name[1] != 'd') ||
                (name[2] != '\0' && name[2] != '.') || sym.st_value >= flash_size)
                continue;
            marks[static_cast<std::uint32_t>(sym.st_value) & ~1u] = name[1] == 't';
        }
    }
    std::vector<bool> code(flash_size / 2, false);
    for (auto it = marks.begin(); it != marks.end(); ++it) {
        // Marks "$t" at 0x100 and "$d" at 0x120 make entries 0x80 to 0x8F code. The last mark
        // reaches to the end of flash, and anything before the first stays false.
        const std::uint32_t end = std::next(it) == marks.end() ? flash_size : std::next(it)->first;
        for (std::uint32_t a = it->first; a < end; a += 2)
            code[a / 2] = it->second;
    }
    return code;
}

} // namespace

LineTable LineTable::load(const std::string& elf_path)
{
    LineTable table;
    table.by_halfword_.resize(kFlashSize / 2);
    const int fd = ::open(elf_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(elf_path + ": " + std::strerror(errno));
    // Declared before dwarf, so it is destroyed after it: the descriptor stays open until
    // dwarf_end has run.
    FileCloser closer{fd};
    std::unique_ptr<Dwarf, DwarfEnd> dwarf(dwarf_begin(fd, DWARF_C_READ));
    // The code map is not built in this case either, so code_ stays as constructed.
    if (!dwarf) return table; // no debug information: no lines
    if (Elf* elf = dwarf_getelf(dwarf.get())) table.code_ = code_map(elf, kFlashSize);
    std::map<std::string, int> file_index;
    Dwarf_Off offset = 0, next = 0;
    std::size_t header = 0;
    while (dwarf_nextcu(dwarf.get(), offset, &next, &header, nullptr, nullptr, nullptr) == 0) {
        Dwarf_Die cu;
        Dwarf_Lines* lines = nullptr;
        std::size_t count = 0;
        if (dwarf_offdie(dwarf.get(), offset + header, &cu) != nullptr &&
            dwarf_getsrclines(&cu, &lines, &count) == 0) {
            // A row's range ends at the following row, so the last one is used only as an end.
            // Writing i + 1 < count also copes with a count of 0, where count - 1 would wrap.
            for (std::size_t i = 0; i + 1 < count; ++i) {
                Dwarf_Line* row = dwarf_onesrcline(lines, i);
                Dwarf_Line* following = dwarf_onesrcline(lines, i + 1);
                Dwarf_Addr from = 0, to = 0;
                int line = 0;
                bool end = false, statement = false;
                const char* name = dwarf_linesrc(row, nullptr, nullptr);
                if (row == nullptr || following == nullptr || name == nullptr ||
                    dwarf_lineaddr(row, &from) != 0 || dwarf_lineaddr(following, &to) != 0 ||
                    dwarf_lineno(row, &line) != 0 || dwarf_lineendsequence(row, &end) != 0 ||
                    dwarf_linebeginstatement(row, &statement) != 0 || end || line <= 0)
                    continue;
                // Rows that cover no bytes are dropped, including their statement starts.
                if (from >= kFlashSize || to <= from) continue;
                // A name already known keeps its first index, so files_ holds each name once even
                // when several units use it.
                const auto [it, added] =
                    file_index.emplace(name, static_cast<int>(table.files_.size()));
                if (added) table.files_.push_back(name);
                const Position p{it->second, static_cast<unsigned>(line)};
                // An odd start is rounded down to its halfword. Where rows overlap, the one read
                // last wins.
                for (Dwarf_Addr a = from & ~Dwarf_Addr{1}; a < to && a < kFlashSize; a += 2)
                    table.by_halfword_[a / 2] = p;
                // Added in the order the rows are read, which need not be the order of addresses
                // across units.
                if (statement) table.statements_.push_back({static_cast<std::uint32_t>(from), p});
            }
        }
        offset = next;
    }
    return table;
}

LineTable::Position LineTable::at(std::uint32_t address) const
{
    // Outside flash, or in a table never loaded, the answer is a default Position, the same as for
    // a halfword without a line. An odd address finds its halfword: 0x101 / 2 is 0x80.
    if (address >= kFlashSize || by_halfword_.empty()) return {};
    return by_halfword_[address / 2];
}

} // namespace sim
