/*
 * Runs the same program a second time in Unicorn and checks that it agrees with the core. The
 * constructor copies flash, RAM and registers into the library, then puts this object between the
 * core and its bus. The core runs first and its bus accesses are queued; the library later replays
 * up to the same instruction count and takes read values from that queue, so devices are not
 * touched twice. It catches up at exception entries, exception returns and memory writes by the
 * models. Entries and returns also compare registers and RAM, and the first difference found ends
 * the replay.
 */
#include "sim/core/lockstep.h"

#include "sim/core/hex.h"

#include <unicorn/unicorn.h>

#include <cstring>
#include <stdexcept>

namespace sim {
namespace {

constexpr std::uint32_t kFlashSize = Executor::kFlashSize;
constexpr std::uint32_t kReturnPage = 0xFFFFF000; // EXC_RETURN values land here
// In a handler, LR tells where its return goes: 0xFFFFFFF1 back into another handler, 0xFFFFFFF9
// to thread mode on the main stack.
constexpr std::uint32_t kExcReturnHandler = 0xFFFFFFF1;
constexpr std::uint32_t kExcReturnThread = 0xFFFFFFF9;
constexpr std::uint64_t kNever = 1; // an odd address: no instruction starts there

// Used by the constructor, where a failure leaves nothing to compare. During the replay an error
// from uc_emu_start() is recorded through differ() instead.
void check(uc_err err, const char* what)
{
    if (err != UC_ERR_OK) {
        throw std::runtime_error(std::string("lockstep: ") + what + ": " + uc_strerror(err));
    }
}

// Index i must be register i of CoreState::r and match the names in compare().
constexpr int kRegs[16] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                           UC_ARM_REG_R4,  UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                           UC_ARM_REG_R8,  UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                           UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,  UC_ARM_REG_PC};

using Window = Lockstep::Window;

// Unicorn passes an offset into the window; adding the base gives the address under which the
// core's access was queued.
uint64_t window_read(uc_engine*, uint64_t offset, unsigned size, void* user)
{
    auto* w = static_cast<Window*>(user);
    return w->lockstep->library_access(false, w->base + static_cast<std::uint32_t>(offset), size,
                                       0);
}

void window_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user)
{
    auto* w = static_cast<Window*>(user);
    w->lockstep->library_access(true, w->base + static_cast<std::uint32_t>(offset), size,
                                static_cast<std::uint32_t>(value));
}

void code_hook(uc_engine*, uint64_t, uint32_t, void* user)
{
    static_cast<Lockstep*>(user)->library_instruction();
}

} // namespace

