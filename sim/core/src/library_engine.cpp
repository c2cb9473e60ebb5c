/*
 * Runs Thumb code on the emulator library's CPU while keeping the simulated clock, interrupts and
 * stops on this side. run_until starts the library at resume_pc_; the library calls back at each
 * block, and on_block charges the block's cycles to now_ before its instructions run. Once now_
 * reaches deadline_, service runs the due events, then stops, enters an interrupt or sets a new
 * deadline, so setting deadline_ to 0 is how other code gets attention at the next block. Faults
 * and stops are left in flags, which run_until reads after cpu_.run returns.
 */
#include "sim/core/library_engine.h"

#include "sim/core/exception_frame.h"
#include "sim/core/hex.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace sim {
namespace {

constexpr std::uint32_t kFlashSize = Executor::kFlashSize;
constexpr std::uint32_t kExcReturnThread = 0xFFFFFFF9;
constexpr std::uint16_t kWfi = 0xBF30;
// The longest loop, counted in blocks, that idle_loop can recognise.
constexpr auto kRing = std::uint32_t{8};

// The number must not be negative, since it indexes the table. From 16 on the interrupt number is
// shown: 21 gives "IRQ 5".
std::string exception_name(int exception)
{
    static constexpr const char* names[16] = {
        "thread mode", "reset", "NMI", "HardFault", "4",  "5",  "6",      "7",
        "8",           "9",     "10",  "SVCall",    "12", "13", "PendSV", "SysTick"};
    return exception < 16 ? names[exception] : "IRQ " + std::to_string(exception - 16);
}

} // namespace

LibraryEngine::LibraryEngine(const Parts& parts)
    : image_(parts.image), bus_(parts.bus), nvic_(parts.nvic), scheduler_(parts.scheduler),
      cpu_(*this), flash_(kFlashSize, 0xFF), ram_(parts.ram), blocks_(kFlashSize / 2)
{
    // An image longer than flash is cut off, and a shorter one leaves 0xFF behind it. flash_ stays
    // as this side's copy for decoding and for the vectors.
    std::copy_n(parts.flash.begin(), std::min<std::size_t>(parts.flash.size(), kFlashSize),
                flash_.begin());
    cpu_.map_memory(0, kFlashSize, false, true);
    cpu_.write(0, flash_.data(), kFlashSize);
    for (const Memory& m : ram_) {
        // The library gets a pointer into the same bytes that ram_at hands out, so these vectors
        // must not be resized afterwards.
        cpu_.map_host_memory(m.base, m.bytes.data(), static_cast<std::uint32_t>(m.bytes.size()));
    }
    cpu_.map_memory(kTrap, 0x400, false, true);
    const std::vector<std::uint16_t> trap(0x200, 0xE7FE);
    cpu_.write(kTrap, trap.data(), 0x400);
    for (const Range& r : parts.registers) {
        // Each window has its own heap allocation, so the reference given to map_window stays good
        // when windows_ grows.
        windows_.push_back(std::make_unique<Window>(*this, r.base));
        cpu_.map_window(r.base, r.size, *windows_.back());
    }
    // Needs flash_ filled: word 0 is the initial stack pointer, word 1 the start address, whose
    // Thumb bit is cleared because resume_pc_ is compared and stored as a plain address.
    cpu_.set_reg(Reg::SP, vector(0));
    resume_pc_ = vector(1) & ~1u;
}

LibraryEngine::~LibraryEngine() = default;

std::uint32_t LibraryEngine::Window::read(std::uint32_t offset, unsigned width)
{
    // A failed read still gives the instruction a value, 0 unless the bus stored another; the
    // block then runs on to its end.
    std::uint32_t value = 0;
    if (!engine_.bus_.read(base_ + offset, width, value)) {
        engine_.bus_error(false, base_ + offset, width);
    }
    return value;
}

void LibraryEngine::Window::write(std::uint32_t offset, std::uint32_t value, unsigned width)
{
    if (!engine_.bus_.write(base_ + offset, value, width)) {
        engine_.bus_error(true, base_ + offset, width);
    }
}

std::uint16_t LibraryEngine::halfword(std::uint32_t address) const
{
    std::uint16_t value = 0;
    if (address + 1 < kFlashSize) {
        std::memcpy(&value, flash_.data() + address, 2);
    } else {
        cpu_.read(address, &value, 2);
    }
    return value;
}

