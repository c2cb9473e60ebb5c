// Runs one function of a Cortex-M0 ELF image under Unicorn and estimates
// its cost with the zero-wait-state M0 cycle model.
#ifndef FCT_M0_RUNNER_H
#define FCT_M0_RUNNER_H

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

struct uc_struct;

namespace m0 {

// The loadable segments and function symbols of an ELF32 ARM file.
class ElfImage {
public:
    struct Segment {
        uint32_t address;
        std::vector<uint8_t> bytes;
    };
    struct Symbol {
        uint32_t address; // Thumb bit cleared
        uint32_t size;
    };

    explicit ElfImage(const std::string& path);
    const std::vector<Segment>& segments() const { return segments_; }
    Symbol symbol(const std::string& name) const; // throws if absent

private:
    std::vector<Segment> segments_;
    std::map<std::string, Symbol> symbols_;
};

struct Cost {
    uint64_t instructions = 0;
    uint64_t cycles = 0;      // estimated, including the BL that calls the function
    uint32_t stack_bytes = 0; // deepest use below the caller's stack pointer
};

// Estimated cycles of one 16-bit (or first half of a 32-bit) Thumb instruction.
// Conditional branches are charged as not taken; the runner adds 2 when taken.
uint32_t thumb_cycles(uint16_t halfword);

// A Cortex-M0 with the image in flash and 8 KB of SRAM at 0x10000000.
class Runner {
public:
    static constexpr uint32_t kSram = 0x10000000;
    static constexpr uint32_t kSramSize = 0x2000;
    static constexpr uint32_t kBuffer = kSram + 0x400; // 66-word frame buffer
    static constexpr uint32_t kStackTop = kSram + kSramSize;

    explicit Runner(const ElfImage& image);
    ~Runner();
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    // Calls function(x, y) with x and y both at word 2 of the frame buffer,
    // as the main loop does; `block` is replaced by the 64 results.
    void transform_in_place(const ElfImage::Symbol& function, std::span<int32_t, 64> block);
    // The same, counting instructions, cycles and stack.
    Cost measure(const ElfImage::Symbol& function, std::span<int32_t, 64> block);

private:
    void call(uint32_t function, uint32_t x, uint32_t y);
    static void on_code(uc_struct* uc, uint64_t address, uint32_t size, void* self);

    uc_struct* uc_ = nullptr;
    const ElfImage& image_;
    Cost counting_;
    uint64_t pending_branch_ = 0; // address of a conditional branch just executed, or 0
};

} // namespace m0

#endif