Lockstep::Lockstep(Executor& core, std::vector<Region> ram, std::vector<Region> registers)
    : core_(core), bus_(core.bus()), ram_(std::move(ram))
{
    if (bus_ == nullptr) {
        throw std::logic_error("lockstep: the core has no bus");
    }
    check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), "open");
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M0), "model");
    std::vector<std::uint8_t> bytes(kFlashSize);
    core.read_memory(0, bytes.data(), kFlashSize);
    // Unicorn maps in units of 4 KiB, so the flash size and the regions' bases and sizes must be
    // multiples of 0x1000.
    check(uc_mem_map(uc_, 0, kFlashSize, UC_PROT_READ | UC_PROT_EXEC), "map flash");
    check(uc_mem_write(uc_, 0, bytes.data(), kFlashSize), "flash");
    for (const Region& r : ram_) {
        check(uc_mem_map(uc_, r.base, r.size, UC_PROT_ALL), "map RAM");
        bytes.resize(r.size);
        core.read_memory(r.base, bytes.data(), r.size);
        check(uc_mem_write(uc_, r.base, bytes.data(), r.size), "RAM");
    }
    // A handler's return branches into this page. It has to be fetchable so that the code hook
    // sees the PC arrive and can stop there.
    check(uc_mem_map(uc_, kReturnPage, 0x1000, UC_PROT_READ | UC_PROT_EXEC), "map returns");
    windows_.reserve(registers.size()); // the hooks hold pointers into it
    for (const Region& r : registers) {
        windows_.push_back(Window{this, r.base});
        check(uc_mmio_map(uc_, r.base, r.size, window_read, &windows_.back(), window_write,
                          &windows_.back()),
              "map registers");
    }
    // A begin address above the end address makes Unicorn call the hook at any address.
    uc_hook hook;
    check(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(code_hook), this, 1, 0),
          "hook");
    const CoreState s = core.core_state();
    if (s.control & 2) {
        throw std::logic_error("lockstep: the core runs on the process stack");
    }
    // Bit 0 of the PC selects Thumb state in Unicorn; CoreState holds the PC without it.
    for (int i = 0; i < 16; ++i) {
        set_reg(kRegs[i], s.r[static_cast<unsigned>(i)] | (i == 15 ? 1u : 0u));
    }
    set_reg(UC_ARM_REG_APSR_NZCV, s.xpsr() & 0xF0000000u);
    set_reg(UC_ARM_REG_PRIMASK, s.primask ? 1 : 0);
    ipsr_ = s.ipsr;
    // The core may have run before. If it stands at 1000 instructions now and at 1250 later, the
    // target is 250.
    base_instructions_ = core.instructions();
    // Attached last, once the state is copied, so that no access or exception reaches a half-built
    // replay.
    core.attach_bus(*this);
    core.set_exchange(this);
}

// The core must outlive this object, since it gets its own bus back here.
Lockstep::~Lockstep()
{
    core_.set_exchange(nullptr);
    core_.attach_bus(*bus_);
    uc_close(uc_);
}

std::uint32_t Lockstep::reg(int id) const
{
    std::uint32_t v = 0;
    uc_reg_read(uc_, id, &v);
    return v;
}

void Lockstep::set_reg(int id, std::uint32_t value)
{
    uc_reg_write(uc_, id, &value);
}

// Keeps only the first difference, as later ones may merely follow from it. Once it is set,
// catch_up() ends and the exception and memory callbacks return at once.
void Lockstep::differ(const std::string& what)
{
    if (difference_.empty()) {
        difference_ = what + " (after " + std::to_string(counts_.instructions) + " instructions, " +
                      std::to_string(counts_.entries) + " entries)";
    }
}

// Queued after the call because the value is known only then. The library is given this same value
// later.
bool Lockstep::read(std::uint32_t address, unsigned width, std::uint32_t& value)
{
    const bool ok = bus_->read(address, width, value);
    accesses_.push_back(Access{false, address, width, value});
    return ok;
}

// Queued before the write is passed on, so that a catch_up() started from inside the bus call
// already finds it.
bool Lockstep::write(std::uint32_t address, std::uint32_t value, unsigned width)
{
    accesses_.push_back(Access{true, address, width, value});
    return bus_->write(address, value, width);
}

// Takes the oldest queued access, so both sides must make the same accesses in the same order. A
// write's value is compared too; a read has none to compare and is answered with what the core
// got.
std::uint32_t Lockstep::library_access(bool write, std::uint32_t address, unsigned width,
                                       std::uint32_t value)
{
    ++counts_.bus_accesses;
    if (accesses_.empty()) {
        differ(std::string("the library ") + (write ? "wrote " : "read ") + hex(address) +
               ", the core did not");
        return 0;
    }
    const Access a = accesses_.front();
    accesses_.pop_front();
    if (a.write != write || a.address != address || a.width != width ||
        (write && a.value != value)) {
        differ(std::string("the library ") + (write ? "wrote " + hex(value) + " to " : "read ") +
               hex(address) + " (" + std::to_string(width) + " bytes), the core " +
               (a.write ? "wrote " + hex(a.value) + " to " : "read ") + hex(a.address) + " (" +
               std::to_string(a.width) + " bytes)");
    }
    return a.value;
}

