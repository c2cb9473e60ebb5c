// The image's source positions from its DWARF line table: the file and line of every
// instruction in flash, and which halfwords of flash are code and which are data (the ARM
// mapping symbols $t and $d), for the cycle profile and the coverage report. An image without
// debug information gives an empty table (every address unknown).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

class LineTable {
public:
    struct Position {
        int file = -1; // index into files(); -1: no line known
        unsigned line = 0;
        explicit operator bool() const { return file >= 0; }
    };
    // A row of the table: where a statement starts, as the compiler marked it.
    struct Statement {
        std::uint32_t address;
        Position position;
    };

    LineTable() = default;
    // Throws std::runtime_error with one line when the file cannot be opened.
    static LineTable load(const std::string& elf_path);

    Position at(std::uint32_t address) const;
    // True for an instruction of flash, false for a literal pool or other data.
    bool is_code(std::uint32_t address) const
    {
        return address < kFlashSize && !code_.empty() && code_[address / 2];
    }
    const std::vector<std::string>& files() const { return files_; }
    const std::vector<Statement>& statements() const { return statements_; }
    bool empty() const { return files_.empty(); }

private:
    static constexpr std::uint32_t kFlashSize = 0x8000;
    std::vector<std::string> files_;
    std::vector<Position> by_halfword_; // of flash
    std::vector<bool> code_;            // of flash, by halfword
    std::vector<Statement> statements_;
};

} // namespace sim
