/*
 * Runs Thumb code on a simulated ARMv6-M core, with flash decoded in advance so that an
 * instruction there costs a table lookup and a jump. run_until() enters the plain or the
 * instrumented execute(), which runs until the time reaches `deadline_`; service() then deals with
 * events, resets, exceptions, sleep and stops. Code that needs service() before the next
 * instruction sets `deadline_` to 0, the one thing the plain loop checks. Faults are thrown as C++
 * exceptions and caught in run_until(). r[13] holds the stack pointer in use; its own field, msp
 * or psp, may be out of date.
 */
#include "sim/core/executor.h"

#include "decode.h"
#include "sim/core/hex.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

namespace sim {
namespace {

using namespace decode;

// The values that exception entry leaves in LR: return to handler mode, to thread mode on MSP, or
// to thread mode on PSP. exception_return() accepts no others.
constexpr std::uint32_t kExcReturnHandler = 0xFFFFFFF1;
constexpr std::uint32_t kExcReturnThreadMain = 0xFFFFFFF9;
constexpr std::uint32_t kExcReturnThreadProcess = 0xFFFFFFFD;
constexpr int kThreadPriority = 4; // below the four configurable levels 0-3

std::string exception_name(unsigned exception)
{
    static constexpr const char* names[16] = {
        "thread mode", "reset", "NMI", "HardFault", "4",  "5",  "6",      "7",
        "8",           "9",     "10",  "SVCall",    "12", "13", "PendSV", "SysTick"};
    if (exception < 16) {
        return names[exception];
    }
    return "IRQ " + std::to_string(exception - 16);
}

// Adds in two steps, of which at most one can carry out. V is set when both operands have one sign
// and the result the other: 0x7FFFFFFF + 1 gives 0x80000000 with N and V set and C clear.
// 0xFFFFFFFF + 0 with a carry in gives 0 with C and Z set.
inline std::uint32_t add_with_carry(CoreState& s, std::uint32_t x, std::uint32_t y,
                                    std::uint32_t carry)
{
    std::uint32_t sum, result;
    const bool c1 = __builtin_add_overflow(x, y, &sum);
    const bool c2 = __builtin_add_overflow(sum, carry, &result);
    s.c = c1 || c2;
    s.v = (((x ^ result) & (y ^ result)) >> 31) != 0;
    s.n = (result >> 31) != 0;
    s.z = result == 0;
    return result;
}

// x - y: AddWithCarry(x, NOT y, 1), with the carry set when nothing is borrowed.
inline std::uint32_t subtract(CoreState& s, std::uint32_t x, std::uint32_t y)
{
    // 3 - 5 gives 0xFFFFFFFE with N set and C clear, as it had to borrow. V needs operands of
    // different signs and a result whose sign differs from that of x.
    const std::uint32_t result = x - y;
    s.c = x >= y;
    s.v = (((x ^ y) & (x ^ result)) >> 31) != 0;
    s.n = (result >> 31) != 0;
    s.z = result == 0;
    return result;
}

// Leaves C and V alone; the shifts set C themselves before they call this.
inline std::uint32_t logical(CoreState& s, std::uint32_t result)
{
    s.n = (result >> 31) != 0;
    s.z = result == 0;
    return result;
}

} // namespace

// Flash starts out erased, all 0xFF, and takes the part of each segment that lies below
// kFlashSize; segments above it are not copied. The tables have one entry per halfword, indexed by
// address >> 1. Decoding comes last because it reads the finished contents.
Executor::Executor(const ElfImage& image, InterruptLines& nvic, Scheduler& scheduler)
    : image_(image), nvic_(nvic), scheduler_(scheduler), flash_(kFlashSize, 0xFF),
      ops_(kFlashSize / 2), block_sizes_(kFlashSize / 2, 0), block_runs_(kFlashSize / 2, 0)
{
    for (const auto& segment : image.segments()) {
        if (segment.address < kFlashSize && !segment.bytes.empty()) {
            const std::size_t n =
                std::min<std::size_t>(segment.bytes.size(), kFlashSize - segment.address);
            std::memcpy(flash_.data() + segment.address, segment.bytes.data(), n);
        }
    }
    predecode(0, kFlashSize);
}

// Decodes every halfword in the range as if an instruction began there, since a branch may land on
// any of them. The second half of a 32-bit instruction gets an entry too, which straight-line
// execution steps over.
void Executor::predecode(std::uint32_t from, std::uint32_t to)
{
    from &= ~1u;
    from = from >= 2 ? from - 2 : 0; // a 32-bit instruction may start in the halfword before
    for (std::uint32_t at = from; at < to && at < kFlashSize; at += 2) {
        ops_[at / 2] = decode::decode(at, halfword(at), halfword(at + 2));
    }
}

// Changes flash and then renews what was derived from it: the decoded operations, the verdicts on
// idle loops and the block sizes. Anything else that comes to cache flash contents has to be
// dropped here as well. A range that does not fit throws before anything is changed.
void Executor::program_flash(std::uint32_t address, std::span<const std::uint8_t> bytes)
{
    if (address >= kFlashSize || bytes.size() > kFlashSize - address) {
        throw std::out_of_range("flash ends at " + hex(kFlashSize) + ": cannot program " +
                                std::to_string(bytes.size()) + " bytes at " + hex(address));
    }
    std::memcpy(flash_.data() + address, bytes.data(), bytes.size());
    predecode(address, address + static_cast<std::uint32_t>(bytes.size()) + 2);
    loops_.clear();
    last_loop_ = {};
    std::fill(block_sizes_.begin(), block_sizes_.end(), 0);
}

// Fills the first free slot with a pointer to the caller's bytes. They are not copied, so they
// must stay in place as long as the core runs. load() and store() test only the first byte of an
// aligned access, so base and size need to be multiples of 4.
void Executor::attach_ram(std::uint32_t base, std::span<std::uint8_t> bytes)
{
    for (Ram& r : ram_) {
        if (r.bytes == nullptr) {
            r = Ram{base, static_cast<std::uint32_t>(bytes.size()), bytes.data()};
            return;
        }
    }
    throw std::logic_error("the core holds two RAM regions");
}

// An address outside flash and RAM reads as 0. predecode() depends on an answer there, as it looks
// one halfword past the last one in flash.
std::uint16_t Executor::halfword(std::uint32_t address) const
{
    std::uint16_t value = 0;
    read_memory(address, &value, 2);
    return value;
}

std::uint8_t* Executor::ram_at(std::uint32_t address, std::uint32_t size)
{
    for (const Ram& r : ram_) {
        // One unsigned comparison covers both ends, because an address below the base wraps to a
        // large number. The second test is on the room left: with 0x2000 bytes at 0x20000000, a
        // word at 0x20001FFE finds 2 bytes and is refused.
        if (address - r.base < r.size && r.size - (address - r.base) >= size) {
            return r.bytes + (address - r.base);
        }
    }
    return nullptr;
}

const std::uint8_t* Executor::ram_at(std::uint32_t address, std::uint32_t size) const
{
    return const_cast<Executor*>(this)->ram_at(address, size);
}

// Reads flash and RAM past the counters, the watchpoints and the bus. A range that runs from one
// memory into another is read byte by byte; when that fails, the bytes before the unreadable one
// are already in `data`.
bool Executor::read_memory(std::uint32_t address, void* data, std::size_t size) const
{
    auto* out = static_cast<std::uint8_t*>(data);
    // Within one memory, as the watchmen's scans of SRAM are: copied at once.
    if (size != 0 && size <= 0xFFFFFFFFu) {
        if (address < kFlashSize && kFlashSize - address >= size) {
            std::memcpy(out, flash_.data() + address, size);
            return true;
        }
        if (const std::uint8_t* b = ram_at(address, static_cast<std::uint32_t>(size))) {
            std::memcpy(out, b, size);
            return true;
        }
    }
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint32_t at = address + static_cast<std::uint32_t>(i);
        if (at < kFlashSize) {
            out[i] = flash_[at];
        } else if (const std::uint8_t* b = ram_at(at, 1)) {
            out[i] = *b;
        } else {
            return false;
        }
    }
    return true;
}

// Writes within one RAM region or not at all. Flash is refused; it changes through
// program_flash(), which renews the decoded operations.
bool Executor::write_memory(std::uint32_t address, const void* data, std::size_t size)
{
    std::uint8_t* bytes = ram_at(address, static_cast<std::uint32_t>(size));
    if (bytes == nullptr || size > 0xFFFFFFFFu) {
        return false;
    }
    std::memcpy(bytes, data, size);
    return true;
}

// The table lies at the start of flash: 16 entries for the initial SP and the system exceptions,
// then 32 for interrupts. The modulo keeps the read within those 48 words.
std::uint32_t Executor::vector(unsigned exception) const
{
    std::uint32_t value = 0;
    std::memcpy(&value, flash_.data() + 4 * (exception % 48), 4);
    return value;
}

// Takes SP from vector 0, and PC and the Thumb bit from vector 1. An entry address with bit 0
// clear is accepted here and faults in service(). Memory, time and the counters carry on as they
// are.
void Executor::reset()
{
    state_ = CoreState{};
    state_.r[13] = vector(0) & ~3u;
    state_.r[14] = 0xFFFFFFFF;
    const std::uint32_t entry = vector(1);
    state_.r[15] = entry & ~1u;
    state_.thumb = (entry & 1) != 0;
    halted_ = false;
    halt_report_.clear();
    fault_report_.clear();
    caught_fault_.reset();
    // An odd value, which no branch address equals, so the next backward branch starts a new
    // record.
    loop_pc_ = ~0u;
    idle_pc_.reset();
    block_start_ = true;
    deadline_ = 0;
}

