#include "sim/core/executor.h"

#include "sim/core/exception_frame.h"
#include "sim/core/hex.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace sim {
namespace {

constexpr std::uint32_t kExcReturnThread = 0xFFFFFFF9;
constexpr Cycles kEntryCycles = 16;
constexpr Cycles kReturnCycles = 16;
constexpr Cycles kTailChainCycles = 6;
constexpr std::uint16_t kWfi = 0xBF30;

std::string exception_name(int exception)
{
    static constexpr const char* names[16] = {
        "thread mode", "reset", "NMI", "HardFault", "4",  "5",  "6",      "7",
        "8",           "9",     "10",  "SVCall",    "12", "13", "PendSV", "SysTick"};
    if (exception < 16) {
        return names[exception];
    }
    return "IRQ " + std::to_string(exception - 16);
}

} // namespace

Executor::Executor(const ElfImage& image, InterruptLines& nvic, Scheduler& scheduler)
    : image_(image), nvic_(nvic), scheduler_(scheduler), cpu_(*this), flash_(kFlashSize, 0xFF),
      blocks_(kFlashSize / 2)
{
    for (const auto& segment : image.segments()) {
        if (segment.address < kFlashSize && !segment.bytes.empty()) {
            const std::size_t n =
                std::min<std::size_t>(segment.bytes.size(), kFlashSize - segment.address);
            std::memcpy(flash_.data() + segment.address, segment.bytes.data(), n);
        }
    }
}

std::uint16_t Executor::halfword(std::uint32_t address) const
{
    std::uint16_t value = 0;
    if (address + 1 < kFlashSize) {
        std::memcpy(&value, flash_.data() + address, 2);
    } else {
        cpu_.read(address, &value, 2);
    }
    return value;
}

std::uint32_t Executor::vector(unsigned exception) const
{
    std::uint32_t value = 0;
    std::memcpy(&value, flash_.data() + 4 * (exception % 48), 4); // the table is fixed in flash
    return value;
}

void Executor::reset()
{
    cpu_.set_reg(Reg::SP, vector(0));
    resume_pc_ = vector(1) & ~1u;
    active_ = 0;
    halted_ = false;
    halt_report_.clear();
}

std::vector<thumb::Instruction> Executor::instructions_of(std::uint32_t address,
                                                          std::uint32_t size) const
{
    std::vector<thumb::Instruction> list;
    for (std::uint32_t at = address; at < address + size;) {
        const auto i = thumb::decode(halfword(at), halfword(at + 2));
        list.push_back(i);
        at += i.size;
    }
    return list;
}

Executor::Block Executor::decode_block(std::uint32_t address, std::uint32_t size) const
{
    const auto list = instructions_of(address, size);
    Block b;
    b.size = size;
    for (const auto& i : list) {
        b.cycles += i.cycles;
        ++b.count;
        if (i.kind & thumb::Load) {
            b.words_loaded = static_cast<std::uint16_t>(b.words_loaded + i.words);
        }
        if (i.kind & thumb::Store) {
            b.words_stored = static_cast<std::uint16_t>(b.words_stored + i.words);
        }
    }
    b.ends_conditional = !list.empty() && (list.back().kind & thumb::CondBranch) != 0;
    b.ends_indirect = !list.empty() && (list.back().kind & thumb::Branch) != 0 &&
                      (list.back().reads & (thumb::kPc - 1)) != 0;
    b.pure = std::none_of(list.begin(), list.end(), [](const thumb::Instruction& i) {
        return (i.kind & (thumb::Store | thumb::Call | thumb::Special)) != 0;
    });
    b.self_loop = list.size() == 1 && (list[0].kind & thumb::SelfLoop) != 0;
    b.special = std::any_of(list.begin(), list.end(), [](const thumb::Instruction& i) {
        return (i.kind & thumb::Special) != 0;
    });
    b.attention = b.special || b.self_loop;
    return b;
}

__attribute__((noinline)) void Executor::redecode(Block& b, std::uint32_t address,
                                                  std::uint32_t size)
{
    const Block old = b;
    b = decode_block(address, size);
    b.runs = old.runs;
    b.recent_index = old.recent_index;
}

