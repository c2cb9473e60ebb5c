// The core against the emulator library, instruction by instruction: random instructions of
// every kind with edge values in their registers and random memory, then random programs with
// branches, compared in registers, flags and memory after every instruction. Where the library
// departs from ARMv6-M (it executes CBZ, CBNZ and IT) the core follows the architecture: those
// are UNDEFINED, a HardFault. KORVANA_DIFFERENTIAL_SCALE multiplies the counts (`make
// differential` runs it at length).
#include "sim/board/board.h"
#include "sim/core/executor.h"

#include <gtest/gtest.h>

#include <unicorn/unicorn.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t kFlashSize = 0x8000;
constexpr std::uint32_t kRam = 0x10000000, kRamSize = 0x1000;
constexpr std::uint32_t kCode = 0x1000; // where each test's code starts: branches stay in flash

unsigned scale()
{
    const char* s = std::getenv("KORVANA_DIFFERENTIAL_SCALE");
    return s != nullptr && std::atoi(s) > 0 ? static_cast<unsigned>(std::atoi(s)) : 1;
}

// No interrupt controller: nothing is ever pending.
class NoInterrupts final : public sim::InterruptLines {
public:
    int next() const override { return -1; }
    bool any_pending_enabled() const override { return false; }
    unsigned priority(unsigned) const override { return 0; }
    void take(int) override {}
    void finish(int) override {}
};

struct Snapshot {
    std::array<std::uint32_t, 16> r{};
    std::uint32_t apsr = 0; // N Z C V in bits 31-28
    std::vector<std::uint8_t> ram;
};

std::string describe(const Snapshot& s)
{
    char text[64];
    std::string out;
    for (unsigned i = 0; i < 16; ++i) {
        std::snprintf(text, sizeof text, "r%u=%08x ", i, s.r[i]);
        out += text;
    }
    std::snprintf(text, sizeof text, "nzcv=%x", s.apsr >> 28);
    return out + text;
}

// The library's engine: Thumb with the Cortex-M0 model, flash and RAM mapped.
class Oracle {
public:
    Oracle()
    {
        uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_);
        uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M0);
        uc_mem_map(uc_, 0, kFlashSize, UC_PROT_READ | UC_PROT_EXEC);
        uc_mem_map(uc_, kRam, kRamSize, UC_PROT_ALL);
    }
    ~Oracle() { uc_close(uc_); }
    Oracle(const Oracle&) = delete;
    Oracle& operator=(const Oracle&) = delete;

    void load(std::uint32_t address, const std::vector<std::uint8_t>& code)
    {
        uc_mem_write(uc_, address, code.data(), code.size());
        uc_ctl_remove_cache(uc_, address, address + code.size());
    }
    void set(const Snapshot& s)
    {
        for (int i = 0; i < 16; ++i) {
            std::uint32_t v = s.r[static_cast<unsigned>(i)];
            if (i == 15) v |= 1;
            uc_reg_write(uc_, kRegs[i], &v);
        }
        std::uint32_t apsr = s.apsr;
        uc_reg_write(uc_, UC_ARM_REG_APSR_NZCV, &apsr);
        uc_mem_write(uc_, kRam, s.ram.data(), s.ram.size());
    }
    // Runs one instruction; false if the library raised an exception for it.
    bool step(std::uint32_t pc)
    {
        return uc_emu_start(uc_, pc | 1u, 0xFFFFFFFF, 0, 1) == UC_ERR_OK;
    }
    Snapshot get() const
    {
        Snapshot s;
        for (int i = 0; i < 16; ++i)
            uc_reg_read(uc_, kRegs[i], &s.r[static_cast<unsigned>(i)]);
        s.r[15] &= ~1u;
        uc_reg_read(uc_, UC_ARM_REG_APSR_NZCV, &s.apsr);
        s.apsr &= 0xF0000000u;
        s.ram.resize(kRamSize);
        uc_mem_read(uc_, kRam, s.ram.data(), kRamSize);
        return s;
    }

private:
    static constexpr int kRegs[16] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                      UC_ARM_REG_R4,  UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                                      UC_ARM_REG_R8,  UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                                      UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,  UC_ARM_REG_PC};
    uc_engine* uc_ = nullptr;
};