// Only notes the request: service() carries it out between two instructions, and the zero deadline
// sends the loop there before the next one.
void Executor::request_system_reset()
{
    reset_requested_ = true;
    deadline_ = 0;
}

// The request is cleared first, or service() would reset again on its next round. A system_reset_
// hook takes the place of reset(), which is then not called here.
void Executor::system_reset()
{
    reset_requested_ = false;
    if (system_reset_) {
        system_reset_();
    } else {
        reset();
    }
}

// --- state

CoreState Executor::core_state() const
{
    // While the core runs, only r[13] follows the stack pointer in use. The copy handed out gets
    // its banked field brought up to date.
    CoreState s = state_;
    (s.control & 2 ? s.psp : s.msp) = s.r[13];
    return s;
}

// Replaces the whole state. What was recorded about the loop being run no longer holds and is
// dropped, and the zero deadline lets service() look at the new state before an instruction runs.
void Executor::set_core_state(const CoreState& state)
{
    state_ = state;
    state_.r[13] &= ~3u;
    (state_.control & 2 ? state_.psp : state_.msp) = state_.r[13];
    deadline_ = 0;
    loop_pc_ = ~0u;
    idle_pc_.reset();
    block_start_ = true;
}

// The stack pointer in use comes from r[13] and the other one from its bank: with CONTROL bit 1
// set, PSP is r[13] and MSP the saved value.
std::uint32_t Executor::reg(Reg r) const
{
    const auto i = static_cast<unsigned>(r);
    if (i < 16) {
        return state_.r[i];
    }
    switch (r) {
    case Reg::XPSR: return state_.xpsr();
    case Reg::IPSR: return state_.ipsr;
    case Reg::PRIMASK: return state_.primask ? 1 : 0;
    case Reg::APSR_NZCV: return state_.xpsr() & 0xF0000000u;
    case Reg::CONTROL: return state_.control;
    case Reg::MSP: return state_.control & 2 ? state_.msp : state_.r[13];
    case Reg::PSP: return state_.control & 2 ? state_.r[13] : state_.psp;
    default: return 0;
    }
}

// Follows the same banking as reg() and cuts stack pointers to a multiple of 4. The deadline goes
// to 0 because a new PRIMASK or Thumb bit can change what happens next. IPSR has no case, so a
// write to it is ignored.
void Executor::set_reg(Reg r, std::uint32_t value)
{
    const auto i = static_cast<unsigned>(r);
    deadline_ = 0;
    if (i < 13 || r == Reg::LR) {
        state_.r[i] = value;
        return;
    }
    switch (r) {
    case Reg::SP: state_.r[13] = value & ~3u; return;
    case Reg::PC: set_pc(value); return;
    case Reg::XPSR:
        state_.set_apsr(value);
        state_.thumb = (value >> 24) & 1;
        return;
    case Reg::APSR_NZCV: state_.set_apsr(value); return;
    case Reg::PRIMASK: state_.primask = (value & 1) != 0; return;
    case Reg::MSP: (state_.control & 2 ? state_.msp : state_.r[13]) = value & ~3u; return;
    case Reg::PSP: (state_.control & 2 ? state_.r[13] : state_.psp) = value & ~3u; return;
    case Reg::CONTROL: write_special(20, value); return;
    default: return;
    }
}

// Moves the stack pointer in use when CONTROL.SPSEL changes.
void Executor::write_special(unsigned sysm, std::uint32_t value)
{
    // The numbers are the architecture's SYSm values: 0-3 reach the flags, 8 and 9 the stack
    // pointers, 16 PRIMASK and 20 CONTROL. Writes to others are ignored.
    switch (sysm) {
    case 0:
    case 1:
    case 2:
    case 3: state_.set_apsr(value); break;
    case 8: set_reg(Reg::MSP, value); break;
    case 9: set_reg(Reg::PSP, value); break;
    case 16:
        state_.primask = (value & 1) != 0;
        deadline_ = 0;
        break;
    case 20: {
        // In handler mode the choice of stack cannot be changed, so the old bit is kept. Bit 1 is
        // the only bit of CONTROL that is stored.
        const std::uint32_t spsel = state_.ipsr == 0 ? value & 2 : state_.control & 2;
        if (spsel != (state_.control & 2)) {
            if (spsel) {
                // The pointer going out of use is saved before r[13] takes the other one; the
                // other way round it would be lost.
                state_.msp = state_.r[13];
                state_.r[13] = state_.psp;
            } else {
                state_.psp = state_.r[13];
                state_.r[13] = state_.msp;
            }
        }
        state_.control = spsel;
        break;
    }
    default: break;
    }
}

// 1 and 3 combine the flags with the exception number, 5 and 7 give the number alone. Numbers
// without a case read as 0.
std::uint32_t Executor::read_special(unsigned sysm) const
{
    const std::uint32_t apsr = state_.xpsr() & 0xF0000000u;
    switch (sysm) {
    case 0:
    case 2: return apsr;
    case 1:
    case 3: return apsr | state_.ipsr;
    case 5:
    case 7: return state_.ipsr;
    case 8: return reg(Reg::MSP);
    case 9: return reg(Reg::PSP);
    case 16: return state_.primask ? 1 : 0;
    case 20: return state_.control;
    default: return 0;
    }
}

void Executor::set_sp(std::uint32_t value)
{
    state_.r[13] = value & ~3u;
}

// --- memory

template <bool Instrumented>
__attribute__((always_inline)) inline std::uint32_t Executor::load(std::uint32_t address,
                                                                   unsigned width)
{
    // `width` is 1, 2 or 4, so width - 1 masks the address bits that must be zero: a word at
    // 0x20000002 leaves 2 and faults. This comes before the watchpoints and the access, so a
    // misaligned load touches nothing.
    if (address & (width - 1)) [[unlikely]] {
        throw Fault{FaultKind::Unaligned, address, false, width};
    }
    if constexpr (Instrumented) {
        if (!watchpoints_.empty()) {
            watch(false, address, width);
        }
    }
    const std::uint8_t* at;
    // Flash first, then the two RAM regions by the wrapping comparison of ram_at(); everything
    // else goes to the bus. words_loaded_ counts only the accesses served here.
    if (address < kFlashSize) {
        at = flash_.data() + address;
    } else if (address - ram_[0].base < ram_[0].size) {
        at = ram_[0].bytes + (address - ram_[0].base);
    } else if (address - ram_[1].base < ram_[1].size) {
        at = ram_[1].bytes + (address - ram_[1].base);
    } else {
        return load_slow(address, width);
    }
    ++words_loaded_;
    switch (width) {
    case 1: return *at;
    case 2: {
        std::uint16_t v;
        std::memcpy(&v, at, 2);
        return v;
    }
    default: {
        std::uint32_t v;
        std::memcpy(&v, at, 4);
        return v;
    }
    }
}

template <bool Instrumented>
__attribute__((always_inline)) inline void Executor::store(std::uint32_t address,
                                                           std::uint32_t value, unsigned width)
{
    if (address & (width - 1)) [[unlikely]] {
        throw Fault{FaultKind::Unaligned, address, true, width};
    }
    if constexpr (Instrumented) {
        if (!watchpoints_.empty()) {
            watch(true, address, width);
        }
    }
    std::uint8_t* at;
    // Flash is not among these tests, so a store to it goes on to store_slow() and faults there.
    if (address - ram_[0].base < ram_[0].size) {
        at = ram_[0].bytes + (address - ram_[0].base);
    } else if (address - ram_[1].base < ram_[1].size) {
        at = ram_[1].bytes + (address - ram_[1].base);
    } else {
        store_slow(address, value, width);
        return;
    }
    ++words_stored_;
    switch (width) {
    case 1: *at = static_cast<std::uint8_t>(value); return;
    case 2: {
        const auto v = static_cast<std::uint16_t>(value);
        std::memcpy(at, &v, 2);
        return;
    }
    default: std::memcpy(at, &value, 4); return;
    }
}

// Accesses outside flash and RAM. If no bus is attached or it refuses the address, the throw
// leaves the destination register of a single load as it was.
__attribute__((noinline)) std::uint32_t Executor::load_slow(std::uint32_t address, unsigned width)
{
    std::uint32_t value = 0;
    if (bus_ == nullptr || address < kFlashSize || !bus_->read(address, width, value)) {
        throw Fault{FaultKind::BusData, address, false, width};
    }
    return value;
}

__attribute__((noinline)) void Executor::store_slow(std::uint32_t address, std::uint32_t value,
                                                    unsigned width)
{
    if (bus_ == nullptr || address < kFlashSize || !bus_->write(address, value, width)) {
        throw Fault{FaultKind::BusData, address, true, width};
    }
}

// Two ranges overlap if each starts before the other ends. A halfword at 0x20000012 hits a
// watchpoint of 4 bytes at 0x20000010, and the reported address is the larger start, 0x20000012.
// The first match is recorded; execute() stops once the instruction is done.
void Executor::watch(bool write, std::uint32_t address, unsigned width)
{
    for (const Watchpoint& w : watchpoints_) {
        const bool kind = w.kind == Watch::Access || (w.kind == Watch::Write) == write;
        if (kind && address < w.address + w.length && w.address < address + width) {
            watch_hit_ = true;
            debug_stop_.watch = w.kind == Watch::Access ? Watch::Access
                                : write                 ? Watch::Write
                                                        : Watch::Read;
            debug_stop_.data_address = std::max(address, w.address);
            return;
        }
    }
}