std::uint32_t LibraryEngine::vector(unsigned exception) const
{
    std::uint32_t value = 0;
    std::memcpy(&value, flash_.data() + 4 * (exception % 48), 4);
    return value;
}

std::uint8_t* LibraryEngine::ram_at(std::uint32_t address, std::uint32_t size)
{
    // The whole range must lie in one region, or the result is null. The bounds are tested by
    // subtraction so that a large address plus size cannot wrap: in a region of 0x1000 bytes,
    // offset 0xFFC has room for 4 bytes but not for 8.
    for (const Memory& r : ram_) {
        if (address >= r.base && address - r.base <= r.bytes.size() &&
            r.bytes.size() - (address - r.base) >= size) {
            return r.bytes.data() + (address - r.base);
        }
    }
    return nullptr;
}

std::vector<thumb::Instruction> LibraryEngine::instructions_of(std::uint32_t address,
                                                               std::uint32_t size) const
{
    std::vector<thumb::Instruction> list;
    for (std::uint32_t at = address; at < address + size;) {
        // The next halfword is always passed along, because a 32-bit instruction needs both;
        // i.size then decides how far to step.
        const auto i = thumb::decode(halfword(at), halfword(at + 2));
        list.push_back(i);
        at += i.size;
    }
    return list;
}

LibraryEngine::Block LibraryEngine::decode_block(std::uint32_t address, std::uint32_t size) const
{
    const auto list = instructions_of(address, size);
    Block b;
    b.size = size;
    for (const auto& i : list) {
        b.cycles += i.cycles;
        ++b.count;
    }
    const auto any = [&](unsigned kinds) {
        return std::any_of(list.begin(), list.end(),
                           [&](const thumb::Instruction& i) { return (i.kind & kinds) != 0; });
    };
    b.ends_conditional = !list.empty() && (list.back().kind & thumb::CondBranch) != 0;
    // Loads are allowed in a pure block. Stores, calls and special instructions are not, as a loop
    // with them may change something on each pass.
    b.pure = !any(thumb::Store | thumb::Call | thumb::Special);
    b.self_loop = list.size() == 1 && (list[0].kind & thumb::SelfLoop) != 0;
    b.special = any(thumb::Special);
    return b;
}

void LibraryEngine::on_block(std::uint32_t address, std::uint32_t size)
{
    // The decoded cycles leave out the cost of taking a branch, which is known only here. A block
    // at 0x100 of size 6 falls through to 0x106; if 0x100 comes next instead, 2 cycles are added.
    if (previous_conditional_ && address != previous_end_) {
        now_ += 2; // the branch was taken
    }
    previous_conditional_ = false;
    if (address >= kFlashSize) [[unlikely]] {
        outside_flash(address, size);
        return;
    }
    current_block_ = address;
    if (now_ >= deadline_ && !service(address)) {
        return;
    }
    // There is one record for each halfword of flash. A different size at the same address means a
    // different block, so it is decoded again and its loop judgement dropped, but recent_index
    // survives because it describes the ring and not the code.
    Block& b = blocks_[address >> 1];
    if (b.size != size) [[unlikely]] {
        const std::uint32_t recent = b.recent_index;
        b = decode_block(address, size);
        b.recent_index = recent;
    }
    run_block(b, address, size);
}

// The handler return, and code run from RAM.
__attribute__((noinline)) void LibraryEngine::outside_flash(std::uint32_t address,
                                                            std::uint32_t size)
{
    // Both special addresses are handled before service can run, so an interrupt never gets one of
    // them as its return address.
    if (address == kHandlerReturn) {
        return_from_exception(kHandlerReturn | 1u);
        return;
    }
    if (address == kTrap) {
        fault("return into the trap page", address);
        return;
    }
    current_block_ = address;
    if (now_ >= deadline_ && !service(address)) {
        return;
    }
    // Decoded on every pass, so no loop judgement lasts in scratch_; for these loops the sets in
    // judge_loop give the answer.
    scratch_ = decode_block(address, size);
    run_block(scratch_, address, size);
}