// The board's core with flash and RAM, no peripherals.
class Core {
public:
    Core() : executor_(image_, lines_, scheduler_), ram_(kRamSize)
    {
        executor_.attach_ram(kRam, ram_);
        // HardFault's handler: a tight loop at 0x80, so that a fault is seen by where PC goes.
        std::vector<std::uint8_t> table(kCode, 0);
        const std::uint32_t words[4] = {kRam + kRamSize, kCode | 1u, 0, 0x80 | 1u};
        std::memcpy(table.data(), words, sizeof words);
        table[0x80] = 0xFE;
        table[0x81] = 0xE7;
        executor_.program_flash(0, table);
    }
    void load(std::uint32_t address, const std::vector<std::uint8_t>& code)
    {
        executor_.program_flash(address, code);
    }
    void set(const Snapshot& s)
    {
        sim::CoreState c;
        c.r = s.r;
        c.set_apsr(s.apsr);
        executor_.set_core_state(c);
        std::memcpy(ram_.data(), s.ram.data(), kRamSize);
    }
    // Runs one instruction: false if it was taken as a HardFault.
    bool step()
    {
        executor_.step(1000);
        return executor_.core_state().ipsr == 0;
    }
    Snapshot get() const
    {
        const sim::CoreState c = executor_.core_state();
        Snapshot s;
        s.r = c.r;
        s.apsr = c.xpsr() & 0xF0000000u;
        s.ram = ram_;
        return s;
    }

private:
    sim::ElfImage image_;
    NoInterrupts lines_;
    sim::Scheduler scheduler_;
    sim::Executor executor_;
    std::vector<std::uint8_t> ram_;
};

// One instruction encoding with its fields filled at random and, where it reaches memory, its
// base register set so that the access lands in RAM.
struct Form {
    const char* name;
    std::uint16_t mask, value; // bits set in mask are fixed to value
    enum Memory : std::uint8_t { None, RegOffset, ImmOffset, SpRelative, Multiple, Stack } memory;
    unsigned width;     // of a single access
    unsigned imm_scale; // for ImmOffset
};

// clang-format off
constexpr Form kForms[] = {
    {"LSL imm",     0xF800, 0x0000, Form::None, 0, 0},
    {"LSR imm",     0xF800, 0x0800, Form::None, 0, 0},
    {"ASR imm",     0xF800, 0x1000, Form::None, 0, 0},
    {"ADD/SUB reg/imm3", 0xF800, 0x1800, Form::None, 0, 0},
    {"MOV/CMP/ADD/SUB imm8", 0xE000, 0x2000, Form::None, 0, 0},
    {"data processing", 0xFC00, 0x4000, Form::None, 0, 0},
    {"ADD high",    0xFF00, 0x4400, Form::None, 0, 0},
    {"CMP high",    0xFF00, 0x4500, Form::None, 0, 0},
    {"MOV high",    0xFF00, 0x4600, Form::None, 0, 0},
    {"BX",          0xFF87, 0x4700, Form::None, 0, 0},
    {"BLX",         0xFF87, 0x4780, Form::None, 0, 0},
    {"STR/LDR reg", 0xF000, 0x5000, Form::RegOffset, 0, 0},
    {"STR/LDR imm", 0xF000, 0x6000, Form::ImmOffset, 4, 4},
    {"STRB/LDRB imm", 0xF000, 0x7000, Form::ImmOffset, 1, 1},
    {"STRH/LDRH imm", 0xF000, 0x8000, Form::ImmOffset, 2, 2},
    {"STR/LDR SP",  0xF000, 0x9000, Form::SpRelative, 4, 4},
    {"ADR/ADD SP",  0xF000, 0xA000, Form::None, 0, 0},
    {"ADD/SUB SP imm7", 0xFF00, 0xB000, Form::None, 0, 0},
    {"extend",      0xFF00, 0xB200, Form::None, 0, 0},
    {"PUSH",        0xFE00, 0xB400, Form::Stack, 4, 0},
    {"POP",         0xFE00, 0xBC00, Form::Stack, 4, 0},
    {"REV",         0xFF00, 0xBA00, Form::None, 0, 0},
    {"NOP/YIELD/SEV", 0xFFFF, 0xBF00, Form::None, 0, 0},
    {"STM/LDM",     0xF000, 0xC000, Form::Multiple, 4, 0},
    {"B<cond>",     0xF000, 0xD000, Form::None, 0, 0},
    {"B",           0xF800, 0xE000, Form::None, 0, 0},
};
// clang-format on