// --- the interpreter

// LDM and POP: every word is read before r0-r7 of `list` change (a fault leaves them as they
// were); the words for r8-r15 stay in `values`. Returns the address after the last word.
template <bool Instrumented>
std::uint32_t Executor::load_multiple(std::uint32_t at, std::uint32_t list,
                                      std::uint32_t (&values)[16])
{
    // Clearing the lowest set bit each time visits the registers in rising order, which is their
    // order in memory. For the list 0x8010, r4 comes from `at` and PC from `at` + 4, and `at` + 8
    // is returned.
    for (std::uint32_t l = list; l != 0; l &= l - 1) {
        values[std::countr_zero(l)] = load<Instrumented>(at, 4);
        at += 4;
    }
    for (std::uint32_t l = list & 0xFF; l != 0; l &= l - 1) {
        const int i = std::countr_zero(l);
        state_.r[i] = values[i];
    }
    return at;
}

// Code in RAM is decoded again at each fetch, so what the program has just written there is what
// runs. The result lies in scratch_ and holds only until the next fetch from outside flash.
const Executor::Op& Executor::fetch(std::uint32_t pc)
{
    if (pc < kFlashSize) [[likely]] {
        return ops_[pc >> 1];
    }
    // The address that call() leaves in LR: arriving here means the function has returned. The Nop
    // lets the loop finish its round, and the zero deadline then takes it to service(), which ends
    // the run.
    if (pc == kCallReturn && interrupts_held_) {
        returned_ = true;
        stop_requested_ = true;
        deadline_ = 0;
        scratch_ = Op{Nop, 0};
        instructions_ -= 1; // not an instruction of the call
        return scratch_;
    }
    const std::uint8_t* at = ram_at(pc, 2);
    if (at == nullptr) {
        throw Fault{FaultKind::BusFetch, pc, false, 2};
    }
    std::uint16_t h1, h2 = 0;
    std::memcpy(&h1, at, 2);
    // Only a 32-bit instruction needs the halfword after it, so a 16-bit one may be the last in
    // RAM.
    if (decode::wide_instruction(h1)) {
        const std::uint8_t* second = ram_at(pc + 2, 2);
        if (second == nullptr) {
            throw Fault{FaultKind::BusFetch, pc + 2, false, 2};
        }
        std::memcpy(&h2, second, 2);
    }
    scratch_ = decode::decode(pc, h1, h2);
    return scratch_;
}

// Chooses between the two versions of execute(). run_until() asks just before it enters one, so a
// breakpoint set while the plain loop runs counts from the next entry on.
bool Executor::instrumented() const
{
    return profile_ != nullptr || trace_ != nullptr || !breakpoints_.empty() ||
           !watchpoints_.empty() || stepping_ || break_at_ != kNoBreak;
}

void Executor::branch_to(std::uint32_t target, bool interworking)
{
    // PC moves to the target even without the Thumb bit, so the fault that service() raises
    // reports the target and not the branch.
    if (interworking && (target & 1) == 0) {
        state_.thumb = false; // the next instruction faults
        deadline_ = 0;
    }
    state_.r[15] = target & ~1u;
}

template <bool Instrumented>
inline void Executor::taken_branch(std::uint32_t from, std::uint32_t to, bool indirect)
{
    // Closes the block that ends at `from`. For targets in flash, block_runs_ counts how often the
    // block there was entered; conditional branches not taken add to the same counts in execute().
    ++blocks_;
    indirect_blocks_ += indirect ? 1 : 0;
    if constexpr (Instrumented) {
        block_start_ = true;
        if (trace_ != nullptr) {
            trace_->edge(from, to);
        }
    }
    if (to < kFlashSize) {
        ++block_runs_[to >> 1];
    }
}

// BX and POP {pc}: to `target` with its Thumb bit, or in handler mode an exception return.
std::uint32_t Executor::interworking_branch(std::uint32_t pc, std::uint32_t target, bool may_return)
{
    // A target from 0xF0000000 up means an exception return only in handler mode and only for BX
    // and POP; otherwise it is an ordinary branch. PC is set first, so that an invalid value
    // faults at this instruction.
    if (may_return && state_.ipsr != 0 && (target >> 28) == 0xF) {
        state_.r[15] = pc;
        exception_return(target);
    } else {
        branch_to(target, true);
    }
    return state_.r[15];
}

// Looks for rounds of a loop that have no effect. If the same branch comes round without a store,
// a register access or an exception entry since last time, repeated_pass() judges it; otherwise
// the present counters become the record for the next round. A loop therefore runs at least one
// full round before it can be skipped.
inline void Executor::backward_branch(std::uint32_t from, std::uint32_t to)
{
    if (from != loop_pc_ || words_stored_ != loop_stores_ || register_accesses_ != loop_accesses_ ||
        entries_ != loop_entries_ || from >= kFlashSize) {
        loop_pc_ = from;
        loop_instructions_ = instructions_;
        loop_stores_ = words_stored_;
        loop_accesses_ = register_accesses_;
        loop_entries_ = entries_;
        return;
    }
    repeated_pass(from, to);
}

// A pass of a loop that, if it repeats identically, only waits for an event.
__attribute__((noinline)) void Executor::repeated_pass(std::uint32_t from, std::uint32_t to)
{
    const std::uint64_t pass = instructions_ - loop_instructions_;
    loop_instructions_ = instructions_;
    if (pass > kMaxLoopPass) {
        return;
    }
    // The verdict depends on the branch, its target and the length of the round. From 0x20A to
    // 0x200 in 3 instructions gives 0x0000020A00020003. The parts stay separate as long as the
    // target is below 2^24 and the length below 256.
    const std::uint64_t key = std::uint64_t{from} << 32 | std::uint64_t{to} << 8 | pass;
    if (key != last_loop_.key) { // the same loop is judged again after each wake-up
        // The search through the paths is made once for each key; program_flash() discards the
        // verdicts.
        auto [it, added] = loops_.try_emplace(key, false);
        if (added) {
            it->second = idle_pass(from, to, static_cast<unsigned>(pass));
        }
        last_loop_ = {key, it->second};
    }
    if (last_loop_.idle) {
        // Nothing the loop reads can change before the next event, so time moves straight to it or
        // to the end of the run. The rounds left out are not counted as instructions.
        const Cycles next = std::min(scheduler_.next_due(), stop_at_);
        now_ = std::max(now_, next);
        deadline_ = 0;
        // Cut short by the end of the run, the wait goes on in the next one without another
        // pass, so that where runs end does not change what the core does.
        idle_pc_ = next < scheduler_.next_due() ? std::optional(to) : std::nullopt;
    }
}

// Takes up a wait that the end of the last run cut short. True means that time was moved on and
// service() should look again; false means that the core has to execute. The wait holds only while
// PC and the counters are as it left them, and it ends once the next event is due.
bool Executor::idle_goes_on()
{
    if (!idle_pc_) return false;
    if (state_.r[15] != *idle_pc_ || words_stored_ != loop_stores_ ||
        register_accesses_ != loop_accesses_ || entries_ != loop_entries_) {
        idle_pc_.reset(); // something happened since: the loop runs again
        return false;
    }
    const Cycles due = scheduler_.next_due();
    now_ = std::max(now_, std::min(due, stop_at_));
    if (now_ >= due) idle_pc_.reset();
    return true;
}

// Every path of `pass` instructions from `to` that ends with the branch at `from`: the loop is
// idle if there is one and each repeats identically.
bool Executor::idle_pass(std::uint32_t from, std::uint32_t to, unsigned pass) const
{
    std::vector<thumb::Instruction> path;
    unsigned paths = 0;
    unsigned steps = 0; // a bound on the search: past it the loop counts as busy
    bool idle = true;
    // Searches depth first: `path` holds the instructions from `to` up to `at` and shrinks again
    // on the way back. A path of `pass` instructions counts only if it ends at `from`, and nothing
    // longer is followed. Leaving flash or passing 4096 steps makes the loop busy.
    const auto walk = [&](auto&& self, std::uint32_t at) -> void {
        if (!idle || at >= kFlashSize || ++steps > 4096) {
            idle = false;
            return;
        }
        const std::uint16_t h = halfword(at);
        const thumb::Instruction i = thumb::decode(h, halfword(at + 2));
        path.push_back(i);
        if (path.size() == pass) {
            if (at == from) {
                ++paths;
                idle = idle && thumb::repeats_identically(path);
            }
        } else if ((h & 0xF000) == 0xD000 && (h & 0x0E00) != 0x0E00) { // B<cond>
            // Both outcomes are followed, since either may occur. The masks leave out conditions
            // 14 and 15, which encode UDF and SVC.
            self(self, at + 2);
            const auto offset = static_cast<std::int8_t>(h & 0xFF);
            self(self, at + 4 + static_cast<std::uint32_t>(offset * 2));
        } else if ((h & 0xF800) == 0xE000) { // B
            // The XOR and the subtraction below sign-extend this 12-bit offset: 0xE7FE gives
            // 0xFFC, that is -4, and the walk goes back to `at`.
            const std::uint32_t offset = (h & 0x7FF) << 1;
            self(self, at + 4 + ((offset ^ 0x800) - 0x800));
        } else if ((i.kind & thumb::Branch) == 0) {
            self(self, at + i.size);
        }
        path.pop_back();
    };
    walk(walk, to);
    return idle && paths > 0;
}

