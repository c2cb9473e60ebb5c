/*
 * Runs Thumb code on a Unicorn engine set up as a Cortex-M0 and gives the rest of the simulator
 * plain calls for its memory, registers and hooks. Blocks, exceptions, bad accesses and watched
 * addresses reach the Listener through small C callbacks, and register-block accesses reach the
 * Window mapped there; both are held by address and must outlive their use by the engine. Setup
 * errors throw through check(), while read() and write() return false and run() returns a text.
 * Hooks added or removed later need the translated code dropped, which retranslate() does for the
 * executable regions map_memory() recorded.
 */
#include "sim/core/cpu.h"

#include "sim/core/store_shortcut.h"

#include <unicorn/unicorn.h>

#include <stdexcept>

namespace sim {
namespace {

// Indexed by Reg, so the order must match that enum; the assertion below compares only the number
// of entries. The first sixteen must stay r0 to r15, as core_regs() and set_core_regs() index them
// by register number.
constexpr int kUcReg[] = {
    UC_ARM_REG_R0,      UC_ARM_REG_R1,   UC_ARM_REG_R2,   UC_ARM_REG_R3,      UC_ARM_REG_R4,
    UC_ARM_REG_R5,      UC_ARM_REG_R6,   UC_ARM_REG_R7,   UC_ARM_REG_R8,      UC_ARM_REG_R9,
    UC_ARM_REG_R10,     UC_ARM_REG_R11,  UC_ARM_REG_R12,  UC_ARM_REG_SP,      UC_ARM_REG_LR,
    UC_ARM_REG_PC,      UC_ARM_REG_XPSR, UC_ARM_REG_IPSR, UC_ARM_REG_PRIMASK, UC_ARM_REG_APSR_NZCV,
    UC_ARM_REG_CONTROL, UC_ARM_REG_MSP,  UC_ARM_REG_PSP,
};
static_assert(std::size(kUcReg) == static_cast<std::size_t>(Reg::Count));

void check(uc_err err, const char* what)
{
    if (err != UC_ERR_OK) {
        throw std::runtime_error(std::string(what) + ": " + uc_strerror(err));
    }
}

// The engine hands back the pointer given at registration as void*. It has to be registered as a
// Listener*, because the cast back is unchecked.
void block_hook(uc_engine*, uint64_t address, uint32_t size, void* user)
{
    static_cast<Cpu::Listener*>(user)->on_block(static_cast<std::uint32_t>(address), size);
}

void exception_hook(uc_engine*, uint32_t intno, void* user)
{
    static_cast<Cpu::Listener*>(user)->on_exception(intno);
}

bool bad_access_hook(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t, void* user)
{
    // A fetch is reported like a read, with `write` false. An access that is not unmapped broke
    // the protection of memory that is there, such as a store to read-only memory.
    const bool write = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
    const bool unmapped = type == UC_MEM_READ_UNMAPPED || type == UC_MEM_WRITE_UNMAPPED ||
                          type == UC_MEM_FETCH_UNMAPPED;
    static_cast<Cpu::Listener*>(user)->on_bad_access(
        write, unmapped, static_cast<std::uint32_t>(address), static_cast<unsigned>(size));
    // False tells Unicorn that the access was not repaired, so emulation ends with an error, which
    // run() returns as text.
    return false;
}

void code_hook(uc_engine*, uint64_t address, uint32_t, void* user)
{
    static_cast<Cpu::Listener*>(user)->on_code(static_cast<std::uint32_t>(address));
}

void data_hook(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t, void* user)
{
    static_cast<Cpu::Listener*>(user)->on_data(
        type == UC_MEM_WRITE, static_cast<std::uint32_t>(address), static_cast<unsigned>(size));
}

uint64_t window_read(uc_engine*, uint64_t offset, unsigned size, void* user)
{
    return static_cast<Cpu::Window*>(user)->read(static_cast<std::uint32_t>(offset), size);
}

void window_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user)
{
    static_cast<Cpu::Window*>(user)->write(static_cast<std::uint32_t>(offset),
                                           static_cast<std::uint32_t>(value), size);
}

} // namespace

Cpu::Cpu(Listener& listener) : listener_(listener)
{
    // Also what pulls the store shortcut's stand-ins out of the static library into the program.
    static_cast<void>(store_shortcut::active());
    // Thumb without the M-class flag, then the M0 model: the flag would select a v8-M core.
    check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), "cannot start the CPU emulator");
    // The model has to be chosen right after opening, before adding hooks or mapping memory
    // initialises the engine.
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M0), "cannot select the Cortex-M0 model");
    uc_hook hook;
    // A begin above the end (1, 0) makes a hook apply to every address. The handles are not kept,
    // since these three hooks stay until the engine is closed.
    check(uc_hook_add(uc_, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(block_hook), &listener_, 1,
                      0),
          "block hook");
    check(uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(exception_hook), &listener_,
                      1, 0),
          "exception hook");
    check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(bad_access_hook),
                      &listener_, 1, 0),
          "access hook");
}

Cpu::~Cpu()
{
    if (uc_ != nullptr) {
        uc_close(uc_);
    }
}

void Cpu::map_memory(std::uint32_t address, std::uint32_t size, bool writable, bool executable)
{
    if (writable && executable) {
        throw std::invalid_argument(
            "memory both writable and executable is not supported: stores skip the look for code");
    }
    std::uint32_t prot = UC_PROT_READ;
    if (writable) {
        prot |= UC_PROT_WRITE;
    }
    if (executable) {
        prot |= UC_PROT_EXEC;
    }
    check(uc_mem_map(uc_, address, size, prot), "cannot map memory");
    // Only executable regions can hold translated code, so these are the ones retranslate() has to
    // go through.
    if (executable) {
        code_regions_.emplace_back(address, size);
    }
}