const std::uint32_t kEdges[] = {0,          1,          2,          31,         32,
                                33,         0xFF,       0x100,      0x7FFFFFFF, 0x80000000,
                                0x80000001, 0xFFFFFFFE, 0xFFFFFFFF, 0x0000FFFF, 0xFFFF8000};

class Generator {
public:
    explicit Generator(std::uint32_t seed) : rng_(seed) {}
    std::uint32_t word() { return static_cast<std::uint32_t>(rng_()); }
    unsigned below(unsigned n) { return static_cast<unsigned>(rng_() % n); }
    std::uint32_t value() { return below(3) == 0 ? kEdges[below(std::size(kEdges))] : word(); }

    Snapshot state()
    {
        Snapshot s;
        for (unsigned i = 0; i < 13; ++i)
            s.r[i] = value();
        s.r[13] = kRam + 0x800 + 4 * below(0x100); // a stack in the middle of RAM
        s.r[14] = value() | 1u;
        s.r[15] = kCode;
        s.apsr = word() & 0xF0000000u;
        s.ram.resize(kRamSize);
        for (auto& b : s.ram)
            b = static_cast<std::uint8_t>(rng_());
        return s;
    }

    // A random instruction of `form`, made sound for both (no UNPREDICTABLE forms, accesses
    // in RAM, branches within flash, interworking targets with the Thumb bit), with `s` fixed
    // up to match. Empty when the draw is one to skip.
    std::vector<std::uint8_t> instruction(const Form& form, Snapshot& s)
    {
        auto h = static_cast<std::uint16_t>((word() & ~form.mask) | form.value);
        const unsigned top = h >> 11;
        switch (form.memory) {
        case Form::RegOffset: {
            const unsigned rm = (h >> 6) & 7, rn = (h >> 3) & 7;
            if (rm == rn) return {};
            const unsigned op = (h >> 9) & 7;
            const unsigned width = op == 0 || op == 3 || op == 4   ? 4
                                   : op == 1 || op == 5 || op == 7 ? 2
                                                                   : 1;
            const unsigned width_fixed = op == 3 ? 1 : width; // LDRSB
            s.r[rm] = width_fixed * below(16);
            s.r[rn] = kRam + width_fixed * below(kRamSize / width_fixed - 16);
            break;
        }
        case Form::ImmOffset: {
            const unsigned rn = (h >> 3) & 7;
            const unsigned imm = ((h >> 6) & 31) * form.imm_scale;
            s.r[rn] = kRam + form.width * below(kRamSize / form.width - 64) - 0 * imm;
            break;
        }
        case Form::SpRelative: break; // SP in RAM, imm8*4 stays within it
        case Form::Multiple: {
            const unsigned rn = (h >> 8) & 7;
            if ((h & 0xFF) == 0) return {};
            if (h & (1u << rn))
                return {}; // base in the list: UNPREDICTABLE for STM, no writeback for LDM
            s.r[rn] = kRam + 4 * below(kRamSize / 4 - 8);
            break;
        }
        case Form::Stack:
            if ((h & 0x1FF) == 0) return {};
            if ((h & 0xFE00) == 0xBC00 && (h & 0x100)) {
                // POP {pc}: the stacked PC a Thumb address in flash.
                const unsigned n = static_cast<unsigned>(__builtin_popcount(h & 0xFF));
                const std::uint32_t at = s.r[13] + 4 * n - kRam;
                const std::uint32_t target = (kCode + 0x40 + 2 * below(0x100)) | 1u;
                std::memcpy(s.ram.data() + at, &target, 4);
            }
            break;
        case Form::None: break;
        }
        if (top == 0x16 || top == 0x17) {                                 // miscellaneous
            if ((h & 0xFF00) == 0xBA00 && ((h >> 6) & 3) == 2) return {}; // unallocated
        }
        if ((h & 0xFF00) == 0x4400 || (h & 0xFF00) == 0x4600) {
            const unsigned rd = ((h >> 4) & 8) | (h & 7), rm = (h >> 3) & 15;
            if (rd == 13 || rm == 13 || rd == 15 || rm == 15) return {}; // SP and PC forms apart
        }
        if ((h & 0xFF00) == 0x4500) {
            const unsigned rn = ((h >> 4) & 8) | (h & 7), rm = (h >> 3) & 15;
            if ((rn < 8 && rm < 8) || rn == 15 || rm == 15) return {};
        }
        if ((h & 0xFF00) == 0x4700) {
            const unsigned rm = (h >> 3) & 15;
            if (rm == 15 || (rm == 13)) return {};
            s.r[rm] = (kCode + 0x40 + 2 * below(0x200)) | 1u;
        }
        if ((h & 0xF000) == 0xD000 && ((h >> 8) & 15) >= 0xE) return {}; // UDF, SVC
        if ((h & 0xF000) == 0xB000 && (h & 0x0F00) == 0x0100) return {};
        std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(h),
                                        static_cast<std::uint8_t>(h >> 8)};
        return bytes;
    }

    std::vector<std::uint8_t> bl()
    {
        const std::int32_t offset = static_cast<std::int32_t>(below(0x2000)) * 2 - 0x100;
        const auto imm = static_cast<std::uint32_t>(offset);
        const unsigned s = (imm >> 24) & 1, i1 = (imm >> 23) & 1, i2 = (imm >> 22) & 1;
        const unsigned j1 = (~i1 ^ s) & 1, j2 = (~i2 ^ s) & 1;
        const auto h1 = static_cast<std::uint16_t>(0xF000 | s << 10 | ((imm >> 12) & 0x3FF));
        const auto h2 =
            static_cast<std::uint16_t>(0xD000 | j1 << 13 | j2 << 11 | ((imm >> 1) & 0x7FF));
        return {static_cast<std::uint8_t>(h1), static_cast<std::uint8_t>(h1 >> 8),
                static_cast<std::uint8_t>(h2), static_cast<std::uint8_t>(h2 >> 8)};
    }