// A handler that branches to itself halts the core with a report instead of using up the run. In
// the HardFault handler the report adds the fault that led there, which the registers alone no
// longer show.
void Executor::endless_loop_in_handler(std::uint32_t pc)
{
    std::string report = "endless loop in a handler\n" + describe_state(pc);
    if (state_.ipsr == ExceptionControl::kHardFault && !fault_report_.empty()) {
        report += "\nthe hard fault: " + fault_report_;
    }
    halted_ = true;
    halt_report_ = report;
    state_.r[15] = pc;
}

template <bool Instrumented>
void Executor::execute()
{
    // Each operation's code is its index here. The plain loop ends every instruction by
    // dispatching the next one in place, so that each operation has a jump of its own to
    // predict; the instrumented one goes round through its checks.
#define KORVANA_THUMB_OP_LABEL(name) &&op_##name
    // Label addresses are a GNU extension. The table and Code come from the same list, so index
    // and operation agree; the assertion below also needs Barrier to stay last.
    static const void* const handlers[] = {KORVANA_THUMB_OPS(KORVANA_THUMB_OP_LABEL)};
    static_assert(std::size(handlers) == Barrier + 1);
#undef KORVANA_THUMB_OP_LABEL
    auto& r = state_.r;
    CoreState& s = state_;
    const Op* const ops = ops_.data(); // decoded again in place, never moved
    // PC, the time and the instruction count are carried from one instruction to the next in
    // locals, each written back as it changes (for all else to see) but read again only after
    // what may move it: servicing, exception entry and return, an idle loop skipped, a fetch
    // outside flash.
    std::uint32_t pc = r[15];
    Cycles now = now_;
    std::uint64_t count = instructions_;
    const Op* op;
    std::uint32_t next, imm;
    unsigned a, b;
    // Scratch of the operations.
    std::uint32_t x, at, values[16];
    unsigned n;
    bool taken;
// The instruction at `pc` starts: its cycles are counted before it runs.
#define BEGIN_INSTRUCTION()                                                                        \
    if (pc < kFlashSize) [[likely]] {                                                              \
        op = &ops[pc >> 1];                                                                        \
    } else {                                                                                       \
        op = &fetch(pc);                                                                           \
        count = instructions_;                                                                     \
    }                                                                                              \
    now += op->cycles;                                                                             \
    now_ = now;                                                                                    \
    instructions_ = ++count;                                                                       \
    next = pc + 2;                                                                                 \
    a = op->a;                                                                                     \
    b = op->b;                                                                                     \
    imm = op->imm;                                                                                 \
    goto* handlers[op->code]
// The instruction is done: PC moves to `next`.
#define END_INSTRUCTION                                                                            \
    do {                                                                                           \
        r[15] = next;                                                                              \
        pc = next;                                                                                 \
        if constexpr (!Instrumented) {                                                             \
            if (now < deadline_) [[likely]] {                                                      \
                BEGIN_INSTRUCTION();                                                               \
            }                                                                                      \
        }                                                                                          \
        goto ended;                                                                                \
    } while (false)

next_instruction:
    // Until `deadline_` nothing but instructions can happen. service() may move PC, the time and
    // the instruction count, so the locals are read again after it.
    if (now >= deadline_) {
        if (!service()) {
            return;
        }
        pc = r[15];
        now = now_;
        count = instructions_;
    }
    if constexpr (Instrumented) {
        // Tested before the next instruction and after service(), so that an exception entry made
        // there ends the step as well.
        if (stepping_ && step_taken_) {
            debug_break(DebugStop::Kind::Step);
            return;
        }
        // A single-use stop: it clears itself and ends the run as Stop::Condition, not as a
        // debugger's break.
        if (pc == break_at_) {
            break_at_ = kNoBreak;
            stop_requested_ = true;
            return;
        }
        if (!breakpoints_.empty() &&
            std::find(breakpoints_.begin(), breakpoints_.end(), pc) != breakpoints_.end()) {
            // debug_break() noted this address when the run stopped here. Resuming has to pass the
            // breakpoint once, or the core would never leave it.
            if (skip_break_ == pc) {
                skip_break_.reset();
            } else {
                debug_break(DebugStop::Kind::Breakpoint);
                return;
            }
        }
        skip_break_.reset();
        // A block is reported before it runs, with the size that block_size() finds by scanning
        // ahead.
        if (profile_ != nullptr && block_start_) {
            profile_->block(pc, block_size(pc), now_, instructions_);
        }
        block_start_ = false;
    }
    BEGIN_INSTRUCTION();

op_LslI:
    // A shift of 0 is a plain move that leaves C alone. The general case would shift by 32 - 0 =
    // 32, which C++ leaves undefined.
    if (imm == 0) {
        r[a] = logical(s, r[b]);
    } else {
        s.c = (r[b] >> (32 - imm)) & 1;
        r[a] = logical(s, r[b] << imm);
    }
    END_INSTRUCTION;
op_LsrI:
    // LSR encodes a shift of 32 as 0: the result is 0 and C takes bit 31.
    if (imm == 0) {
        s.c = r[b] >> 31;
        r[a] = logical(s, 0);
    } else {
        s.c = (r[b] >> (imm - 1)) & 1;
        r[a] = logical(s, r[b] >> imm);
    }
    END_INSTRUCTION;
op_AsrI:
    // Again 0 stands for 32. Shifting by 31 fills the register with the sign just the same and
    // stays within what C++ defines.
    n = imm == 0 ? 32 : imm;
    s.c = (static_cast<std::int32_t>(r[b]) >> (n - 1)) & 1;
    r[a] = logical(
        s, static_cast<std::uint32_t>(static_cast<std::int32_t>(r[b]) >> (n == 32 ? 31 : n)));
    END_INSTRUCTION;
op_AddR:
    r[a] = add_with_carry(s, r[b], r[imm], 0);
    END_INSTRUCTION;
op_SubR:
    r[a] = subtract(s, r[b], r[imm]);
    END_INSTRUCTION;
op_AddI3:
    r[a] = add_with_carry(s, r[b], imm, 0);
    END_INSTRUCTION;
op_SubI3:
    r[a] = subtract(s, r[b], imm);
    END_INSTRUCTION;
op_MovI:
    r[a] = logical(s, imm);
    END_INSTRUCTION;
op_CmpI:
    subtract(s, r[a], imm);
    END_INSTRUCTION;
op_AddI8:
    r[a] = add_with_carry(s, r[a], imm, 0);
    END_INSTRUCTION;
op_SubI8:
    r[a] = subtract(s, r[a], imm);
    END_INSTRUCTION;
op_And:
    r[a] = logical(s, r[a] & r[b]);
    END_INSTRUCTION;
op_Eor:
    r[a] = logical(s, r[a] ^ r[b]);
    END_INSTRUCTION;
op_Orr:
    r[a] = logical(s, r[a] | r[b]);
    END_INSTRUCTION;
op_Bic:
    r[a] = logical(s, r[a] & ~r[b]);
    END_INSTRUCTION;
op_Mvn:
    r[a] = logical(s, ~r[b]);
    END_INSTRUCTION;
op_Tst:
    logical(s, r[a] & r[b]);
    END_INSTRUCTION;
op_Mul:
    r[a] = logical(s, r[a] * r[b]);
    END_INSTRUCTION;
op_LslR:
    // Only the low byte of the register counts. A shift of 0 keeps the value and C; 32 clears the
    // value and puts bit 0, the last one out, into C; more than 32 clears both. The cases are
    // separate because C++ does not define shifts of 32 and more.
    n = r[b] & 0xFF;
    if (n == 0) {
    } else if (n < 32) {
        s.c = (r[a] >> (32 - n)) & 1;
        r[a] <<= n;
    } else {
        s.c = n == 32 ? r[a] & 1 : 0;
        r[a] = 0;
    }
    logical(s, r[a]);
    END_INSTRUCTION;
op_LsrR:
    n = r[b] & 0xFF;
    if (n == 0) {
    } else if (n < 32) {
        s.c = (r[a] >> (n - 1)) & 1;
        r[a] >>= n;
    } else {
        s.c = n == 32 ? r[a] >> 31 : 0;
        r[a] = 0;
    }
    logical(s, r[a]);
    END_INSTRUCTION;
op_AsrR:
    n = r[b] & 0xFF;
    x = r[a];
    if (n == 0) {
    } else if (n < 32) {
        s.c = (static_cast<std::int32_t>(x) >> (n - 1)) & 1;
        r[a] = static_cast<std::uint32_t>(static_cast<std::int32_t>(x) >> n);
    } else {
        // From 32 on, the sign fills both the result and C.
        s.c = r[a] >> 31;
        r[a] = static_cast<std::uint32_t>(static_cast<std::int32_t>(x) >> 31);
    }
    logical(s, r[a]);
    END_INSTRUCTION;
op_RorR:
    n = r[b] & 0xFF;
    if (n != 0) {
        // A rotation by 32 turns by 0 and keeps the value, but still copies bit 31 to C. Only an
        // amount of 0 leaves C alone.
        r[a] = std::rotr(r[a], static_cast<int>(n & 31));
        s.c = r[a] >> 31;
    }
    logical(s, r[a]);
    END_INSTRUCTION;
op_Adc:
    r[a] = add_with_carry(s, r[a], r[b], s.c ? 1 : 0);
    END_INSTRUCTION;
op_Sbc:
    // Subtraction as an addition of NOT y: 5 - 3 with C set is 5 + 0xFFFFFFFC + 1 = 2, with C set
    // again because nothing was borrowed. The old C is read before the helper overwrites it.
    r[a] = add_with_carry(s, r[a], ~r[b], s.c ? 1 : 0);
    END_INSTRUCTION;
op_Rsb:
    r[a] = subtract(s, 0, r[b]);
    END_INSTRUCTION;
op_CmpR:
    subtract(s, r[a], r[b]);
    END_INSTRUCTION;
op_Cmn:
    add_with_carry(s, r[a], r[b], 0);
    END_INSTRUCTION;
op_AddHi:
op_MovHi:
    // As an operand PC reads as the instruction's address plus 4. A result for PC becomes a branch
    // that drops bit 0 without checking it, and one for SP is cut to a word. The flags stay as
    // they are.
    x = b == 15 ? pc + 4 : r[b];
    if (op->code == AddHi) {
        x += a == 15 ? pc + 4 : r[a];
    }
    if (a == 15) {
        next = x & ~1u;
        taken_branch<Instrumented>(pc, next, true);
    } else if (a == 13) {
        set_sp(x);
    } else {
        r[a] = x;
    }
    END_INSTRUCTION;
op_CmpHi:
    subtract(s, r[a], b == 15 ? pc + 4 : r[b]);
    END_INSTRUCTION;
op_Blx:
op_Bx:
    // Read before LR is written, so that BLX LR goes to the old value of LR.
    x = b == 15 ? pc + 4 : r[b]; // the target
    if (op->code == Blx) {
        r[14] = (pc + 2) | 1u;
    }
    next = interworking_branch(pc, x, op->code == Bx);
    // An exception return costs cycles of its own and may chain into another handler, so the time
    // is read back.
    now = now_;
    taken_branch<Instrumented>(pc, next, true);
    END_INSTRUCTION;
op_LdrLit:
    r[a] = load<Instrumented>(imm, 4);
    END_INSTRUCTION;
op_StrR:
    store<Instrumented>(r[b] + r[imm], r[a], 4);
    END_INSTRUCTION;
op_StrhR:
    store<Instrumented>(r[b] + r[imm], r[a], 2);
    END_INSTRUCTION;
op_StrbR:
    store<Instrumented>(r[b] + r[imm], r[a], 1);
    END_INSTRUCTION;
op_LdrR:
    r[a] = load<Instrumented>(r[b] + r[imm], 4);
    END_INSTRUCTION;
op_LdrhR:
    r[a] = load<Instrumented>(r[b] + r[imm], 2);
    END_INSTRUCTION;
op_LdrbR:
    r[a] = load<Instrumented>(r[b] + r[imm], 1);
    END_INSTRUCTION;
op_LdrsbR:
    // A byte of 0x80 becomes 0xFFFFFF80.
    r[a] =
        static_cast<std::uint32_t>(static_cast<std::int8_t>(load<Instrumented>(r[b] + r[imm], 1)));
    END_INSTRUCTION;
op_LdrshR:
    r[a] =
        static_cast<std::uint32_t>(static_cast<std::int16_t>(load<Instrumented>(r[b] + r[imm], 2)));
    END_INSTRUCTION;
op_StrI:
    store<Instrumented>(r[b] + imm, r[a], 4);
    END_INSTRUCTION;
op_StrhI:
    store<Instrumented>(r[b] + imm, r[a], 2);
    END_INSTRUCTION;
op_StrbI:
    store<Instrumented>(r[b] + imm, r[a], 1);
    END_INSTRUCTION;
op_LdrI:
    r[a] = load<Instrumented>(r[b] + imm, 4);
    END_INSTRUCTION;
op_LdrhI:
    r[a] = load<Instrumented>(r[b] + imm, 2);
    END_INSTRUCTION;
op_LdrbI:
    r[a] = load<Instrumented>(r[b] + imm, 1);
    END_INSTRUCTION;
op_Adr:
    r[a] = imm;
    END_INSTRUCTION;
op_AddSpTo:
    r[a] = r[13] + imm;
    END_INSTRUCTION;
op_AddSp:
    r[13] += imm;
    END_INSTRUCTION;
op_SubSp:
    r[13] -= imm;
    END_INSTRUCTION;
op_Sxth:
    r[a] = static_cast<std::uint32_t>(static_cast<std::int16_t>(r[b]));
    END_INSTRUCTION;
op_Sxtb:
    r[a] = static_cast<std::uint32_t>(static_cast<std::int8_t>(r[b]));
    END_INSTRUCTION;
op_Uxth:
    r[a] = r[b] & 0xFFFF;
    END_INSTRUCTION;
op_Uxtb:
    r[a] = r[b] & 0xFF;
    END_INSTRUCTION;
op_Rev:
    r[a] = __builtin_bswap32(r[b]);
    END_INSTRUCTION;
op_Rev16:
    // Swaps the bytes within each half: 0x11223344 becomes 0x22114433.
    r[a] = ((r[b] & 0x00FF00FFu) << 8) | ((r[b] >> 8) & 0x00FF00FFu);
    END_INSTRUCTION;
op_Revsh:
    // Swaps the low two bytes, then extends the sign: 0x0080 becomes 0x8000 and then 0xFFFF8000.
    r[a] = static_cast<std::uint32_t>(static_cast<std::int16_t>(
        static_cast<std::uint16_t>((r[b] & 0xFF) << 8 | ((r[b] >> 8) & 0xFF))));
    END_INSTRUCTION;
op_Push:
    // The stores go upwards while SP stays put, so a fault part-way leaves SP unchanged. With SP
    // at 0x20001000 and the list 0x4010, r4 goes to 0x20000FF8 and LR to 0x20000FFC, and SP ends
    // at 0x20000FF8.
    at = r[13] - 4 * b; // b: the number of registers in the list
    x = at;
    for (std::uint32_t list = imm; list != 0; list &= list - 1) {
        store<Instrumented>(at, r[std::countr_zero(list)], 4);
        at += 4;
    }
    r[13] = x;
    lowest_sp_ = std::min(lowest_sp_, x);
    END_INSTRUCTION;
op_Pop:
    // SP moves past the whole list before the branch, because an exception return looks for its
    // frame at the new SP.
    r[13] = load_multiple<Instrumented>(r[13], imm, values);
    if (imm & 0x8000) {
        next = interworking_branch(pc, values[15], true);
        now = now_;
        taken_branch<Instrumented>(pc, next, true);
    }
    END_INSTRUCTION;
op_Stm:
    at = r[a];
    for (std::uint32_t list = imm; list != 0; list &= list - 1) {
        store<Instrumented>(at, r[std::countr_zero(list)], 4);
        at += 4;
    }
    // Written back after the loop, so a base register in its own list is stored with its old
    // value.
    r[a] = at;
    END_INSTRUCTION;
op_Ldm:
    at = load_multiple<Instrumented>(r[a], imm, values);
    // A base register in the list keeps the word loaded into it; otherwise it gets the address
    // after the last word.
    if ((imm & (1u << a)) == 0) {
        r[a] = at;
    }
    END_INSTRUCTION;
// B<cond>: each condition an operation of its own (and a jump of its own to predict).
op_Beq:
    taken = s.z;
    goto conditional_branch;
op_Bne:
    taken = !s.z;
    goto conditional_branch;
op_Bcs:
    taken = s.c;
    goto conditional_branch;
op_Bcc:
    taken = !s.c;
    goto conditional_branch;
op_Bmi:
    taken = s.n;
    goto conditional_branch;
op_Bpl:
    taken = !s.n;
    goto conditional_branch;
op_Bvs:
    taken = s.v;
    goto conditional_branch;
op_Bvc:
    taken = !s.v;
    goto conditional_branch;
op_Bhi:
    taken = s.c && !s.z;
    goto conditional_branch;
op_Bls:
    taken = !s.c || s.z;
    goto conditional_branch;
op_Bge:
    // After a comparison N and V differ exactly when the first operand is the smaller one as a
    // signed number, even if the subtraction overflowed.
    taken = s.n == s.v;
    goto conditional_branch;
op_Blt:
    taken = s.n != s.v;
    goto conditional_branch;
op_Bgt:
    taken = !s.z && s.n == s.v;
    goto conditional_branch;
op_Ble:
    taken = s.z || s.n != s.v;
conditional_branch:
    if constexpr (Instrumented) {
        if (trace_ != nullptr) {
            trace_->branch(pc, taken);
        }
    }
    // A branch not taken ends a block too, and the next one starts right after it.
    if (!taken) {
        ++blocks_;
        if constexpr (Instrumented) {
            block_start_ = true;
        }
        if (next < kFlashSize) {
            ++block_runs_[next >> 1];
        }
        END_INSTRUCTION;
    }
    now += 2; // taken: on as B
    now_ = now;
op_B:
    next = imm;
    taken_branch<Instrumented>(pc, next, false);
    // Only a branch to itself or backwards can close a loop here. One to itself halts the core in
    // a handler; in thread mode it may simply be waiting for an interrupt and is judged like other
    // loops.
    if (imm <= pc) {
        if (imm == pc && s.ipsr != 0) {
            endless_loop_in_handler(pc);
            return;
        }
        backward_branch(pc, imm);
        now = now_;
    }
    END_INSTRUCTION;
op_Bl:
    r[14] = (pc + 4) | 1u;
    next = imm;
    taken_branch<Instrumented>(pc, next, false);
    END_INSTRUCTION;
op_Mrs:
    r[a] = read_special(imm);
    // BEGIN_INSTRUCTION set `next` for a 16-bit instruction; a 32-bit one that does not branch has
    // to move it on to 4.
    next = pc + 4;
    END_INSTRUCTION;
op_Msr:
    write_special(imm, r[a]);
    next = pc + 4;
    END_INSTRUCTION;
op_Cps:
    s.primask = a != 0;
    // Sends the loop to service(), so that an interrupt held back by PRIMASK is taken before the
    // next instruction.
    deadline_ = 0;
    END_INSTRUCTION;
op_Barrier:
    next = pc + 4;
    END_INSTRUCTION;
op_Nop:
op_Yield:
    END_INSTRUCTION;
op_Sev:
    s.event = true;
    END_INSTRUCTION;
op_Wfi:
    s.sleep = Sleep::WaitForInterrupt;
    // The sleep takes place in service(), after PC has moved past the WFI, so the waking interrupt
    // returns to the instruction behind it.
    deadline_ = 0;
    END_INSTRUCTION;
op_Wfe:
    // An event that came earlier is used up here, and the core does not sleep.
    if (s.event) {
        s.event = false;
    } else {
        s.sleep = Sleep::WaitForEvent;
        deadline_ = 0;
    }
    END_INSTRUCTION;
op_Svc:
    // The entry stacks r[15] as the return address, so it has to point past the SVC already. If
    // the call cannot be taken, PC goes back for the fault to name the SVC.
    r[15] = pc + 2;
    if (exception_priority(ExceptionControl::kSvc) < execution_priority()) {
        enter_exception(ExceptionControl::kSvc, false);
        now = now_;
        next = r[15];
    } else {
        r[15] = pc;
        throw Fault{FaultKind::SupervisorCall};
    }
    END_INSTRUCTION;
op_Bkpt:
    if (debugger_) {
        debug_break(DebugStop::Kind::Breakpoint);
        return;
    }
    throw Fault{FaultKind::Breakpoint};
op_Udf:
    throw Fault{FaultKind::Undefined};

ended:
    if constexpr (Instrumented) {
        step_taken_ = true;
        // The access has been made by now, so this stop comes after the instruction, while a
        // breakpoint comes before it.
        if (watch_hit_) {
            watch_hit_ = false;
            debug_break(DebugStop::Kind::Watchpoint);
            return;
        }
    }
    goto next_instruction;
#undef END_INSTRUCTION
#undef BEGIN_INSTRUCTION
}