inline void LibraryEngine::run_block(Block& b, std::uint32_t address, std::uint32_t size)
{
    // The cached PRIMASK is dropped before the block runs, yet it is next read at a later block,
    // after the change took effect: a special block is not pure, so service is not called again
    // below.
    if (b.special) [[unlikely]] {
        primask_known_ = false;
    }
    // No interrupt is taken while a handler is active, so nothing could ever end this loop. In
    // thread mode the same loop is simply idle.
    if (b.self_loop && active_ != 0) [[unlikely]] {
        fault("endless loop in a handler", address);
        return;
    }
    if (b.pure) {
        if (idle_loop(b, address, size)) {
            // Nothing but an event can change what this loop sees: time passes to the next one.
            now_ = std::max(now_, std::min(scheduler_.next_due(), stop_at_));
            // With now_ at 1000, the next event at 1500 and stop_at_ at 1200, time moves to 1200
            // and service stops here. The block is then not charged, as it has not run.
            if (!service(address)) {
                return;
            }
        }
    } else {
        pure_run_ = 0;
    }
    now_ += b.cycles;
    instructions_ += b.count;
    previous_conditional_ = b.ends_conditional;
    previous_end_ = address + size;
}

// Looks for this block among the pure blocks just run: a repeating cycle of them. Its last entry
// into the ring is its latest occurrence there, if the slot still holds it.
bool LibraryEngine::idle_loop(Block& b, std::uint32_t address, std::uint32_t size)
{
    const unsigned depth = std::min<unsigned>(pure_run_, kRing);
    if (address >= kFlashSize) {
        // Code outside flash has no lasting block record: search the ring.
        b.recent_index = recent_next_ - kRing - 1;
        // If the search fails, the index set above gives a distance of 9, which is more than depth
        // can be, so the block counts as not seen.
        for (std::uint32_t k = 1; k <= depth; ++k) {
            if (recent_[(recent_next_ - k) % kRing].address == address) {
                b.recent_index = recent_next_ - k;
                break;
            }
        }
    }
    const std::uint32_t distance = recent_next_ - b.recent_index;
    const Recent& last = recent_[b.recent_index % kRing];
    // For blocks A B A with A at index 10, recent_next_ is 12 at the second A and the distance is
    // 2. Limiting it to depth rejects entries from before the last impure block or already
    // overwritten.
    const bool seen = distance >= 1 && distance <= depth && last.address == address;
    const bool found = seen && last.register_accesses == register_accesses_;
    // Must follow the tests above: at distance 8 the earlier entry sits in this very slot.
    recent_[recent_next_ % kRing] = Recent{address, size, register_accesses_};
    b.recent_index = recent_next_++;
    ++pure_run_;
    return found && repeats_identically(b, distance);
}

// The pure blocks of the last `distance` steps form a loop: true if it does the same every pass.
// The judgement of the loop last seen through this block is kept in it, others in two sets.
bool LibraryEngine::repeats_identically(Block& b, unsigned distance)
{
    // The key covers the addresses and sizes of one pass, oldest first. k = 1 is skipped, being
    // the present block that starts the next pass: for A B A, k = 3 is A and k = 2 is B. The order
    // counts, so the same loop seen from B has another key.
    std::uint64_t key = 0xcbf29ce484222325ull;
    for (unsigned k = distance + 1; k >= 2; --k) {
        const Recent& r = recent_[(recent_next_ - k) % kRing];
        key = (key ^ r.address ^ (std::uint64_t{r.size} << 32)) * 0x100000001b3ull;
    }
    // In b.loop, 0 means not judged, 1 busy and 2 idle.
    if (b.loop != 0 && b.loop_key == key) [[likely]] {
        return b.loop == 2;
    }
    return judge_loop(b, key, distance);
}

__attribute__((noinline)) bool LibraryEngine::judge_loop(Block& b, std::uint64_t key,
                                                         unsigned distance)
{
    // Only a key found in neither set costs a decoding of the whole pass. The result is then kept
    // in the block too, replacing that of any other loop through it.
    bool idle;
    if (idle_loops_.count(key) != 0) {
        idle = true;
    } else if (busy_loops_.count(key) != 0) {
        idle = false;
    } else {
        std::vector<thumb::Instruction> pass;
        for (unsigned k = distance + 1; k >= 2; --k) {
            const Recent& r = recent_[(recent_next_ - k) % kRing];
            const auto list = instructions_of(r.address, r.size);
            pass.insert(pass.end(), list.begin(), list.end());
        }
        idle = thumb::repeats_identically(pass);
        (idle ? idle_loops_ : busy_loops_).insert(key);
    }
    b.loop_key = key;
    b.loop = idle ? 2 : 1;
    return idle;
}