private:
    std::mt19937 rng_;
};

std::string hex_bytes(const std::vector<std::uint8_t>& code)
{
    std::string out;
    char text[8];
    for (std::size_t i = 0; i + 1 < code.size(); i += 2) {
        std::snprintf(text, sizeof text, "%02x%02x ", code[i + 1], code[i]);
        out += text;
    }
    return out;
}

// Compares the two after one instruction; counts and reports the first few differences.
bool same(const Snapshot& a, const Snapshot& b, const std::string& what)
{
    if (a.r == b.r && a.apsr == b.apsr && a.ram == b.ram) return true;
    ADD_FAILURE() << what << "\n core:    " << describe(a) << "\n library: " << describe(b)
                  << (a.ram != b.ram ? "\n memory differs" : "");
    return false;
}

TEST(Differential, RandomInstructionsOfEveryKindMatchTheLibrary)
{
    Generator gen(2026);
    Core core;
    Oracle oracle;
    const unsigned per_form = 400 * scale();
    unsigned compared = 0, failures = 0;
    for (const Form& form : kForms) {
        for (unsigned n = 0; n < per_form && failures < 10; ++n) {
            Snapshot s = gen.state();
            auto code = gen.instruction(form, s);
            if (code.empty()) continue;
            core.load(kCode, code);
            oracle.load(kCode, code);
            core.set(s);
            oracle.set(s);
            ASSERT_TRUE(core.step()) << form.name << " " << hex_bytes(code) << " faulted";
            ASSERT_TRUE(oracle.step(kCode)) << form.name << " " << hex_bytes(code);
            if (!same(core.get(), oracle.get(), std::string(form.name) + " " + hex_bytes(code)))
                ++failures;
            ++compared;
        }
    }
    for (unsigned n = 0; n < per_form && failures < 10; ++n) {
        Snapshot s = gen.state();
        const auto code = gen.bl();
        core.load(kCode, code);
        oracle.load(kCode, code);
        core.set(s);
        oracle.set(s);
        ASSERT_TRUE(core.step());
        ASSERT_TRUE(oracle.step(kCode));
        if (!same(core.get(), oracle.get(), "BL " + hex_bytes(code))) ++failures;
        ++compared;
    }
    std::printf("differential: %u single instructions compared\n", compared);
    EXPECT_GT(compared, per_form * 20);
}