// Bytes from `address` up to and including the next branch (or special instruction); known
// for flash once looked at.
std::uint32_t Executor::block_size(std::uint32_t address)
{
    // 0 in the table means not measured yet, as no block is empty. The limit of 4096 instructions
    // ends a scan that meets no branch, for instance one that has run into unreadable memory,
    // which reads as zeros.
    std::uint16_t* known = address < kFlashSize ? &block_sizes_[address >> 1] : nullptr;
    if (known != nullptr && *known != 0) {
        return *known;
    }
    std::uint32_t at = address;
    for (int n = 0; n < 4096; ++n) {
        const auto i = thumb::decode(halfword(at), halfword(at + 2));
        at += i.size;
        if (i.kind & (thumb::Branch | thumb::Special)) {
            break;
        }
    }
    if (known != nullptr) {
        *known = static_cast<std::uint16_t>(std::min<std::uint32_t>(at - address, 0xFFFF));
    }
    return at - address;
}

// --- exceptions

int Executor::exception_priority(unsigned exception) const
{
    // A lower number is more urgent. The fixed negative values put reset, NMI and HardFault ahead
    // of the configurable levels 0-3.
    switch (exception) {
    case 1: return -3;
    case ExceptionControl::kNmi: return -2;
    case ExceptionControl::kHardFault: return -1;
    default: return static_cast<int>(nvic_.priority(exception));
    }
}

