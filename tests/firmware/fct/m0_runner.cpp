/*
 * Loads an ELF32 ARM file, calls one of its functions on an emulated Cortex-M0 and adds up what
 * the call costs. ElfImage copies the segments and function symbols out of the file, and Runner's
 * constructor writes the segments into emulated memory. A call sets the argument, stack and link
 * registers by hand and runs until the function returns to the trap page. Measuring wraps that
 * same call in a code hook, which prices the instructions one at a time, and a pre-filled stack
 * area, which shows afterwards how deep the stack went. Failures caught by check() and the file
 * checks surface as std::runtime_error.
 */
#include "m0_runner.h"

#include <elf.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>
#include <iterator>

namespace m0 {
namespace {

constexpr uint32_t kFlashSize = 0x10000;
constexpr uint32_t kTrap = 0x0FFFF000; // return address page; reaching it ends a call
constexpr uint32_t kStackFill = 0xA5A5A5A5;

// Copies a structure out of the file after a bounds check. The memcpy matters because an offset in
// the file need not be aligned for T.
template <typename T>
T read_at(const std::vector<uint8_t>& file, size_t offset)
{
    if (offset + sizeof(T) > file.size()) throw std::runtime_error("ELF file is truncated");
    T value;
    std::memcpy(&value, file.data() + offset, sizeof(T));
    return value;
}

void check(uc_err err, const char* what)
{
    if (err != UC_ERR_OK) throw std::runtime_error(std::string(what) + ": " + uc_strerror(err));
}

} // namespace

ElfImage::ElfImage(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    const std::vector<uint8_t> file{std::istreambuf_iterator<char>(in), {}};
    const auto header = read_at<Elf32_Ehdr>(file, 0);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS32 || header.e_machine != EM_ARM) {
        throw std::runtime_error(path + " is not an ELF32 ARM file");
    }
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        const auto ph = read_at<Elf32_Phdr>(file, header.e_phoff + i * sizeof(Elf32_Phdr));
        // A segment without file bytes, such as one holding just zero-initialised data, has
        // nothing to copy.
        if (ph.p_type != PT_LOAD || ph.p_filesz == 0) continue;
        if (ph.p_offset + ph.p_filesz > file.size())
            throw std::runtime_error(path + ": segment out of file");
        segments_.push_back(
            {ph.p_vaddr, std::vector<uint8_t>(file.begin() + ph.p_offset,
                                              file.begin() + ph.p_offset + ph.p_filesz)});
    }
    for (unsigned i = 0; i < header.e_shnum; ++i) {
        const auto sh = read_at<Elf32_Shdr>(file, header.e_shoff + i * sizeof(Elf32_Shdr));
        if (sh.sh_type != SHT_SYMTAB) continue;
        // For a symbol table, sh_link is the index of the section that holds its names; st_name is
        // an offset into that section.
        const auto strings =
            read_at<Elf32_Shdr>(file, header.e_shoff + sh.sh_link * sizeof(Elf32_Shdr));
        // The condition asks for a whole entry, so a partial one at the end of the section is not
        // read.
        for (size_t at = sh.sh_offset; at + sizeof(Elf32_Sym) <= sh.sh_offset + sh.sh_size;
             at += sizeof(Elf32_Sym)) {
            const auto sym = read_at<Elf32_Sym>(file, at);
            if (ELF32_ST_TYPE(sym.st_info) != STT_FUNC) continue;
            const size_t name = strings.sh_offset + sym.st_name;
            if (name >= file.size()) continue;
            const char* text = reinterpret_cast<const char*>(file.data() + name);
            // Bit 0 of a function symbol's value marks Thumb code and is not part of the address:
            // 0x1C1 is stored as 0x1C0. strnlen stops at the end of the file if a name lacks its
            // terminator. If a name occurs twice, the later entry replaces the earlier.
            symbols_[std::string(text, strnlen(text, file.size() - name))] = {sym.st_value & ~1u,
                                                                              sym.st_size};
        }
    }
}

ElfImage::Symbol ElfImage::symbol(const std::string& name) const
{
    const auto found = symbols_.find(name);
    if (found == symbols_.end()) throw std::runtime_error("no function " + name + " in the image");
    return found->second;
}

// Sorts the halfword by its top bits and returns on the first match. Register lists are priced by
// their set bits: 0xB5F0, a push of r4-r7 and lr, has five and costs 6; 0xBDF0, the matching pop
// into pc, costs 4 + 5 = 9.
uint32_t thumb_cycles(uint16_t hw)
{
    if ((hw & 0xFE00) == 0xB400) return 1 + std::popcount(hw & 0x1FFu);                      // PUSH
    if ((hw & 0xFE00) == 0xBC00) return ((hw & 0x100) ? 4 : 1) + std::popcount(hw & 0x1FFu); // POP
    if ((hw & 0xF000) == 0xC000) return 1 + std::popcount(hw & 0xFFu); // LDM, STM
    if ((hw & 0xF000) == 0x5000 || (hw & 0xE000) == 0x6000 || (hw & 0xF000) == 0x8000 ||
        (hw & 0xF000) == 0x9000 || (hw & 0xF800) == 0x4800) {
        return 2; // loads and stores
    }
    if ((hw & 0xF800) == 0xE000) return 3; // B
    if ((hw & 0xFF00) == 0x4700) return 3; // BX, BLX
    // The destination register is split over bit 7 and bits 0-2, so 0x87 means pc. The 0x0300 test
    // leaves out CMP, which shares this encoding group but writes no register.
    if ((hw & 0xFC00) == 0x4400 && (hw & 0x0300) != 0x0100 && (hw & 0x87) == 0x87)
        return 3;                          // ADD/MOV pc
    if ((hw & 0xF800) == 0xF000) return 4; // BL
    return 1;                              // ALU, shifts, MULS, not-taken conditional branches
}