// The hook runs ahead of the instruction. With target_ at 5, five calls count up to 5 and the
// sixth stops the library, its PC still on the instruction that has not run.
void Lockstep::library_instruction()
{
    if (counts_.instructions >= target_) {
        uc_emu_stop(uc_); // before this one runs
        return;
    }
    ++counts_.instructions;
}

void Lockstep::catch_up()
{
    target_ = core_.instructions() - base_instructions_;
    // uc_emu_start() may return without an error before the target is reached, so it is started
    // again from the current PC. A round that counts nothing would repeat forever and is recorded
    // as a difference.
    while (difference_.empty() && counts_.instructions < target_) {
        const std::uint64_t before = counts_.instructions;
        const uc_err err = uc_emu_start(uc_, reg(UC_ARM_REG_PC) | 1u, kNever, 0, 0);
        if (err != UC_ERR_OK) {
            differ(std::string("the library stopped: ") + uc_strerror(err) + " at " +
                   hex(reg(UC_ARM_REG_PC)));
        } else if (counts_.instructions == before) {
            differ("the library makes no progress at " + hex(reg(UC_ARM_REG_PC)));
        }
    }
}

// Called when the core has already taken the exception: its state names the new one, while ipsr_
// still holds the one before. The library's entry is made by hand, from the frame and LR to the
// handler's address.
void Lockstep::exception_entered(bool tail_chain)
{
    if (!difference_.empty()) return;
    catch_up();
    const unsigned exception = core_.core_state().ipsr;
    if (tail_chain) {
        ++counts_.tail_chains;
        set_reg(UC_ARM_REG_LR, reg(UC_ARM_REG_PC) | 1u); // the EXC_RETURN it stopped at
    } else {
        const std::uint32_t sp = reg(UC_ARM_REG_SP);
        // The 32-byte frame is aligned down to 8, and bit 9 of the stacked xPSR notes 4 skipped
        // bytes. From SP 0x20000FFC it goes to 0x20000FD8 with bit 9 set; the return adds 0x20 + 4
        // and is back at 0x20000FFC.
        const std::uint32_t at = (sp - 0x20) & ~7u;
        const std::uint32_t xpsr =
            (reg(UC_ARM_REG_APSR_NZCV) & 0xF0000000u) | 1u << 24 | ipsr_ | ((sp & 4) ? 0x200u : 0u);
        const std::uint32_t frame[8] = {
            reg(UC_ARM_REG_R0),  reg(UC_ARM_REG_R1), reg(UC_ARM_REG_R2),       reg(UC_ARM_REG_R3),
            reg(UC_ARM_REG_R12), reg(UC_ARM_REG_LR), reg(UC_ARM_REG_PC) & ~1u, xpsr};
        if (uc_mem_write(uc_, at, frame, sizeof frame) != UC_ERR_OK) {
            differ("the library's exception frame does not fit at " + hex(at));
            return;
        }
        set_reg(UC_ARM_REG_SP, at);
        // Depends on what was running before this exception, as the stacked xPSR does, so ipsr_
        // may change only afterwards.
        set_reg(UC_ARM_REG_LR, ipsr_ != 0 ? kExcReturnHandler : kExcReturnThread);
    }
    std::uint32_t handler = 0;
    // Word n of the table at address 0 is the handler of exception n, so 15 is read from 0x3C. The
    // modulo keeps the read within 48 entries.
    uc_mem_read(uc_, 4 * (exception % 48), &handler, 4);
    set_reg(UC_ARM_REG_PC, handler | 1u);
    ipsr_ = exception;
    ++counts_.entries;
    compare("entry");
}