int Executor::execution_priority() const
{
    // Starts from thread mode's 4 and takes the most urgent active exception. PRIMASK then raises
    // it to 0 at least: an active interrupt of priority 2 gives 0, while an active HardFault stays
    // at -1.
    int priority = kThreadPriority;
    for (std::uint64_t active = state_.active; active != 0; active &= active - 1) {
        priority =
            std::min(priority, exception_priority(static_cast<unsigned>(std::countr_zero(active))));
    }
    if (state_.primask && priority > 0) {
        priority = 0;
    }
    return priority;
}

int Executor::best_pending(int& priority) const
{
    int best = -1;
    // One more than thread level, so that any level from 0 to 3 beats it. The strict comparisons
    // give a tie to the one seen first: the lowest bit in state_.pending, and the controller's
    // candidate last. With nothing pending the result is -1 and `priority` stays 5.
    priority = kThreadPriority + 1;
    for (std::uint64_t pending = state_.pending; pending != 0; pending &= pending - 1) {
        const auto e = static_cast<unsigned>(std::countr_zero(pending));
        const int p = exception_priority(e);
        if (p < priority) {
            priority = p;
            best = static_cast<int>(e);
        }
    }
    const int irq = nvic_.next();
    if (irq >= 0) {
        const int p = exception_priority(static_cast<unsigned>(16 + irq));
        if (p < priority) {
            priority = p;
            best = 16 + irq;
        }
    }
    return best;
}

unsigned Executor::pending_vector() const
{
    int priority;
    const int best = best_pending(priority);
    return best < 0 ? 0 : static_cast<unsigned>(best);
}

bool Executor::exception_pending(unsigned exception) const
{
    return (state_.pending >> exception) & 1;
}

// `exception` must be below 64, the width of the mask. The zero deadline has service() weigh the
// change before the next instruction.
void Executor::set_exception_pending(unsigned exception, bool pending)
{
    const std::uint64_t bit = std::uint64_t{1} << exception;
    state_.pending = pending ? state_.pending | bit : state_.pending & ~bit;
    deadline_ = 0;
}

bool Executor::take_pending()
{
    if (interrupts_held_) {
        return false;
    }
    int priority;
    const int best = best_pending(priority);
    // Only a strictly lower number preempts; an exception of equal priority waits until the
    // running one returns.
    if (best < 0 || priority >= execution_priority()) {
        return false;
    }
    enter_exception(static_cast<unsigned>(best), false);
    return true;
}

void Executor::recompute_deadline()
{
    // best_pending() fills this in, so it has to be called before the comparison below; &&
    // guarantees that order.
    int priority;
    set_deadline(!interrupts_held_ && best_pending(priority) >= 0 &&
                 priority < execution_priority());
}

// `takeable`: an exception is due that would be taken now (known to the caller).
void Executor::set_deadline(bool takeable)
{
    // The deadline is normally the next event or the end of the run. Each condition below has to
    // be dealt with before another instruction, which 0 expresses.
    deadline_ = std::min(scheduler_.next_due(), stop_at_);
    if (takeable || state_.sleep != Sleep::Awake || !state_.thumb || stop_requested_ ||
        reset_requested_) {
        deadline_ = 0;
    }
}

bool Executor::push_frame(std::uint32_t return_address)
{
    const std::uint32_t sp = state_.r[13];
    // Eight words, aligned to 8 bytes. SP 0x20000FFC less 0x20 is 0x20000FDC, rounded down to
    // 0x20000FD8; bit 9 of the stacked xPSR records the 4 bytes skipped for the return to add
    // back. SP moves only once the frame is written, so a failure leaves it alone.
    const std::uint32_t frame_at = (sp - 0x20) & ~7u;
    std::uint8_t* at = ram_at(frame_at, 0x20);
    if (at == nullptr) {
        return false;
    }
    // Word by word: the registers were just written one by one, and are read back so.
    const auto put = [at](unsigned word, std::uint32_t value) {
        std::memcpy(at + 4 * word, &value, 4);
    };
    put(0, state_.r[0]);
    put(1, state_.r[1]);
    put(2, state_.r[2]);
    put(3, state_.r[3]);
    put(4, state_.r[12]);
    put(5, state_.r[14]);
    put(6, return_address & ~1u);
    put(7, state_.xpsr() | ((sp & 4) ? 0x200u : 0u));
    state_.r[13] = frame_at;
    lowest_sp_ = std::min(lowest_sp_, frame_at);
    return true;
}