// The library executes these; ARMv6-M does not have them: the core takes a HardFault.
TEST(Differential, CbzCbnzAndItAreUndefinedUnlikeInTheLibrary)
{
    for (const std::uint16_t h : {std::uint16_t{0xB100}, std::uint16_t{0xB90A},
                                  std::uint16_t{0xBF08}, std::uint16_t{0xBF1C}}) {
        Core core;
        core.load(kCode, {static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(h >> 8)});
        Snapshot s;
        s.r[13] = kRam + 0x800;
        s.r[15] = kCode;
        s.ram.assign(kRamSize, 0);
        core.set(s);
        EXPECT_FALSE(core.step()) << std::hex << h;
    }
}

TEST(Differential, RandomProgramsWithBranchesMatchTheLibraryAtEveryStep)
{
    Generator gen(7);
    Core core;
    Oracle oracle;
    const unsigned programs = 200 * scale();
    std::uint64_t steps = 0;
    unsigned failures = 0;
    // Only forms whose accesses stay in RAM with r7 as the base and SP untouched.
    for (unsigned p = 0; p < programs && failures < 5; ++p) {
        std::vector<std::uint8_t> code;
        const unsigned length = 48;
        for (unsigned i = 0; i < length; ++i) {
            std::uint16_t h = 0;
            switch (gen.below(8)) {
            case 0: h = static_cast<std::uint16_t>(0x2000 | (gen.word() & 0x1FFF)); break;
            case 1: h = static_cast<std::uint16_t>(0x4000 | (gen.word() & 0x03FF)); break;
            case 2: h = static_cast<std::uint16_t>(0x0000 | (gen.word() & 0x1FFF)); break;
            case 3: h = static_cast<std::uint16_t>(0x1800 | (gen.word() & 0x07FF)); break;
            case 4: // LDR/STR [r7, #imm]
                h = static_cast<std::uint16_t>(0x6000 | (gen.word() & 0x0800) |
                                               ((gen.word() & 15) << 6) | 7 << 3 | gen.below(7));
                break;
            case 5: {                                  // B<cond> forward, at most to the end
                const unsigned reach = length - i - 1; // halfwords to the end's B .
                h = reach < 1 ? 0xBF00
                              : static_cast<std::uint16_t>(0xD000 | gen.below(14) << 8 |
                                                           gen.below(std::min(reach, 20u)));
                break;
            }
            case 6: h = static_cast<std::uint16_t>(0x4100 | (gen.word() & 0xFF)); break; // ADC..
            default: h = static_cast<std::uint16_t>(0x4300 | (gen.word() & 0xFF)); break;
            }
            // Keep r7 (the base) unchanged: skip forms that write it.
            if ((h & 0xE000) == 0x2000 && ((h >> 8) & 7) == 7 && (h & 0x1800) != 0x0800) h = 0xBF00;
            if (((h & 0xE000) == 0x0000 || (h & 0xFC00) == 0x4000 || (h & 0xF000) == 0x6000) &&
                (h & 7) == 7 && !((h & 0xF800) == 0x6000) && !((h & 0xFFC0) == 0x4280) &&
                !((h & 0xFFC0) == 0x4200) && !((h & 0xFFC0) == 0x42C0))
                h = 0xBF00;
            if ((h & 0xF800) == 0x6800 && (h & 7) == 7) h = 0xBF00; // LDR into r7
            code.push_back(static_cast<std::uint8_t>(h));
            code.push_back(static_cast<std::uint8_t>(h >> 8));
        }
        code.push_back(0xFE); // B . at the end
        code.push_back(0xE7);
        Snapshot s = gen.state();
        s.r[7] = kRam + 0x100;
        core.load(kCode, code);
        oracle.load(kCode, code);
        core.set(s);
        oracle.set(s);
        const std::uint32_t end = kCode + 2 * length;
        std::uint32_t pc = kCode;
        for (unsigned guard = 0; pc != end && guard < 200; ++guard) {
            ASSERT_TRUE(core.step()) << "program " << p << " at " << std::hex << pc << ": "
                                     << hex_bytes({code[pc - kCode], code[pc - kCode + 1]});
            ASSERT_TRUE(oracle.step(pc));
            const Snapshot a = core.get();
            ++steps;
            if (!same(a, oracle.get(),
                      "program " + std::to_string(p) + " after the instruction at " +
                          std::to_string(pc) + ": " +
                          hex_bytes({code[pc - kCode], code[pc - kCode + 1]}))) {
                ++failures;
                break;
            }
            pc = a.r[15];
        }
    }
    std::printf("differential: %u random programs, %llu steps compared\n", programs,
                static_cast<unsigned long long>(steps));
}