void Lockstep::exception_returned()
{
    if (!difference_.empty()) return;
    catch_up();
    // The PC may read without bit 0, as 0xFFFFFFF8; setting it gives 0xFFFFFFF9 to compare with.
    const std::uint32_t exc_return = reg(UC_ARM_REG_PC) | 1u;
    if (exc_return != kExcReturnHandler && exc_return != kExcReturnThread) {
        differ("the core returned from an exception, the library is at " + hex(exc_return & ~1u));
        return;
    }
    const std::uint32_t sp = reg(UC_ARM_REG_SP);
    std::uint32_t frame[8];
    if (uc_mem_read(uc_, sp, frame, sizeof frame) != UC_ERR_OK) {
        differ("the library's exception frame is unreadable at " + hex(sp));
        return;
    }
    for (int i = 0; i < 4; ++i) {
        set_reg(kRegs[i], frame[i]);
    }
    set_reg(UC_ARM_REG_R12, frame[4]);
    set_reg(UC_ARM_REG_LR, frame[5]);
    set_reg(UC_ARM_REG_PC, frame[6] | 1u);
    set_reg(UC_ARM_REG_APSR_NZCV, frame[7] & 0xF0000000u);
    set_reg(UC_ARM_REG_SP, sp + 0x20 + ((frame[7] & 0x200) ? 4 : 0));
    // Thread mode is exception 0; a return into a handler finds its number in the stacked xPSR.
    ipsr_ = exc_return == kExcReturnHandler ? frame[7] & 0x3F : 0;
    ++counts_.returns;
    compare("return");
}

// The library first runs what the core ran before this write, as those instructions must still see
// the old bytes. Then the new content is copied over from the core.
void Lockstep::memory_written(std::uint32_t address, std::size_t size)
{
    if (!difference_.empty()) return;
    catch_up();
    std::vector<std::uint8_t> bytes(size);
    core_.read_memory(address, bytes.data(), size);
    if (uc_mem_write(uc_, address, bytes.data(), size) != UC_ERR_OK) {
        differ("the models wrote " + hex(address) + ", not the library's RAM");
    }
    ++counts_.memory_writes;
}

// Gathers what differs into one message, the core's value first. Both sides must stand at the same
// point, so callers catch up and finish the entry or return beforehand.
void Lockstep::compare(const char* at)
{
    const CoreState s = core_.core_state();
    std::string what;
    static constexpr const char* names[16] = {"r0", "r1", "r2",  "r3",  "r4",  "r5", "r6", "r7",
                                              "r8", "r9", "r10", "r11", "r12", "sp", "lr", "pc"};
    for (unsigned i = 0; i < 16; ++i) {
        const std::uint32_t library = reg(kRegs[i]) & (i == 15 ? ~1u : ~0u);
        if (library != s.r[i]) {
            what += std::string(" ") + names[i] + " " + hex(s.r[i]) + "/" + hex(library);
        }
    }
    const std::uint32_t flags = reg(UC_ARM_REG_APSR_NZCV) & 0xF0000000u;
    if (flags != (s.xpsr() & 0xF0000000u)) {
        what += " nzcv " + hex(s.xpsr() >> 28) + "/" + hex(flags >> 28);
    }
    if ((reg(UC_ARM_REG_PRIMASK) & 1) != (s.primask ? 1u : 0u)) {
        what += " primask";
    }
    if (ipsr_ != s.ipsr) {
        what += " exception " + std::to_string(s.ipsr) + "/" + std::to_string(ipsr_);
    }
    std::vector<std::uint8_t> mine, theirs;
    for (const Region& r : ram_) {
        mine.resize(r.size);
        theirs.resize(r.size);
        core_.read_memory(r.base, mine.data(), r.size);
        uc_mem_read(uc_, r.base, theirs.data(), r.size);
        if (mine != theirs) {
            std::uint32_t i = 0;
            // Ends because the buffers are known to differ; only a region's first differing byte
            // is named.
            while (mine[i] == theirs[i])
                ++i;
            what += " memory at " + hex(r.base + i);
        }
    }
    if (!what.empty()) {
        differ(std::string("at an exception ") + at + " into " + std::to_string(s.ipsr) +
               ", core/library:" + what);
    }
}

} // namespace sim