// Takes `exception` now: the frame is pushed (unless chaining from a return), the entry costs
// its cycles, and an exception of higher priority that arrives meanwhile is taken instead.
void Executor::enter_exception(unsigned exception, bool tail_chain)
{
    const std::uint32_t from = state_.r[15];
    if (!tail_chain) {
        if (!push_frame(from)) {
            const std::string why = "the exception frame for " + exception_name(exception) +
                                    " does not fit on the stack at " +
                                    hex((state_.r[13] - 0x20) & ~7u);
            if (exception == ExceptionControl::kHardFault || execution_priority() < 0) {
                lock_up(why);
                return;
            }
            fault_report_ = "hard fault: " + why + "\n" + describe_state(from);
            exception = ExceptionControl::kHardFault;
            if (!push_frame(from)) {
                lock_up(why);
                return;
            }
        }
        // Tells the later return which mode and stack to go back to, so it is worked out before
        // ipsr and CONTROL change. Handlers run on MSP: if PSP was in use, it is banked first. A
        // chained entry keeps the LR that exception_return() has set.
        state_.r[14] = state_.ipsr != 0       ? kExcReturnHandler
                       : (state_.control & 2) ? kExcReturnThreadProcess
                                              : kExcReturnThreadMain;
        if (state_.control & 2) {
            state_.psp = state_.r[13];
            state_.r[13] = state_.msp;
            state_.control &= ~2u;
        }
    }
    if (profile_ != nullptr) {
        profile_->exception_entered(exception, now_, instructions_);
    }
    // The cost is added before the events are run, so that whatever falls due during the entry can
    // still be considered.
    now_ += tail_chain ? kTailChainCycles : kEntryCycles;
    // Late arrival: what became due during the entry and outranks it goes first. Without an
    // event in it nothing new is pending, and `exception` was the best of what was.
    bool events = false;
    while (scheduler_.run_one(now_)) {
        events = true;
    }
    // Interrupts, PendSV and SysTick can be overtaken here. The one displaced stays pending,
    // because the pending mark is cleared further down, for the exception finally chosen.
    if (events && (exception >= 16 || exception == ExceptionControl::kPendSv ||
                   exception == ExceptionControl::kSysTick)) {
        int priority;
        const int best = best_pending(priority);
        if (best >= 0 && priority < exception_priority(exception)) {
            exception = static_cast<unsigned>(best);
        }
    }
    if (exception >= 16) {
        nvic_.take(static_cast<int>(exception - 16));
    }
    state_.pending &= ~(std::uint64_t{1} << exception);
    state_.active |= std::uint64_t{1} << exception;
    state_.ipsr = exception;
    state_.sleep = Sleep::Awake;
    const std::uint32_t handler = vector(exception);
    state_.thumb = (handler & 1) != 0;
    state_.r[15] = handler & ~1u;
    ++exception_counts_[exception];
    ++entries_;
    step_taken_ = step_taken_ || stepping_; // a step ends at the handler's first instruction
    tail_chains_ += tail_chain ? 1 : 0;
    block_start_ = true;
    // A tail-chain comes from the BX or POP of a return, which reports the edge itself.
    if (trace_ != nullptr && !tail_chain) {
        trace_->edge(from, state_.r[15]);
    }
    // The handler's own priority counts from here on, so what was takeable before may have to wait
    // now.
    recompute_deadline();
    if (exchange_ != nullptr) {
        exchange_->exception_entered(tail_chain);
    }
}

void Executor::exception_return(std::uint32_t exc_return)
{
    const unsigned returning = state_.ipsr;
    const std::uint64_t others = state_.active & ~(std::uint64_t{1} << returning);
    // Handler mode may be resumed only if another exception is still active, and thread mode only
    // if none is. The check comes before any change, so an invalid value faults with the returning
    // exception still active.
    const bool valid =
        (exc_return == kExcReturnHandler && others != 0) ||
        ((exc_return == kExcReturnThreadMain || exc_return == kExcReturnThreadProcess) &&
         others == 0);
    if (!valid) {
        throw Fault{FaultKind::ExceptionReturn, exc_return};
    }
    state_.active = others;
    if (returning >= 16) {
        nvic_.finish(static_cast<int>(returning - 16));
    }
    // An exception return counts as an event, so a WFE that follows does not sleep.
    state_.event = true;
    // Tail-chaining: the next exception starts on the frame that is still there.
    int priority;
    const int best = best_pending(priority);
    if (!interrupts_held_ && best >= 0) {
        // The priority the core would fall back to without the returning exception. Only something
        // more urgent chains, and it saves taking the old frame off the stack just to push it
        // again.
        int base = kThreadPriority;
        for (std::uint64_t a = others; a != 0; a &= a - 1) {
            base = std::min(base, exception_priority(static_cast<unsigned>(std::countr_zero(a))));
        }
        if (state_.primask && base > 0) {
            base = 0;
        }
        if (priority < base) {
            if (profile_ != nullptr) {
                profile_->exception_returned(now_, instructions_);
            }
            state_.r[14] = exc_return;
            enter_exception(static_cast<unsigned>(best), true);
            return;
        }
    }
    if (exc_return == kExcReturnThreadProcess) {
        // Handlers run on MSP, so r[13] goes back to that bank before PSP takes its place.
        state_.msp = state_.r[13];
        state_.r[13] = state_.psp;
        state_.control |= 2u;
    }
    const std::uint32_t sp = state_.r[13];
    const std::uint8_t* at = ram_at(sp, 0x20);
    if (at == nullptr) {
        lock_up("exception frame unreadable at " + hex(sp));
        return;
    }
    const auto word = [at](unsigned i) {
        std::uint32_t value;
        std::memcpy(&value, at + 4 * i, 4);
        return value;
    };
    state_.r[0] = word(0);
    state_.r[1] = word(1);
    state_.r[2] = word(2);
    state_.r[3] = word(3);
    state_.r[12] = word(4);
    state_.r[14] = word(5);
    state_.r[15] = word(6) & ~1u;
    const std::uint32_t xpsr = word(7);
    state_.set_apsr(xpsr);
    state_.thumb = (xpsr >> 24) & 1;
    // Thread mode always has exception number 0; only a return to handler mode takes the number
    // from the frame.
    state_.ipsr = exc_return == kExcReturnHandler ? xpsr & 0x3F : 0;
    // Undoes push_frame(): from 0x20000FD8 with bit 9 set, 0x24 is added and SP is 0x20000FFC
    // again.
    state_.r[13] = sp + 0x20 + ((xpsr & 0x200) ? 4 : 0);
    now_ += kReturnCycles;
    if (profile_ != nullptr) {
        profile_->exception_returned(now_, instructions_);
    }
    block_start_ = true; // the BX or POP that returned reports the edge to the return address
    if (state_.ipsr == 0 && (state_.scr & 2)) {
        state_.sleep = Sleep::WaitForInterrupt; // SLEEPONEXIT
    }
    set_deadline(false); // what is pending does not outrank what runs now: it did not chain
    if (exchange_ != nullptr) {
        exchange_->exception_returned();
    }
}

std::string Executor::fault_text(const Fault& f) const
{
    const std::string access = std::string(f.write ? "write to " : "read of ") + hex(f.address) +
                               " (" + std::to_string(f.width) +
                               (f.width == 1 ? " byte)" : " bytes)");
    switch (f.kind) {
    case FaultKind::Undefined: return "hard fault: undefined instruction";
    case FaultKind::Unaligned: return "hard fault: unaligned access: " + access;
    case FaultKind::BusData:
        // store_slow() throws the same fault for flash as for an address nobody claims; the
        // address tells them apart.
        if (f.write && f.address < kFlashSize) {
            return "hard fault: write to flash at " + hex(f.address);
        }
        return "hard fault: " + access + ", an address no memory or peripheral claims";
    case FaultKind::BusFetch:
        return "hard fault: instruction fetch from " + hex(f.address) + ", not memory";
    case FaultKind::InvalidState:
        return "hard fault: invalid state (a branch to an address without the Thumb bit)";
    case FaultKind::Breakpoint: return "hard fault: breakpoint (BKPT) without a debugger";
    case FaultKind::ExceptionReturn:
        return "hard fault: exception return with " + hex(f.address) + " from " +
               exception_name(state_.ipsr);
    case FaultKind::SupervisorCall:
        return "hard fault: supervisor call (SVC) at a priority that cannot take it";
    }
    return "hard fault";
}

void Executor::take_fault(const Fault& f)
{
    const std::uint32_t pc = state_.r[15]; // the faulting instruction's until it ends
    state_.r[15] = pc;
    // The debugger first sees the core as it was at the fault. When the run goes on, run_until()
    // brings the same fault back, and with caught_fault_ still set it is taken for real.
    if (debugger_ && !caught_fault_) {
        caught_fault_ = f;
        debug_break(DebugStop::Kind::Fault);
        return;
    }
    caught_fault_.reset();
    const std::string report = fault_text(f) + "\n" + describe_state(pc);
    // A priority below 0 means that NMI or HardFault is already running, and a fault there cannot
    // be escalated any further.
    if (execution_priority() < 0) {
        lock_up(report);
        return;
    }
    fault_report_ = report;
    enter_exception(ExceptionControl::kHardFault, false);
}

void Executor::lock_up(const std::string& why)
{
    state_.sleep = Sleep::LockedUp;
    halted_ = true;
    halt_report_ = "lock-up: " + why;
    // A reason of several lines already includes the registers, so they are added only to a short
    // one.
    if (why.find('\n') == std::string::npos) {
        halt_report_ += "\n" + describe_state(state_.r[15]);
    }
    if (!fault_report_.empty() && (state_.active >> ExceptionControl::kHardFault & 1)) {
        halt_report_ += "\nwhile handling: " + fault_report_;
    }
}

