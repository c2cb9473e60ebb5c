// One transform image on the board's Cortex-M0 alone (its core, ELF loader and cycle model):
// the function called as the main loop calls it, in place at word 2 of the 66-word frame.
#pragma once

#include "sim/board/board.h"

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

namespace fct_test {

struct Cost {
    std::uint64_t instructions = 0;
    std::uint64_t cycles = 0;      // from the call's first instruction to its return
    std::uint32_t stack_bytes = 0; // deepest use below the caller's stack pointer
    std::uint32_t code_bytes = 0;
};

class M0 {
public:
    M0(const std::string& elf, const std::string& function)
        : board_(sim::ElfImage::load(elf), sim::BoardOptions{}), function_(function),
          frame_(board_.address_of("fct_frame"))
    {
    }

    // `block` is replaced by the 64 results.
    Cost transform_in_place(std::span<std::int32_t, 64> block)
    {
        const std::uint32_t words = frame_ + 2 * 4;
        for (std::size_t n = 0; n < block.size(); ++n)
            board_.write32(words + 4 * std::uint32_t(n), static_cast<std::uint32_t>(block[n]));
        const std::uint32_t caller_sp = (kStackTop - 64) & ~7u; // where the board's call starts
        fill_stack(caller_sp);
        const auto r = board_.call(function_, {words, words});
        if (!r) throw std::runtime_error(function_ + " did not return: " + board_.halt_report());
        for (std::size_t n = 0; n < block.size(); ++n)
            block[n] = static_cast<std::int32_t>(board_.read32(words + 4 * std::uint32_t(n)));
        const auto symbol = board_.image().symbol(function_);
        return {r->instructions, r->cycles, stack_used(caller_sp), symbol ? symbol->size : 0};
    }

private:
    static constexpr std::uint32_t kStackTop = sim::Board::kSram + sim::Board::kSramSize;
    static constexpr std::uint32_t kStackWatch = 1024; // bytes below the caller looked at

    void fill_stack(std::uint32_t caller_sp)
    {
        for (std::uint32_t at = caller_sp - kStackWatch; at < caller_sp; at += 4)
            board_.write32(at, sim::Board::kUnwritten);
    }
    std::uint32_t stack_used(std::uint32_t caller_sp)
    {
        std::uint32_t lowest = caller_sp;
        for (std::uint32_t at = caller_sp - kStackWatch; at < caller_sp; at += 4)
            if (board_.read32(at) != sim::Board::kUnwritten) {
                lowest = at;
                break;
            }
        return caller_sp - lowest;
    }

    sim::Board board_;
    std::string function_;
    std::uint32_t frame_;
};

} // namespace fct_test