// Runs due events, takes an interrupt or stops; false when the block must not run.
bool LibraryEngine::service(std::uint32_t address)
{
    // Events go first because they may raise an interrupt or ask for a stop. A stop comes before
    // an interrupt, which stays pending for the next run.
    while (scheduler_.run_one(now_)) {}
    if (stop_requested_ || !pending_fault_.empty() || halted_ || now_ >= stop_at_) {
        stop_at(address);
        return false;
    }
    if (can_take_interrupt()) {
        enter_exception(static_cast<unsigned>(16 + nvic_.next()), address);
        return false;
    }
    recompute_deadline();
    return true;
}

bool LibraryEngine::primask_set()
{
    if (!primask_known_) {
        primask_ = cpu_.reg(Reg::PRIMASK) != 0;
        primask_known_ = true;
    }
    return primask_;
}

bool LibraryEngine::can_take_interrupt()
{
    return active_ == 0 && nvic_.any_pending_enabled() && !primask_set();
}

void LibraryEngine::recompute_deadline()
{
    deadline_ = std::min(scheduler_.next_due(), stop_at_);
    // During a handler a pending interrupt does not force the deadline, since it has to wait for
    // return_from_exception.
    if (active_ == 0 && nvic_.any_pending_enabled()) {
        deadline_ = 0; // held off by PRIMASK: look again at every block
    }
}

void LibraryEngine::enter_exception(unsigned exception, std::uint32_t return_address)
{
    const auto ram = [this](std::uint32_t address, std::uint32_t size) {
        return ram_at(address, size);
    };
    const auto entry = exception_frame::enter(cpu_, ram, return_address, vector(exception),
                                              exception, kHandlerReturn | 1u);
    // Checked before active_ and nvic_ change, so the report names the mode that was interrupted.
    if (!entry.pushed) {
        fault("lock-up: the exception frame for " + exception_name(static_cast<int>(exception)) +
                  " does not fit on the stack at " + hex(entry.frame_at),
              return_address);
        return;
    }
    active_ = static_cast<int>(exception);
    if (exception >= 16) {
        nvic_.take(static_cast<int>(exception - 16));
    }
    now_ += Executor::kEntryCycles;
    // Keeps blocks from before the interrupt from being joined with the handler's into one loop.
    pure_run_ = 0;
    recompute_deadline();
}

void LibraryEngine::return_from_exception(std::uint32_t exc_return)
{
    if ((exc_return != kExcReturnThread && exc_return != (kHandlerReturn | 1u)) || active_ == 0) {
        fault("exception return with " + hex(exc_return) + " from " + exception_name(active_),
              cpu_.reg(Reg::PC));
        return;
    }
    if (active_ >= 16) {
        nvic_.finish(active_ - 16);
    }
    // Must come before can_take_interrupt, which refuses while a handler is active.
    active_ = 0;
    if (can_take_interrupt()) {
        // Tail-chain: the frame stays, the next handler starts at once.
        const unsigned exception = static_cast<unsigned>(16 + nvic_.next());
        exception_frame::chain(cpu_, vector(exception), exception, kHandlerReturn | 1u);
        active_ = static_cast<int>(exception);
        nvic_.take(static_cast<int>(exception - 16));
        now_ += Executor::kTailChainCycles;
        recompute_deadline();
        return;
    }
    const auto unreadable = exception_frame::leave(
        cpu_, [this](std::uint32_t address, std::uint32_t size) { return ram_at(address, size); });
    if (unreadable) {
        fault("lock-up: exception frame unreadable at " + hex(*unreadable), cpu_.reg(Reg::PC));
        return;
    }
    now_ += Executor::kReturnCycles;
    recompute_deadline();
}

void LibraryEngine::on_exception(std::uint32_t intno)
{
    previous_conditional_ = false;
    const std::uint32_t pc = cpu_.reg(Reg::PC);
    switch (intno) {
    // The Thumb bit is put back for the comparison: a PC of 0xFFFFFFF8 becomes kExcReturnThread.
    case 8: return_from_exception(pc | 1u); return;
    case 2: fault("supervisor call (SVC)", pc); return;
    case 7: fault("breakpoint (BKPT)", pc); return;
    case 1: fault("hard fault: undefined instruction", pc); return;
    case 3: fault("hard fault: instruction fetch not allowed", pc); return;
    case 4:
    case 22:
        fault("hard fault: data access not allowed (unaligned, or to a bad address)", pc);
        return;
    case 18: fault("hard fault: invalid state (a branch without the Thumb bit)", pc); return;
    default: fault("hard fault: processor exception " + std::to_string(intno), pc); return;
    }
}