bool Executor::idle_loop(Block& b, std::uint32_t address, std::uint32_t size)
{
    // Look for this block among the pure blocks just run: a repeating cycle of them. Its last
    // entry into the ring is its latest occurrence there, if the slot still holds it.
    constexpr auto kRing = static_cast<std::uint32_t>(std::tuple_size_v<decltype(recent_)>);
    const unsigned depth = std::min<unsigned>(pure_run_, kRing);
    if (address >= kFlashSize) {
        // Code outside flash has no lasting block record: search the ring.
        b.recent_index = recent_next_ - kRing - 1;
        for (std::uint32_t k = 1; k <= depth; ++k) {
            if (recent_[(recent_next_ - k) % kRing].address == address) {
                b.recent_index = recent_next_ - k;
                break;
            }
        }
    }
    const std::uint32_t distance = recent_next_ - b.recent_index;
    const Recent& last = recent_[b.recent_index % kRing];
    const bool seen = distance >= 1 && distance <= depth && last.address == address;
    const bool found = seen && last.register_accesses == register_accesses_;
    recent_[recent_next_ % kRing] = Recent{address, size, register_accesses_};
    b.recent_index = recent_next_++;
    ++pure_run_;
    return found && repeats_identically(b, distance);
}

// The pure blocks of the last `distance` steps form a loop: true if it does the same every pass.
// Reached once per return into a waiting loop: the judgement of the loop last seen through this
// block is kept in it, others in two sets.
bool Executor::repeats_identically(Block& b, unsigned distance)
{
    constexpr auto kRing = static_cast<std::uint32_t>(std::tuple_size_v<decltype(recent_)>);
    std::uint64_t key = 0xcbf29ce484222325ull;
    for (unsigned k = distance + 1; k >= 2; --k) {
        const Recent& r = recent_[(recent_next_ - k) % kRing];
        key = (key ^ r.address ^ (std::uint64_t{r.size} << 32)) * 0x100000001b3ull;
    }
    if (b.loop != 0 && b.loop_key == key) [[likely]] {
        return b.loop == 2;
    }
    return judge_loop(b, key, distance);
}