Runner::Runner(const ElfImage& image) : image_(image)
{
    check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), "uc_open");
    // The model has to be chosen before the first mapping, because Unicorn fixes it when the
    // engine initialises.
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M0), "Cortex-M0 model");
    check(uc_mem_map(uc_, 0, kFlashSize, UC_PROT_ALL), "map flash");
    check(uc_mem_map(uc_, kSram, kSramSize, UC_PROT_ALL), "map SRAM");
    check(uc_mem_map(uc_, kTrap, 0x1000, UC_PROT_ALL), "map return page");
    for (const auto& segment : image.segments()) {
        // A segment must lie inside one of the regions mapped above, or the write fails and the
        // constructor throws.
        check(uc_mem_write(uc_, segment.address, segment.bytes.data(), segment.bytes.size()),
              "load segment");
    }
}

Runner::~Runner()
{
    uc_close(uc_);
}

void Runner::call(uint32_t function, uint32_t x, uint32_t y)
{
    // Bit 0 in lr keeps the core in Thumb state when the function returns through it.
    uint32_t sp = kStackTop, lr = kTrap | 1;
    check(uc_reg_write(uc_, UC_ARM_REG_R0, &x), "r0");
    check(uc_reg_write(uc_, UC_ARM_REG_R1, &y), "r1");
    check(uc_reg_write(uc_, UC_ARM_REG_SP, &sp), "sp");
    check(uc_reg_write(uc_, UC_ARM_REG_LR, &lr), "lr");
    // Bit 0 of the start address selects Thumb state. The two zeros set no time or instruction
    // limit, so the run ends at the trap address or on an error.
    check(uc_emu_start(uc_, function | 1, kTrap, 0, 0), "run");
}

void Runner::transform_in_place(const ElfImage::Symbol& function, std::span<int32_t, 64> block)
{
    // Eight bytes in is word 2 of the frame buffer. The block is copied byte for byte, so the host
    // must be little-endian like the emulated core.
    const uint32_t words = kBuffer + 8;
    check(uc_mem_write(uc_, words, block.data(), block.size_bytes()), "write block");
    call(function.address, words, words);
    check(uc_mem_read(uc_, words, block.data(), block.size_bytes()), "read block");
}

// Runs before each instruction in flash, when the outcome of a conditional branch is not known
// yet. The branch is therefore remembered and settled at the next call: after a branch at 0x100,
// address 0x102 means not taken, and anything else adds 2 cycles to the 1 already charged.
void Runner::on_code(uc_struct*, uint64_t address, uint32_t, void* self)
{
    auto& runner = *static_cast<Runner*>(self);
    if (runner.pending_branch_ != 0 && address != runner.pending_branch_ + 2)
        runner.counting_.cycles += 2;
    runner.pending_branch_ = 0;
    uint16_t hw = 0;
    uc_mem_read(runner.uc_, address, &hw, sizeof hw);
    ++runner.counting_.instructions;
    runner.counting_.cycles += thumb_cycles(hw);
    // Condition values 14 and 15 in this encoding are UDF and SVC, not branches, so they are left
    // out.
    if ((hw & 0xF000) == 0xD000 && (hw & 0x0E00) != 0x0E00) runner.pending_branch_ = address;
}

Cost Runner::measure(const ElfImage::Symbol& function, std::span<int32_t, 64> block)
{
    std::vector<uint32_t> fill(0x200, kStackFill);
    // 0x200 words of 4 bytes cover the 0x800 bytes below the stack top, which is also the deepest
    // use that can be reported.
    check(uc_mem_write(uc_, kStackTop - 0x800, fill.data(), 0x800), "fill stack");
    counting_ = Cost{};
    counting_.cycles = 4; // the caller's BL
    pending_branch_ = 0;
    uc_hook hook;
    check(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&Runner::on_code), this, 0,
                      kFlashSize - 1),
          "code hook");
    // Code translated in an earlier run carries no hook calls, so it is dropped here to be
    // translated again with them. The flush after the run drops the hooked code in turn.
    check(uc_ctl_remove_cache(uc_, 0, kFlashSize), "flush translations");
    transform_in_place(function, block);
    uc_hook_del(uc_, hook);
    check(uc_ctl_remove_cache(uc_, 0, kFlashSize), "flush translations");
    check(uc_mem_read(uc_, kStackTop - 0x800, fill.data(), 0x800), "read stack");
    // The stack grows downwards and the scan starts at the lowest address, so the first changed
    // word marks the deepest use. Five changed words at the top give 20 bytes; with no change the
    // result is 0.
    const auto used =
        std::find_if(fill.begin(), fill.end(), [](uint32_t w) { return w != kStackFill; });
    counting_.stack_bytes = static_cast<uint32_t>((fill.end() - used) * 4);
    return counting_;
}

} // namespace m0