// Does what may happen between two instructions, in an order that matters: due events first, as
// they may make exceptions pending, then resets, stops, the Thumb check, exceptions, sleep and the
// end of the run. After most changes it starts over, since one may cause another. True means that
// an instruction may run and `deadline_` is set; false means that execute() must return.
bool Executor::service()
{
    for (;;) {
        while (scheduler_.run_one(now_)) {}
        if (reset_requested_) {
            system_reset();
            continue;
        }
        if (stop_requested_ || halted_ || debug_break_) {
            return false;
        }
        if (!state_.thumb) {
            throw Fault{FaultKind::InvalidState};
        }
        if (take_pending()) {
            if (deadline_ > now_ && !halted_) {
                // Entered, and nothing more is due before the handler runs (a wait cut short
                // by the end of the last run is over: the entry is something happening).
                idle_pc_.reset();
                return true;
            }
            continue;
        }
        if (state_.sleep == Sleep::WaitForInterrupt || state_.sleep == Sleep::WaitForEvent) {
            // Woken by what would preempt with PRIMASK clear, or for WFE by an event.
            int priority;
            const int best = best_pending(priority);
            // PRIMASK is left out of this, so an interrupt it blocks still wakes the core, which
            // then goes on after the WFI without entering the handler.
            int base = kThreadPriority;
            for (std::uint64_t a = state_.active; a != 0; a &= a - 1) {
                base =
                    std::min(base, exception_priority(static_cast<unsigned>(std::countr_zero(a))));
            }
            // Bit 4 of SCR is SEVONPEND: with it a pending exception ends WFE whatever its
            // priority.
            const bool wake = (best >= 0 && priority < base) ||
                              (state_.sleep == Sleep::WaitForEvent &&
                               (state_.event || ((state_.scr & 0x10) && best >= 0)));
            if (wake) {
                if (state_.sleep == Sleep::WaitForEvent) {
                    state_.event = false;
                }
                state_.sleep = Sleep::Awake;
                continue;
            }
            if (now_ >= stop_at_) {
                return false;
            }
            // Nothing runs during sleep, so time goes straight to the next event or the end of the
            // run, and never backwards.
            now_ = std::max(now_, std::min(scheduler_.next_due(), stop_at_));
            continue;
        }
        if (now_ >= stop_at_) {
            return false;
        }
        if (idle_goes_on()) {
            continue;
        }
        set_deadline(false); // take_pending() found nothing to take
        return true;
    }
}

// --- running

Stop Executor::run_until(Cycles target)
{
    // An instruction is not split, so the time may end a little past `target`. The flags behind
    // the stops are cleared as they are reported, except halted_, which holds until reset().
    stop_at_ = target;
    while (true) {
        if (halted_) {
            return Stop::Halted;
        }
        if (debug_break_) {
            debug_break_ = false;
            stop_requested_ = false;
            return Stop::Break;
        }
        if (returned_) {
            returned_ = false;
            stop_requested_ = false;
            return Stop::Returned;
        }
        if (stop_requested_) {
            stop_requested_ = false;
            return Stop::Condition;
        }
        // A fault already shown to the debugger still has to be taken, even if the time is up.
        if (now_ >= target && !caught_fault_) {
            return Stop::Reached;
        }
        // The state may have changed between runs, so service() comes before the first
        // instruction.
        deadline_ = 0;
        try {
            if (caught_fault_) {
                const Fault f = *caught_fault_;
                take_fault(f);
            }
            if (instrumented()) {
                block_start_ = true; // the plain loop does not keep it
                execute<true>();
            } else {
                execute<false>();
            }
            if (!halted_ && !debug_break_ && !returned_ && !stop_requested_ && now_ >= target) {
                return Stop::Reached;
            }
        } catch (const Fault& f) {
            // The throw leaves execute() with PC still on the faulting instruction. After
            // take_fault() the loop checks for a stop and enters execute() again, usually in the
            // HardFault handler.
            take_fault(f);
        }
    }
}

void Executor::request_stop()
{
    stop_requested_ = true;
    deadline_ = 0;
}

// The first report is kept, as it names the original cause.
void Executor::halt(const std::string& report)
{
    if (!halted_) {
        halted_ = true;
        halt_report_ = report;
    }
    deadline_ = 0;
}

std::optional<Executor::CallResult>
Executor::call(std::uint32_t function, const std::vector<std::uint32_t>& args, Cycles limit)
{
    // A call starts from thread mode only and passes at most four arguments, the number the ARM
    // calling convention puts in r0-r3.
    if (halted_ || state_.ipsr != 0 || args.size() > 4) {
        return std::nullopt;
    }
    const CoreState saved = state_;
    for (std::size_t i = 0; i < args.size(); ++i) {
        state_.r[i] = args[i];
    }
    // Keeps 64 bytes clear below the interrupted code's stack pointer and aligns to 8, as the
    // calling convention requires: 0x20001004 becomes 0x20000FC0.
    state_.r[13] = (saved.r[13] - 64) & ~7u;
    lowest_sp_ = std::min(lowest_sp_, state_.r[13]);
    state_.r[14] = kCallReturn | 1u;
    state_.r[15] = function & ~1u;
    state_.thumb = true;
    state_.sleep = Sleep::Awake;
    interrupts_held_ = true;
    const Cycles start = now_;
    const std::uint64_t counted = instructions_;
    Stop stop = Stop::Condition;
    // A stop on a condition does not end the call, so it is run on, with the limit still measured
    // from the start. Reaching the limit halts the core, so the loop cannot go round for ever.
    while (stop == Stop::Condition || stop == Stop::Reached) {
        stop = run_until(start + limit);
        if (stop == Stop::Reached) {
            halt("the call of " + image_.describe(function & ~1u) + " did not return within " +
                 std::to_string(limit) + " cycles");
            stop = Stop::Halted;
        }
    }
    interrupts_held_ = false;
    deadline_ = 0;
    // The registers are restored only after a return; otherwise the core stays where it stopped
    // and can be examined.
    if (stop != Stop::Returned) {
        return std::nullopt;
    }
    CallResult result{state_.r[0], now_ - start, instructions_ - counted};
    // Exceptions that became pending during the call were held back and must not be lost when the
    // old state returns. Memory, time and the counters keep the effects of the call too.
    const std::uint64_t pending = state_.pending;
    state_ = saved;
    state_.pending = pending;
    return result;
}

std::string Executor::describe_state(std::uint32_t pc) const
{
    std::string text =
        "PC " + hex(pc) + " in " + image_.describe(pc) + ", " + exception_name(state_.ipsr);
    if (state_.ipsr != 0) {
        text += " (vector " + std::to_string(state_.ipsr) + ")";
    }
    text += "\n";
    static constexpr const char* names[] = {"r0", "r1", "r2",  "r3",  "r4",  "r5", "r6", "r7",
                                            "r8", "r9", "r10", "r11", "r12", "sp", "lr"};
    for (unsigned i = 0; i < 15; ++i) {
        text += std::string(names[i]) + "=" + hex(state_.r[i]) + (i % 5 == 4 ? "\n" : " ");
    }
    text += "xpsr=" + hex(state_.xpsr()) + " primask=" + std::to_string(state_.primask ? 1 : 0) +
            " control=" + std::to_string(state_.control);
    return text;
}

Census Executor::census() const
{
    // Register accesses are counted for both directions together, so the reads are what is left
    // after the writes.
    Census c;
    c.instructions = instructions_;
    c.blocks = blocks_;
    c.indirect_blocks = indirect_blocks_;
    c.words_loaded = words_loaded_;
    c.words_stored = words_stored_;
    c.register_writes = register_writes_;
    c.register_reads = register_accesses_ - register_writes_;
    c.exception_entries = entries_;
    c.tail_chains = tail_chains_;
    return c;
}

// --- debugging

void Executor::debug_break(DebugStop::Kind kind)
{
    // Only notes the stop; run_until() turns debug_break_ into Stop::Break. The address is kept so
    // that a breakpoint on it does not stop the core again when it resumes.
    debug_stop_.kind = kind;
    ++debug_stops_;
    debug_break_ = true;
    skip_break_ = state_.r[15];
}

void Executor::set_breakpoint(std::uint32_t address, bool on)
{
    // PC is kept with bit 0 clear, so a function address with its Thumb bit would never match.
    // Setting a breakpoint twice or clearing one that is not set changes nothing.
    address &= ~1u;
    const auto it = std::find(breakpoints_.begin(), breakpoints_.end(), address);
    if (on && it == breakpoints_.end()) {
        breakpoints_.push_back(address);
    } else if (!on && it != breakpoints_.end()) {
        breakpoints_.erase(it);
    }
}

void Executor::set_watchpoint(Watch kind, std::uint32_t address, std::uint32_t length, bool on)
{
    // Kind, address and length together identify a watchpoint, so it must be removed with the
    // values it was set with. An empty range is not entered.
    const auto it =
        std::find_if(watchpoints_.begin(), watchpoints_.end(), [&](const Watchpoint& w) {
            return w.kind == kind && w.address == address && w.length == length;
        });
    if (on && it == watchpoints_.end() && length > 0) {
        watchpoints_.push_back(Watchpoint{kind, address, length});
    } else if (!on && it != watchpoints_.end()) {
        watchpoints_.erase(it);
    }
}

Stop Executor::step(Cycles limit)
{
    // Selects the instrumented loop, which stops once step_taken_ is set by a finished instruction
    // or an exception entry. `limit` bounds the wait if the core sleeps and nothing wakes it.
    stepping_ = true;
    step_taken_ = false;
    debug_stop_.kind = DebugStop::Kind::Step;
    Stop stop = run_until(now_ + limit);
    stepping_ = false;
    if (stop == Stop::Reached && step_taken_) {
        // The instruction or the entry ended at the limit: the step is done all the same.
        debug_stop_.kind = DebugStop::Kind::Step;
        ++debug_stops_;
        stop = Stop::Break;
    }
    return stop;
}

template void Executor::execute<true>();
template void Executor::execute<false>();

} // namespace sim