__attribute__((noinline)) bool Executor::judge_loop(Block& b, std::uint64_t key, unsigned distance)
{
    constexpr auto kRing = static_cast<std::uint32_t>(std::tuple_size_v<decltype(recent_)>);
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

Census Executor::census() const
{
    Census c;
    for (const Block& b : blocks_) {
        c.blocks += b.runs;
        c.indirect_blocks += b.ends_indirect ? b.runs : 0;
        c.words_loaded += b.runs * b.words_loaded;
        c.words_stored += b.runs * b.words_stored;
    }
    c.instructions = instructions_;
    c.register_writes = register_writes_;
    c.register_reads = register_accesses_ - register_writes_;
    c.words_loaded -= std::min(c.words_loaded, c.register_reads);
    c.words_stored -= std::min(c.words_stored, c.register_writes);
    for (const std::uint64_t n : exception_counts_) {
        c.exception_entries += n;
    }
    c.tail_chains = tail_chains_;
    return c;
}

void Executor::on_block(std::uint32_t address, std::uint32_t size)
{
    block_counted_ = false;
    if (previous_conditional_ && address != previous_end_) {
        now_ += 2; // the branch was taken
    }
    previous_conditional_ = false;
    if (address >= kFlashSize) [[unlikely]] {
        outside_flash(address, size);
        return;
    }
    current_block_ = address;
    current_size_ = size;
    if (address == break_at_) [[unlikely]] {
        at_break(address);
        return;
    }
    if (now_ >= deadline_ && !service(address)) {
        return;
    }
    Block& b = blocks_[address >> 1];
    if (b.size != size) [[unlikely]] {
        redecode(b, address, size);
    }
    ++b.runs;
    run_block(b, address, size);
}

// The trap page, the handler return and code run from RAM.
__attribute__((noinline)) void Executor::outside_flash(std::uint32_t address, std::uint32_t size)
{
    if (address == kTrap) {
        stop_at(address);
        return;
    }
    if (address == kHandlerReturn) {
        return_from_exception(kHandlerReturn | 1u);
        return;
    }
    current_block_ = address;
    current_size_ = size;
    if (address == break_at_) {
        at_break(address);
        return;
    }
    if (now_ >= deadline_ && !service(address)) {
        return;
    }
    scratch_ = decode_block(address, size);
    run_block(scratch_, address, size);
}

void Executor::at_break(std::uint32_t address)
{
    break_at_ = kNoBreak;
    stop_requested_ = true;
    stop_at(address);
}

inline void Executor::run_block(Block& b, std::uint32_t address, std::uint32_t size)
{
    if (b.attention) [[unlikely]] {
        if (b.special) {
            primask_known_ = false;
        }
        if (b.self_loop && active_ != 0) {
            fault("endless loop in a handler", address);
            return;
        }
    }
    if (b.pure) {
        if (idle_loop(b, address, size)) {
            // Nothing but an event can change what this loop sees: let time pass to the next one.
            const Cycles next = std::min(scheduler_.next_due(), stop_at_);
            if (next > now_) {
                now_ = next;
            }
            if (!service(address)) {
                return;
            }
        }
    } else {
        pure_run_ = 0;
    }
    if (profile_ != nullptr) {
        profile_->block(address, size, now_, instructions_);
    }
    now_ += b.cycles;
    instructions_ += b.count;
    previous_conditional_ = b.ends_conditional;
    previous_end_ = address + size;
    block_counted_ = true;
}

bool Executor::service(std::uint32_t address)
{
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

bool Executor::primask_set()
{
    if (!primask_known_) {
        primask_ = cpu_.reg(Reg::PRIMASK) != 0;
        primask_known_ = true;
    }
    return primask_;
}

bool Executor::can_take_interrupt()
{
    return !interrupts_held_ && active_ == 0 && nvic_.any_pending_enabled() && !primask_set();
}

std::uint8_t* Executor::ram_at(std::uint32_t address, std::uint32_t size)
{
    for (const Ram& r : ram_) {
        if (address >= r.base && address - r.base <= r.bytes.size() &&
            r.bytes.size() - (address - r.base) >= size) {
            return r.bytes.data() + (address - r.base);
        }
    }
    return nullptr;
}

void Executor::recompute_deadline()
{
    deadline_ = std::min(scheduler_.next_due(), stop_at_);
    if (!interrupts_held_ && active_ == 0 && nvic_.any_pending_enabled()) {
        deadline_ = 0; // held off by PRIMASK: look again at every block
    }
}

void Executor::enter_exception(unsigned exception, std::uint32_t return_address)
{
    const auto ram = [this](std::uint32_t address, std::uint32_t size) {
        return ram_at(address, size);
    };
    const auto entry = exception_frame::enter(cpu_, ram, return_address, vector(exception),
                                              exception, kHandlerReturn | 1u);
    if (!entry.pushed) {
        fault("lock-up: the exception frame for " + exception_name(static_cast<int>(exception)) +
                  " does not fit on the stack at " + hex(entry.frame_at),
              return_address);
        return;
    }
    lowest_sp_ = std::min(lowest_sp_, entry.frame_at);
    if (profile_ != nullptr) {
        profile_->exception_entered(exception, now_, instructions_);
    }
    active_ = static_cast<int>(exception);
    if (exception >= 16) {
        nvic_.take(static_cast<int>(exception - 16));
    }
    ++exception_counts_[exception];
    now_ += kEntryCycles;
    pure_run_ = 0;
    recompute_deadline();
}

void Executor::return_from_exception(std::uint32_t exc_return)
{
    if ((exc_return != kExcReturnThread && exc_return != (kHandlerReturn | 1u)) || active_ == 0) {
        fault("exception return with " + hex(exc_return) + " from " + exception_name(active_),
              cpu_.reg(Reg::PC));
        return;
    }
    if (active_ >= 16) {
        nvic_.finish(active_ - 16);
    }
    active_ = 0;
    if (can_take_interrupt()) {
        // Tail-chain: the frame stays, the next handler starts at once.
        const unsigned exception = static_cast<unsigned>(16 + nvic_.next());
        if (profile_ != nullptr) {
            profile_->exception_returned(now_, instructions_);
            profile_->exception_entered(exception, now_, instructions_);
        }
        exception_frame::chain(cpu_, vector(exception), exception, kHandlerReturn | 1u);
        active_ = static_cast<int>(exception);
        nvic_.take(static_cast<int>(exception - 16));
        ++exception_counts_[exception];
        ++tail_chains_;
        now_ += kTailChainCycles;
        recompute_deadline();
        return;
    }
    const auto unreadable = exception_frame::leave(
        cpu_, [this](std::uint32_t address, std::uint32_t size) { return ram_at(address, size); });
    if (unreadable) {
        fault("lock-up: exception frame unreadable at " + hex(*unreadable), cpu_.reg(Reg::PC));
        return;
    }
    now_ += kReturnCycles;
    if (profile_ != nullptr) {
        profile_->exception_returned(now_, instructions_);
    }
    recompute_deadline();
}

void Executor::on_exception(std::uint32_t intno)
{
    previous_conditional_ = false;
    switch (intno) {
    case 8: return_from_exception(cpu_.reg(Reg::PC) | 1u); return;
    case 2: fault("supervisor call (SVC)", cpu_.reg(Reg::PC)); return;
    case 7: fault("breakpoint (BKPT)", cpu_.reg(Reg::PC)); return;
    case 1: fault("hard fault: undefined instruction", cpu_.reg(Reg::PC)); return;
    case 3: fault("hard fault: instruction fetch not allowed", cpu_.reg(Reg::PC)); return;
    case 4:
    case 22:
        fault("hard fault: data access not allowed (unaligned, or to a bad address)",
              cpu_.reg(Reg::PC));
        return;
    case 18:
        fault("hard fault: invalid state (a branch to an address without the Thumb bit)",
              cpu_.reg(Reg::PC));
        return;
    default:
        fault("hard fault: processor exception " + std::to_string(intno), cpu_.reg(Reg::PC));
        return;
    }
}

void Executor::on_bad_access(bool write, bool unmapped, std::uint32_t address, unsigned size)
{
    std::string what;
    if (!unmapped && write && address < kFlashSize) {
        what = "write to flash at " + hex(address);
    } else if (unmapped) {
        what = std::string(write ? "write to " : "read of ") + hex(address) + " (" +
               std::to_string(size) + " bytes), an address no memory or peripheral claims";
    } else {
        what = std::string(write ? "write to " : "read of ") + hex(address) + ", not allowed there";
    }
    if (pending_fault_.empty()) {
        pending_fault_ = "hard fault: " + what;
        pending_fault_pc_ = access_pc(write, size);
    }
}

std::uint32_t Executor::access_pc(bool write, unsigned) const
{
    std::uint32_t found = current_block_;
    unsigned candidates = 0;
    for (std::uint32_t at = current_block_; at < current_block_ + current_size_;) {
        const auto i = thumb::decode(halfword(at), halfword(at + 2));
        // Literal-pool and stack accesses cannot reach a register block.
        if ((i.kind & (write ? thumb::Store : thumb::Load)) &&
            (i.reads & (thumb::kPc | thumb::kSp)) == 0) {
            if (candidates++ == 0) {
                found = at;
            }
        }
        at += i.size;
    }
    return candidates == 1 ? found : current_block_;
}

void Executor::request_stop()
{
    stop_requested_ = true;
    deadline_ = 0;
}

void Executor::stop_at(std::uint32_t address)
{
    resume_pc_ = address;
    stopping_ = true;
    cpu_.stop();
}

void Executor::fault(const std::string& what, std::uint32_t pc)
{
    halted_ = true;
    halt_report_ = what + "\n" + describe_state(pc);
    stop_at(pc);
}

void Executor::halt(const std::string& report)
{
    if (!halted_) {
        halted_ = true;
        halt_report_ = report;
    }
}

std::string Executor::describe_state(std::uint32_t pc) const
{
    const auto regs = cpu_.core_regs();
    std::string text =
        "PC " + hex(pc) + " in " + image_.describe(pc) + ", " + exception_name(active_);
    if (active_ != 0) {
        text += " (vector " + std::to_string(active_) + ")";
    }
    text += "\n";
    static constexpr const char* names[] = {"r0", "r1", "r2",  "r3",  "r4",  "r5", "r6", "r7",
                                            "r8", "r9", "r10", "r11", "r12", "sp", "lr"};
    for (unsigned i = 0; i < 15; ++i) {
        text += std::string(names[i]) + "=" + hex(regs[i]) + (i % 5 == 4 ? "\n" : " ");
    }
    text +=
        "xpsr=" + hex(cpu_.reg(Reg::XPSR)) + " primask=" + std::to_string(cpu_.reg(Reg::PRIMASK));
    return text;
}

Stop Executor::run_until(Cycles target)
{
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
        if (stop_requested_) {
            stop_requested_ = false;
            return Stop::Condition;
        }
        if (now_ >= target) {
            return Stop::Reached;
        }
        stopping_ = false;
        deadline_ = 0;
        const std::string error = cpu_.run(resume_pc_, kTrap);
        if (halted_) {
            return Stop::Halted;
        }
        if (!pending_fault_.empty() || !error.empty()) {
            const std::uint32_t pc = cpu_.reg(Reg::PC);
            fault(pending_fault_.empty() ? "hard fault: " + error : pending_fault_,
                  pending_fault_.empty() ? pc : pending_fault_pc_);
            pending_fault_.clear();
            return Stop::Halted;
        }
        if (stopping_) {
            if (resume_pc_ == kTrap) {
                return Stop::Returned;
            }
            continue;
        }
        // The emulator ended on its own: the return trap or a WFI.
        const std::uint32_t pc = cpu_.reg(Reg::PC) & ~1u;
        if (pc == kTrap) {
            resume_pc_ = kTrap;
            return Stop::Returned;
        }
        if (halfword(pc - 2) != kWfi) {
            fault("the processor stopped for no known reason", pc);
            return Stop::Halted;
        }
        resume_pc_ = pc;
        while (!nvic_.any_pending_enabled()) {
            const Cycles next = std::min(scheduler_.next_due(), target);
            now_ = std::max(now_, next);
            while (scheduler_.run_one(now_)) {}
            if (now_ >= target && !nvic_.any_pending_enabled()) {
                resume_pc_ = pc - 2; // still asleep: the WFI runs again on the next run
                return Stop::Reached;
            }
        }
    }
}

std::optional<Executor::CallResult>
Executor::call(std::uint32_t function, const std::vector<std::uint32_t>& args, Cycles limit)
{
    if (halted_ || active_ != 0 || args.size() > 4) {
        return std::nullopt;
    }
    const auto saved = cpu_.core_regs();
    const std::uint32_t saved_flags = cpu_.reg(Reg::APSR_NZCV);
    const std::uint32_t saved_resume = resume_pc_;
    auto regs = saved;
    for (std::size_t i = 0; i < args.size(); ++i) {
        regs[i] = args[i];
    }
    regs[13] = (saved[13] - 64) & ~7u;
    lowest_sp_ = std::min(lowest_sp_, regs[13]);
    regs[14] = kTrap | 1u;
    regs[15] = function | 1u;
    cpu_.set_core_regs(regs);
    interrupts_held_ = true;
    resume_pc_ = function & ~1u;
    const Cycles start = now_;
    const std::uint64_t counted = instructions_;
    Stop stop = Stop::Condition;
    while (stop == Stop::Condition || stop == Stop::Reached) {
        stop = run_until(start + limit);
        if (stop == Stop::Reached) {
            halt("the call of " + image_.describe(function & ~1u) + " did not return within " +
                 std::to_string(limit) + " cycles");
            stop = Stop::Halted;
        }
    }
    interrupts_held_ = false;
    if (stop != Stop::Returned) {
        return std::nullopt;
    }
    CallResult result{cpu_.reg(Reg::R0), now_ - start, instructions_ - counted};
    cpu_.set_core_regs(saved);
    cpu_.set_reg(Reg::APSR_NZCV, saved_flags);
    resume_pc_ = saved_resume;
    return result;
}

void Executor::on_code(std::uint32_t address)
{
    // Only instructions of a block that is running: after an exception entry or return the
    // emulator may still announce the first instruction of the block it left.
    if (!block_counted_ || address < current_block_ || address >= current_block_ + current_size_) {
        return;
    }
    if (watch_hit_) {
        watch_hit_ = false;
        debug_break(DebugStop::Kind::Watchpoint, address);
        return;
    }
    if (stepping_) {
        if (!step_left_ && address == step_from_) {
            step_left_ = true;
            return;
        }
        debug_break(DebugStop::Kind::Step, address);
        return;
    }
    for (const auto& [at, hook] : breakpoints_) {
        if (at == address) {
            if (skip_break_ == address) {
                skip_break_.reset();
                return;
            }
            debug_break(DebugStop::Kind::Breakpoint, address);
            return;
        }
    }
}

void Executor::on_data(bool write, std::uint32_t address, unsigned size)
{
    for (const Watchpoint& w : watchpoints_) {
        const bool kind = w.kind == Watch::Access || (w.kind == Watch::Write) == write;
        if (kind && address < w.address + w.length && w.address < address + size) {
            watch_hit_ = true;
            debug_stop_.watch = write ? Watch::Write : Watch::Read;
            debug_stop_.data_address = std::max(address, w.address);
            if (w.kind == Watch::Access) {
                debug_stop_.watch = Watch::Access;
            }
            return;
        }
    }
}

// Stops before the instruction at `address`: what the rest of its block would cost is taken
// back, since the block resumes from there as a new one.
void Executor::debug_break(DebugStop::Kind kind, std::uint32_t address)
{
    for (std::uint32_t at = address; at < current_block_ + current_size_;) {
        const auto i = thumb::decode(halfword(at), halfword(at + 2));
        now_ -= i.cycles;
        --instructions_;
        at += i.size;
    }
    previous_conditional_ = false;
    block_counted_ = false;
    pure_run_ = 0; // the block starts again from here: not a pass of a polling loop
    debug_stop_.kind = kind;
    ++debug_stops_;
    debug_break_ = true;
    skip_break_ = address; // reported: going on runs this instruction
    stop_at(address);
}

void Executor::update_code_hook()
{
    const bool wanted = stepping_ || !watchpoints_.empty();
    if (wanted && !every_instruction_) {
        every_instruction_ = cpu_.add_code_hook(1, 0);
    } else if (!wanted && every_instruction_) {
        cpu_.remove_hook(*every_instruction_);
        every_instruction_.reset();
    }
}

void Executor::set_breakpoint(std::uint32_t address, bool on)
{
    address &= ~1u;
    auto it = std::find_if(breakpoints_.begin(), breakpoints_.end(),
                           [&](const auto& b) { return b.first == address; });
    if (on && it == breakpoints_.end()) {
        breakpoints_.emplace_back(address, cpu_.add_code_hook(address, address));
    } else if (!on && it != breakpoints_.end()) {
        cpu_.remove_hook(it->second);
        breakpoints_.erase(it);
    }
}

void Executor::set_watchpoint(Watch kind, std::uint32_t address, std::uint32_t length, bool on)
{
    auto it = std::find_if(watchpoints_.begin(), watchpoints_.end(), [&](const Watchpoint& w) {
        return w.kind == kind && w.address == address && w.length == length;
    });
    if (on && it == watchpoints_.end() && length > 0) {
        // An access that starts up to 3 bytes below still overlaps.
        const std::uint32_t begin = address >= 3 ? address - 3 : 0;
        const std::uint32_t end = address + length - 1;
        Watchpoint w{kind, address, length, {}};
        if (kind != Watch::Read) {
            w.hooks.push_back(cpu_.add_data_hook(true, begin, end));
        }
        if (kind != Watch::Write) {
            w.hooks.push_back(cpu_.add_data_hook(false, begin, end));
        }
        watchpoints_.push_back(std::move(w));
    } else if (!on && it != watchpoints_.end()) {
        for (Cpu::Hook h : it->hooks) {
            cpu_.remove_hook(h);
        }
        watchpoints_.erase(it);
    }
    update_code_hook();
}

Stop Executor::step(Cycles limit)
{
    stepping_ = true;
    step_left_ = false;
    step_from_ = resume_pc_;
    update_code_hook();
    Stop stop = run_until(now_ + limit);
    stepping_ = false;
    update_code_hook();
    return stop;
}

} // namespace sim