// The callbacks get offsets from `address`, not absolute addresses.
void Cpu::map_window(std::uint32_t address, std::uint32_t size, Window& window)
{
    check(uc_mmio_map(uc_, address, size, window_read, &window, window_write, &window),
          "cannot map a register block");
}

// The engine works directly on `host` without copying it, so stores by the firmware show up there
// at once. The caller keeps ownership and must keep it alive while it is mapped.
void Cpu::map_host_memory(std::uint32_t address, void* host, std::uint32_t size)
{
    check(uc_mem_map_ptr(uc_, address, size, UC_PROT_READ | UC_PROT_WRITE, host),
          "cannot map memory");
}

// `values` needs room for one word per listed register and is filled in list order. The arrays
// hold 24 entries, enough for a list that names each of the 23 registers once.
void Cpu::regs(std::initializer_list<Reg> which, std::uint32_t* values) const
{
    int ids[24];
    void* ptrs[24];
    int n = 0;
    for (Reg r : which) {
        ids[n] = kUcReg[static_cast<unsigned>(r)];
        ptrs[n] = values + n;
        ++n;
    }
    uc_reg_read_batch(uc_, ids, ptrs, n);
}

void Cpu::set_regs(std::initializer_list<Reg> which, const std::uint32_t* values)
{
    int ids[24];
    void* ptrs[24];
    int n = 0;
    for (Reg r : which) {
        ids[n] = kUcReg[static_cast<unsigned>(r)];
        // The batch call takes pointers to non-const but only reads through them when writing
        // registers.
        ptrs[n] = const_cast<std::uint32_t*>(values + n);
        ++n;
    }
    uc_reg_write_batch(uc_, ids, ptrs, n);
}

std::uint32_t Cpu::reg(Reg r) const
{
    std::uint32_t value = 0;
    uc_reg_read(uc_, kUcReg[static_cast<unsigned>(r)], &value);
    return value;
}

void Cpu::set_reg(Reg r, std::uint32_t value)
{
    uc_reg_write(uc_, kUcReg[static_cast<unsigned>(r)], &value);
}

std::array<std::uint32_t, 16> Cpu::core_regs() const
{
    std::array<std::uint32_t, 16> values{};
    int ids[16];
    void* ptrs[16];
    for (unsigned i = 0; i < 16; ++i) {
        ids[i] = kUcReg[i];
        ptrs[i] = &values[i];
    }
    uc_reg_read_batch(uc_, ids, ptrs, 16);
    return values;
}

void Cpu::set_core_regs(const std::array<std::uint32_t, 16>& regs)
{
    auto copy = regs;
    int ids[16];
    void* ptrs[16];
    for (unsigned i = 0; i < 16; ++i) {
        ids[i] = kUcReg[i];
        ptrs[i] = &copy[i];
    }
    uc_reg_write_batch(uc_, ids, ptrs, 16);
}

bool Cpu::read(std::uint32_t address, void* data, std::size_t size) const
{
    return uc_mem_read(uc_, address, data, size) == UC_ERR_OK;
}

bool Cpu::write(std::uint32_t address, const void* data, std::size_t size)
{
    return uc_mem_write(uc_, address, data, size) == UC_ERR_OK;
}

std::string Cpu::run(std::uint32_t begin, std::uint32_t until)
{
    // Bit 0 of the start address selects Thumb state, the only one a Cortex-M0 has. The two zeros
    // set no limit on time or instructions, so the run ends at `until`, on an error or through
    // stop(); a stop counts as success and gives an empty string.
    const uc_err err = uc_emu_start(uc_, begin | 1u, until, 0, 0);
    return err == UC_ERR_OK ? std::string() : std::string(uc_strerror(err));
}

void Cpu::stop()
{
    uc_emu_stop(uc_);
}

} // namespace sim

namespace sim {

// Unicorn builds the calls to code and data hooks into a block when translating it, so blocks
// translated earlier would run on without a new hook. The end is computed in 64 bits because a
// region may reach the top of the address space: 0xFFFFF000 plus 0x1000 would wrap to 0 in 32.
void Cpu::retranslate()
{
    for (const auto& [address, size] : code_regions_) {
        uc_ctl_remove_cache(uc_, address, std::uint64_t{address} + size);
    }
}

// Both bounds are inclusive, so equal ones watch a single address.
Cpu::Hook Cpu::add_code_hook(std::uint32_t begin, std::uint32_t end)
{
    uc_hook hook = 0;
    check(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(code_hook), &listener_,
                      begin, end),
          "code hook");
    retranslate();
    return hook;
}

Cpu::Hook Cpu::add_data_hook(bool write, std::uint32_t begin, std::uint32_t end)
{
    uc_hook hook = 0;
    check(uc_hook_add(uc_, &hook, write ? UC_HOOK_MEM_WRITE : UC_HOOK_MEM_READ,
                      reinterpret_cast<void*>(data_hook), &listener_, begin, end),
          "data hook");
    retranslate();
    return hook;
}

void Cpu::remove_hook(Hook hook)
{
    uc_hook_del(uc_, hook);
    // Blocks translated while the hook was in place still carry its calls and are dropped as well.
    retranslate();
}

} // namespace sim