void LibraryEngine::on_bad_access(bool write, bool unmapped, std::uint32_t address, unsigned size)
{
    std::string what;
    if (!unmapped && write && address < kFlashSize) {
        what = "write to flash at " + hex(address);
    } else {
        what = std::string(write ? "write to " : "read of ") + hex(address) + " (" +
               std::to_string(size) + " bytes), " +
               (unmapped ? "an address no memory or register block claims" : "not allowed there");
    }
    // The first bad access is kept and later ones are dropped. Its place is given as the start of
    // the block, not the exact instruction.
    if (pending_fault_.empty()) {
        pending_fault_ = "hard fault: " + what;
        pending_fault_pc_ = current_block_;
    }
}

// An access in a register range that no block answers: a fault, taken at the next block.
void LibraryEngine::bus_error(bool write, std::uint32_t address, unsigned size)
{
    on_bad_access(write, true, address, size);
    request_stop();
}

void LibraryEngine::request_stop()
{
    stop_requested_ = true;
    deadline_ = 0;
}

void LibraryEngine::stop_at(std::uint32_t address)
{
    resume_pc_ = address;
    // Tells run_until that this side ended the run, so it does not look for a WFI.
    stopping_ = true;
    cpu_.stop();
}

void LibraryEngine::fault(const std::string& what, std::uint32_t pc)
{
    halted_ = true;
    halt_report_ = what + "\n" + describe_state(pc);
    stop_at(pc);
}

void LibraryEngine::halt(const std::string& report)
{
    // Keeps the first report, whereas fault replaces it.
    if (!halted_) {
        halted_ = true;
        halt_report_ = report;
    }
}

std::string LibraryEngine::describe_state(std::uint32_t pc) const
{
    const auto regs = cpu_.core_regs();
    std::string text = "PC " + hex(pc) + " in " + image_.describe(pc) + ", " +
                       exception_name(active_) + " (on the emulator library's engine)\n";
    static constexpr const char* names[] = {"r0", "r1", "r2",  "r3",  "r4",  "r5", "r6", "r7",
                                            "r8", "r9", "r10", "r11", "r12", "sp", "lr"};
    for (unsigned i = 0; i < 15; ++i) {
        text += std::string(names[i]) + "=" + hex(regs[i]) + (i % 5 == 4 ? "\n" : " ");
    }
    return text + "xpsr=" + hex(cpu_.reg(Reg::XPSR)) +
           " primask=" + std::to_string(cpu_.reg(Reg::PRIMASK));
}

Stop LibraryEngine::run_until(Cycles target)
{
    stop_at_ = target;
    while (true) {
        if (halted_) {
            return Stop::Halted;
        }
        if (stop_requested_) {
            stop_requested_ = false;
            return Stop::Condition;
        }
        if (now_ >= target) {
            return Stop::Reached;
        }
        stopping_ = false;
        // Sends the first block through service, which then works with the new stop_at_ and sees
        // any interrupt already pending.
        deadline_ = 0;
        const std::string error = cpu_.run(resume_pc_, kTrap);
        if (halted_) {
            return Stop::Halted;
        }
        if (!pending_fault_.empty() || !error.empty()) {
            fault(pending_fault_.empty() ? "hard fault: " + error : pending_fault_,
                  pending_fault_.empty() ? cpu_.reg(Reg::PC) : pending_fault_pc_);
            pending_fault_.clear();
            return Stop::Halted;
        }
        if (stopping_) {
            continue;
        }
        // The library ended on its own: a WFI.
        const std::uint32_t pc = cpu_.reg(Reg::PC) & ~1u;
        // The PC is past the two-byte WFI here, so the instruction is looked up just before it.
        if (halfword(pc - 2) != kWfi) {
            fault("the processor stopped for no known reason", pc);
            return Stop::Halted;
        }
        resume_pc_ = pc;
        // An enabled pending interrupt ends the sleep even if PRIMASK holds it off; whether it is
        // entered is decided by service at the next block.
        while (!nvic_.any_pending_enabled()) {
            now_ = std::max(now_, std::min(scheduler_.next_due(), target));
            while (scheduler_.run_one(now_)) {}
            if (now_ >= target && !nvic_.any_pending_enabled()) {
                resume_pc_ = pc - 2; // still asleep: the WFI runs again on the next run
                return Stop::Reached;
            }
        }
    }
}

} // namespace sim
