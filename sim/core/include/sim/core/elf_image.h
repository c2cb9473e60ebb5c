// A statically linked 32-bit little-endian ARM executable: its loadable segments and symbols.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sim {

class ElfImage {
public:
    struct Segment {
        std::uint32_t address = 0;       // physical (load) address
        std::uint32_t memory_size = 0;   // bytes in memory; beyond the file bytes they are 0
        std::vector<std::uint8_t> bytes; // the file's bytes for it
        bool writable = false;
        bool executable = false;
    };
    struct Symbol {
        std::string name;
        std::uint32_t value = 0;
        std::uint32_t size = 0;
        bool function = false;
    };

    // Throws std::runtime_error with one line saying what is wrong with the file.
    static ElfImage load(const std::string& path);
    static ElfImage parse(const std::vector<std::uint8_t>& file, const std::string& what);

    std::uint32_t entry() const { return entry_; }
    const std::vector<Segment>& segments() const { return segments_; }

    std::optional<Symbol> symbol(std::string_view name) const;
    // Sized functions and objects and the labels of hand-written code, by address (Thumb bit
    // cleared).
    const std::map<std::uint32_t, Symbol>& by_address() const { return by_address_; }
    // "name+0x12" for the function or object that holds `address`, or the hex address alone.
    std::string describe(std::uint32_t address) const;

private:
    std::uint32_t entry_ = 0;
    std::vector<Segment> segments_;
    std::unordered_map<std::string, Symbol> by_name_;
    std::map<std::uint32_t, Symbol> by_address_; // sized symbols, Thumb bit cleared
};

} // namespace sim
