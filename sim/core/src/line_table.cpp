#include "sim/core/line_table.h"

#include <elfutils/libdw.h>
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

} // namespace

LineTable LineTable::load(const std::string& elf_path)
{
    LineTable table;
    table.by_halfword_.resize(kFlashSize / 2);
    const int fd = ::open(elf_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(elf_path + ": " + std::strerror(errno));
    FileCloser closer{fd};
    std::unique_ptr<Dwarf, DwarfEnd> dwarf(dwarf_begin(fd, DWARF_C_READ));
    if (!dwarf) return table; // no debug information: no lines
    std::map<std::string, int> file_index;
    Dwarf_Off offset = 0, next = 0;
    std::size_t header = 0;
    while (dwarf_nextcu(dwarf.get(), offset, &next, &header, nullptr, nullptr, nullptr) == 0) {
        Dwarf_Die cu;
        Dwarf_Lines* lines = nullptr;
        std::size_t count = 0;
        if (dwarf_offdie(dwarf.get(), offset + header, &cu) != nullptr &&
            dwarf_getsrclines(&cu, &lines, &count) == 0) {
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
                if (from >= kFlashSize || to <= from) continue;
                const auto [it, added] =
                    file_index.emplace(name, static_cast<int>(table.files_.size()));
                if (added) table.files_.push_back(name);
                const Position p{it->second, static_cast<unsigned>(line)};
                for (Dwarf_Addr a = from & ~Dwarf_Addr{1}; a < to && a < kFlashSize; a += 2)
                    table.by_halfword_[a / 2] = p;
                if (statement) table.statements_.push_back({static_cast<std::uint32_t>(from), p});
            }
        }
        offset = next;
    }
    return table;
}

LineTable::Position LineTable::at(std::uint32_t address) const
{
    if (address >= kFlashSize || by_halfword_.empty()) return {};
    return by_halfword_[address / 2];
}

} // namespace sim