// The image's own transform on both, from the same SRAM with random samples: its output and all
// of SRAM come out bit for bit alike.
TEST(Differential, TheImagesTransformMatchesTheLibraryBitForBit)
{
    sim::Board board(KORVANA_ELF, sim::BoardOptions{false});
    board.run_for_ms(5); // start-up done
    const std::uint32_t fct = board.address_of("FCT_fixed") & ~1u;
    constexpr std::uint32_t in = 0x10000400, out = 0x10000600;
    uc_engine* uc = nullptr;
    uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc);
    uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M0);
    uc_mem_map(uc, 0, kFlashSize, UC_PROT_READ | UC_PROT_EXEC);
    uc_mem_map(uc, kRam, kRamSize, UC_PROT_ALL);
    const auto flash = board.read_bytes(0, kFlashSize);
    uc_mem_write(uc, 0, flash.data(), flash.size());
    Generator gen(99);
    const unsigned runs = 50 * scale();
    for (unsigned run = 0; run < runs; ++run) {
        for (std::uint32_t i = 0; i < 64; ++i)
            board.write32(in + 4 * i, static_cast<std::uint32_t>(
                                          static_cast<std::int32_t>(gen.word() % 65536) - 32768));
        const auto before = board.read_bytes(kRam, kRamSize);
        uc_mem_write(uc, kRam, before.data(), before.size());
        const std::uint32_t sp = (board.executor().reg(sim::Reg::SP) - 64) & ~7u;
        const auto result = board.call("FCT_fixed", {in, out});
        ASSERT_TRUE(result) << board.halt_report();
        // The registers the board's call gives the function: its own r2-r12, SP 64 bytes below
        // its own and 8-aligned, LR the call's return address (a stop for the library).
        std::uint32_t regs[16];
        for (unsigned i = 0; i < 16; ++i)
            regs[i] = board.executor().reg(static_cast<sim::Reg>(i));
        regs[0] = in;
        regs[1] = out;
        regs[13] = sp;
        regs[14] = sim::Executor::kCallReturn | 1u;
        for (int i = 0; i < 13; ++i)
            uc_reg_write(uc, UC_ARM_REG_R0 + i, &regs[i]);
        uc_reg_write(uc, UC_ARM_REG_SP, &regs[13]);
        uc_reg_write(uc, UC_ARM_REG_LR, &regs[14]);
        ASSERT_EQ(uc_emu_start(uc, fct | 1u, sim::Executor::kCallReturn, 0, 0), UC_ERR_OK);
        std::uint32_t r0 = 0;
        uc_reg_read(uc, UC_ARM_REG_R0, &r0);
        std::vector<std::uint8_t> library(kRamSize);
        uc_mem_read(uc, kRam, library.data(), kRamSize);
        const auto core = board.read_bytes(kRam, kRamSize);
        EXPECT_EQ(result->value, r0);
        const auto differ = std::mismatch(core.begin(), core.end(), library.begin());
        ASSERT_EQ(differ.first, core.end()) << "run " << run << ": SRAM differs at " << std::hex
                                            << kRam + (differ.first - core.begin());
    }
    uc_close(uc);
    std::printf("differential: the image's transform %u times\n", runs);
}

} // namespace
