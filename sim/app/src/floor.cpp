/*
 * Turns a census of per-second rates into a synthetic Thumb program, runs it on one of two engines
 * and counts what ran. The constructor has generate() lay out a loop of blocks in flash_, with a
 * description of each in blocks_, then prepares either the Executor inside Own or cpu_. run_for()
 * advances the chosen engine by a number of instructions, and time here means instructions divided
 * by hz_. With Own, interrupts come from scheduler events; otherwise on_block() does the
 * accounting and diverts control into and out of the handler. census() reports the totals in the
 * same form as the input, so the two can be compared through census_rate().
 */
#include "floor.h"

#include "sim/core/exception_frame.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace sim {
namespace {

constexpr std::uint32_t kTrap = 0x0FFFFC00; // the trap page: returns from calls and handlers
// The handler is entered with this address in LR, so its BX LR arrives in on_block() as
// 0x0FFFFD00, which is the cue for leave().
constexpr std::uint32_t kHandlerReturn = kTrap + 0x100;
constexpr std::uint32_t kFlashSize = 0x8000;
constexpr std::uint32_t kRam = 0x10000000, kRamSize = 0x1000;
constexpr std::uint32_t kData = kRam + 0x800; // what the loads and stores touch
constexpr std::uint32_t kRegisters = 0x40000000, kRegistersSize = 0x4000;
// Code from 4 KB on: no page of code shares an entry of the emulator's address cache with the
// register window (at its index 0) or the data and stack pages (2 and 3).
constexpr std::uint32_t kHandler = 0x1000; // one block: BX LR, into the trap page
constexpr std::uint32_t kCode = 0x1080;
constexpr std::uint32_t kPage = 0x400; // the emulator's page: a block never crosses one
// The lower bound also keeps n / 2 - 1 in generate() from wrapping: with 8 blocks it is 3.
constexpr unsigned kMinLoop = 8, kMaxLoop = 1024;

constexpr std::uint16_t kBxLr = 0x4770;
// No generated body instruction writes r6 or r7. The constructor sets these base registers once,
// so a new instruction that changed them would move every later load, store and register access.
constexpr std::uint16_t kAlu[3] = {0x3001, 0x4041, 0x0083}; // ADDS r0,#1; EORS r1,r0; LSLS r3,r0,#2
constexpr std::uint16_t kRegisterRead = 0x683A;             // LDR r2, [r7]
constexpr std::uint16_t kRegisterWrite = 0x607A;            // STR r2, [r7, #4]
std::uint16_t load(unsigned n)
{
    // The offset wraps after 32 words, so loads stay within the 128 bytes from r6 however large n
    // gets.
    return static_cast<std::uint16_t>(0x6800 | (n % 32) << 6 | 6 << 3 | 1); // LDR r1, [r6, #4n]
}
std::uint16_t store(unsigned n)
{
    return static_cast<std::uint16_t>(0x6000 | (n % 32) << 6 | 6 << 3 | 0); // STR r0, [r6, #4n]
}
std::uint16_t branch(std::uint32_t from, std::uint32_t to) // B
{
    // B counts halfwords from its own address plus 4. A branch to the next halfword gives (2 - 4)
    // / 2 = -1, encoded as 0xE7FF. The 11-bit field reaches about 2 KB either way.
    const auto offset = static_cast<std::int32_t>(to - from - 4) / 2;
    return static_cast<std::uint16_t>(0xE000 | (offset & 0x7FF));
}
void call(std::uint16_t* at, std::uint32_t from, std::uint32_t to) // BL
{
    const auto offset = static_cast<std::int32_t>(to - from - 4);
    const std::uint32_t s = offset < 0 ? 1 : 0;
    // BL stores bits 23 and 22 of the offset inverted and then XORed with the sign. For the short
    // distances inside this flash both J bits come out as 1, forwards and backwards.
    const std::uint32_t i1 = (offset >> 23) & 1, i2 = (offset >> 22) & 1;
    const std::uint32_t j1 = (i1 ^ 1) ^ s, j2 = (i2 ^ 1) ^ s;
    at[0] = static_cast<std::uint16_t>(0xF000 | s << 10 | ((offset >> 12) & 0x3FF));
    at[1] = static_cast<std::uint16_t>(0xD000 | j1 << 13 | j2 << 11 | ((offset >> 1) & 0x7FF));
}

// The share of `total` that falls to slot k of n, spread evenly.
std::uint64_t share(std::uint64_t total, unsigned k, unsigned n)
{
    // Differences of a running total, so the shares of all n slots add up to exactly `total`. For
    // 5 over 4 slots they are 1, 1, 1 and 2.
    return total * (k + 1) / n - total * k / n;
}

std::uint64_t scaled(std::uint64_t count, std::uint64_t num, std::uint64_t den)
{
    // Rounds to nearest, with a 128-bit product so that large counts do not overflow. `den` must
    // not be zero.
    return static_cast<std::uint64_t>((static_cast<unsigned __int128>(count) * num + den / 2) /
                                      den);
}

} // namespace

Census census_rate(const Census& from, const Census& to, double seconds)
{
    // The counters are unsigned, so `to` has to be the later census, and `seconds` must be above
    // zero. Adding 0.5 rounds to nearest: 15 events in 2 seconds give 8.
    auto rate = [&](std::uint64_t a, std::uint64_t b) {
        return static_cast<std::uint64_t>(static_cast<double>(b - a) / seconds + 0.5);
    };
    Census c;
    c.instructions = rate(from.instructions, to.instructions);
    c.blocks = rate(from.blocks, to.blocks);
    c.indirect_blocks = rate(from.indirect_blocks, to.indirect_blocks);
    c.words_loaded = rate(from.words_loaded, to.words_loaded);
    c.words_stored = rate(from.words_stored, to.words_stored);
    c.register_reads = rate(from.register_reads, to.register_reads);
    c.register_writes = rate(from.register_writes, to.register_writes);
    c.exception_entries = rate(from.exception_entries, to.exception_entries);
    c.tail_chains = rate(from.tail_chains, to.tail_chains);
    return c;
}

// The board's core, its RAM, a register window that counts, and one interrupt line whose
// pending count the floor raises.
struct Floor::Own final : InterruptLines, Bus {
    Own() : executor(image, *this, scheduler), ram(kRamSize)
    {
        // Attached in the body because `ram` is declared after `executor` and so is constructed
        // after it.
        executor.attach_ram(kRam, ram);
        executor.attach_bus(*this);
    }
    ~Own() = default;
    // Interrupt 0 is the one line, offered for as long as requests remain. Each take() uses up
    // one, so a count above 1 makes the handler run again.
    int next() const override { return pending > 0 ? 0 : -1; }
    bool any_pending_enabled() const override { return pending > 0; }
    unsigned priority(unsigned) const override { return 0; }
    void take(int) override { --pending; }
    void finish(int) override {}
    bool read(std::uint32_t address, unsigned, std::uint32_t& value) override
    {
        value = static_cast<std::uint32_t>(++reads);
        // The unsigned subtraction wraps for addresses below the window, so one comparison checks
        // both ends.
        return address - kRegisters < kRegistersSize;
    }
    bool write(std::uint32_t address, std::uint32_t, unsigned) override
    {
        ++writes;
        return address - kRegisters < kRegistersSize;
    }

    // The executor is constructed from the image and the scheduler, so both must stay declared
    // before it.
    ElfImage image;
    Scheduler scheduler;
    Executor executor;
    std::vector<std::uint8_t> ram;
    unsigned pending = 0;
    std::uint64_t reads = 0, writes = 0;
    double cycles_per_instruction = 1;
    Census start; // what calibration ran
};

// flash_ and blocks_ have one entry per halfword, so address / 2 indexes both. Flash is filled
// with 0xE7FE, a branch to itself, so that control straying outside the generated code goes no
// further.
Floor::Floor(const Census& per_second, unsigned distinct_blocks, Engine engine)
    : engine_(engine), cpu_(*this), flash_(kFlashSize / 2, 0xE7FE), blocks_(kFlashSize / 2)
{
    // generate() divides by the blocks left after one handler block per exception entry, so
    // entries must stay below blocks.
    if (per_second.instructions == 0 || per_second.exception_entries >= per_second.blocks) {
        throw std::invalid_argument("floor: a census with instructions and blocks is needed");
    }
    generate(per_second, std::clamp(distinct_blocks, kMinLoop, kMaxLoop));
    hz_ = per_second.instructions;
    // Entries include the tail-chained ones. With 1000 entries and 200 chains per second, 800
    // frames are pushed per second and the other 200 entries reuse a frame.
    frames_per_second_ = per_second.exception_entries - per_second.tail_chains;
    chains_per_second_ = per_second.tail_chains;
    if (engine_ == Engine::Own) {
        // Vectors: the stack, the loop's start, the handler as interrupt 0.
        const std::uint32_t vectors[3] = {kRam + kRamSize, kCode | 1u, kHandler | 1u};
        std::memcpy(&flash_[0], &vectors[0], 8);
        // Interrupt 0 is exception 16, so its vector is word 16, which is halfword 32 of flash_.
        std::memcpy(&flash_[16 * 2], &vectors[2], 4);
        own_ = std::make_unique<Own>();
        Executor& core = own_->executor;
        core.program_flash(
            0, std::span(reinterpret_cast<const std::uint8_t*>(flash_.data()), flash_.size() * 2));
        core.reset();
        core.set_reg(Reg::R6, kData);
        core.set_reg(Reg::R7, kRegisters);
        // Time on the core is its cycles: the program's cycles per instruction, measured.
        core.run_until(200'000);
        own_->cycles_per_instruction =
            static_cast<double>(core.now()) / static_cast<double>(core.instructions());
        own_->start = core.census();
        own_->reads = 0;
        own_->writes = 0;
        own_interrupt();
        return;
    }
    cpu_.map_memory(0, kFlashSize, false, true);
    cpu_.write(0, flash_.data(), kFlashSize);
    // The emulator works directly on ram_, so the exception frames written through ram() are in
    // the memory the program sees.
    cpu_.map_host_memory(kRam, ram_.data(), kRamSize);
    cpu_.map_window(kRegisters, kRegistersSize, registers_);
    cpu_.map_memory(kTrap, 0x400, false, true);
    // The trap page also holds branches to self, 0x200 halfwords for its 0x400 bytes.
    const std::vector<std::uint16_t> trap(0x200, 0xE7FE);
    cpu_.write(kTrap, trap.data(), 0x400);
    const std::uint32_t init[3] = {kRam + kRamSize, kData, kRegisters};
    cpu_.set_regs({Reg::SP, Reg::R6, Reg::R7}, init);
    resume_pc_ = kCode;
    next_interrupt();
}

Floor::~Floor() = default;

// The next frame, due by the instructions run (the core's clock also counts exception entries
// and returns); with it, the tail-chains due so far.
void Floor::own_interrupt()
{
    if (frames_per_second_ == 0) {
        return;
    }
    Executor& core = own_->executor;
    // Computed from the frame number rather than by adding a rounded period, so rounding errors do
    // not build up. At 48,000,000 instructions and 1000 frames per second, frame 1 is due 48,000
    // instructions after the start.
    const std::uint64_t due =
        own_->start.instructions +
        static_cast<std::uint64_t>(static_cast<unsigned __int128>(frames_ + 1) * hz_ /
                                   frames_per_second_);
    const std::uint64_t run = core.instructions();
    const Cycles at = core.now() + (due > run ? static_cast<Cycles>(static_cast<double>(due - run) *
                                                                    own_->cycles_per_instruction)
                                              : 0);
    own_->scheduler.schedule(at, [this, due] {
        // The cycle time was an estimate from the average ratio. If the core is more than one
        // instruction short, the event is set again from the present position, without counting a
        // frame.
        if (own_->executor.instructions() + 1 < due) {
            own_interrupt(); // not there yet: look again closer to it
            return;
        }
        const std::uint64_t chains_due = static_cast<std::uint64_t>(
            static_cast<unsigned __int128>(frames_ + 1) * chains_per_second_ / frames_per_second_);
        // One request for the frame and one for each chain newly due. With 800 frames and 200
        // chains per second, the fourth frame gives 4 * 200 / 800 = 1, so two requests are raised
        // and the second can tail-chain.
        own_->pending +=
            static_cast<unsigned>(1 + (chains_due > chains_ ? chains_due - chains_ : 0));
        chains_ = std::max(chains_, chains_due);
        ++frames_;
        // The executor has to be told, as `pending` changed behind its back.
        own_->executor.interrupts_changed();
        own_interrupt();
    });
    core.event_scheduled(at);
}

// A loop of blocks in the census's proportions. A block followed by a branch through a register
// calls a one-block function (BX LR returns to the next block); the others branch to the next.
void Floor::generate(const Census& c, unsigned n)
{
    // The handler's runs are taken out first, since each adds one block, one instruction and one
    // indirect branch to the totals. With 5,000,000 instructions, 1,001,000 blocks and 1000
    // entries, the loop stands for 4,999,000 instructions in 1,000,000 blocks; at n = 100 that is
    // 500 instructions per pass.
    const std::uint64_t entries = c.exception_entries; // each runs the handler's one block
    const std::uint64_t blocks = c.blocks - entries;
    const std::uint64_t instructions = c.instructions - std::min(c.instructions, entries);
    const std::uint64_t indirect = c.indirect_blocks - std::min(c.indirect_blocks, entries);
    const std::uint64_t loop_instructions =
        std::max<std::uint64_t>(scaled(instructions, n, blocks), n);
    // A function takes a slot of its own besides its caller's, and the last slot must close the
    // loop, hence the cap below half of n.
    const std::uint64_t loop_indirect =
        std::min<std::uint64_t>(scaled(indirect, n, blocks), n / 2 - 1);
    const std::uint64_t loads = scaled(c.words_loaded, n, blocks);
    const std::uint64_t stores = scaled(c.words_stored, n, blocks);
    const std::uint64_t reads = scaled(c.register_reads, n, blocks);
    const std::uint64_t writes = scaled(c.register_writes, n, blocks);
    // Every block ends in one branch, so n instructions are already spoken for. ALU operations
    // fill whatever the memory accesses leave, or nothing if those exceed the body.
    const std::uint64_t body = loop_instructions - n;
    const std::uint64_t alu = body - std::min(body, loads + stores + reads + writes);

    flash_[kHandler / 2] = kBxLr;
    blocks_[kHandler / 2] = Block{1, 0, 0, true, 0};

    // The body of block k, without its last instruction.
    auto body_of = [&](unsigned k) {
        std::vector<std::uint16_t> code;
        for (std::uint64_t i = 0; i < share(loads, k, n); ++i) {
            code.push_back(load(static_cast<unsigned>(i + k)));
        }
        for (std::uint64_t i = 0; i < share(alu, k, n); ++i) {
            code.push_back(kAlu[(i + k) % 3]);
        }
        for (std::uint64_t i = 0; i < share(reads, k, n); ++i) {
            code.push_back(kRegisterRead);
        }
        for (std::uint64_t i = 0; i < share(stores, k, n); ++i) {
            code.push_back(store(static_cast<unsigned>(i + k)));
        }
        for (std::uint64_t i = 0; i < share(writes, k, n); ++i) {
            code.push_back(kRegisterWrite);
        }
        return code;
    };
    // Stores a block's body and its description; the caller writes the final branch, which the + 1
    // counts. The opcode masks also match the register window's LDR and STR, so census() has to
    // subtract those again.
    auto record = [&](std::uint32_t at, const std::vector<std::uint16_t>& code, bool is_indirect) {
        std::uint16_t loaded = 0, stored = 0;
        for (const std::uint16_t op : code) {
            loaded = static_cast<std::uint16_t>(loaded + ((op & 0xF800) == 0x6800));
            stored = static_cast<std::uint16_t>(stored + ((op & 0xF800) == 0x6000));
        }
        blocks_[at / 2] =
            Block{static_cast<std::uint16_t>(code.size() + 1), loaded, stored, is_indirect, 0};
        std::copy(code.begin(), code.end(), flash_.begin() + at / 2);
    };
    auto fits = [](std::uint32_t at, std::uint32_t bytes) {
        return at / kPage == (at + bytes - 1) / kPage;
    };

    struct Call {
        std::uint32_t at; // of the BL
        unsigned k;       // the function's slot
    };
    std::vector<Call> calls;
    std::uint32_t at = kCode;
    std::uint32_t previous_branch = 0; // B of the block before, 0 when it falls through a call
    unsigned functions = 0;
    for (unsigned k = 0; k < n; ++k) {
        const auto code = body_of(k);
        const std::uint32_t plain = static_cast<std::uint32_t>(2 * code.size() + 2);
        // Room is checked for a 4-byte BL, the longest ending. A block that does not fit moves to
        // the next page, and the B before it is aimed there: a 5-instruction body at 0x13F8 needs
        // 14 bytes and moves to 0x1400. After a call previous_branch is 0 and the block must stay
        // put, because BX LR returns right behind the BL.
        if (!fits(at, plain + 2) && previous_branch != 0) {
            at = (at / kPage + 1) * kPage;
            flash_[previous_branch / 2] = branch(previous_branch, at);
        }
        const bool last = k == n - 1;
        // A function next, if its share is due and the block after the call fits behind it.
        const bool want = !last && k + 2 < n && functions < (loop_indirect * (k + 2) + n / 2) / n;
        const std::uint32_t after = at + plain + 2;
        const bool call_next =
            want && fits(at, plain + 2) &&
            fits(after, static_cast<std::uint32_t>(2 * body_of(k + 2).size() + 4));
        record(at, code, false);
        const std::uint32_t end = at + 2 * static_cast<std::uint32_t>(code.size());
        if (last) {
            // BL is used for its longer reach, since the loop can outgrow the range of B.
            // Overwriting LR does no harm, as each function is entered through a BL of its own.
            call(&flash_[end / 2], end, kCode); // back to the start
            at = end + 4;
            break;
        }
        if (call_next) {
            calls.push_back(Call{end, k + 1});
            ++functions;
            previous_branch = 0;
            at = end + 4;
            ++k; // slot k + 1 is the function
        } else {
            flash_[end / 2] = branch(end, end + 2);
            previous_branch = end;
            at = end + 2;
        }
    }
    // Functions go behind the loop, once its end is known. Only now can the BL at each call site
    // be encoded, its 4 bytes having been reserved above.
    for (const Call& site : calls) {
        const auto code = body_of(site.k);
        const auto bytes = static_cast<std::uint32_t>(2 * code.size() + 2);
        if (!fits(at, bytes)) {
            at = (at / kPage + 1) * kPage;
        }
        if (at + bytes > kFlashSize) {
            throw std::runtime_error("floor: the generated program does not fit in flash");
        }
        record(at, code, true);
        flash_[(at + bytes - 2) / 2] = kBxLr;
        call(&flash_[site.at / 2], site.at, at);
        at += bytes;
    }
    if (at > kFlashSize) {
        throw std::runtime_error("floor: the generated program does not fit in flash");
    }
}

void Floor::next_interrupt()
{
    // Without frames the next interrupt lies at the largest count, so it does not come due.
    next_irq_ = frames_per_second_ == 0
                    ? ~0ull
                    : static_cast<std::uint64_t>(static_cast<unsigned __int128>(frames_ + 1) * hz_ /
                                                 frames_per_second_);
    // The earlier of the two events, so that on_block() needs a single comparison for most blocks.
    deadline_ = std::min(next_irq_, stop_at_);
}

void Floor::run_for(double seconds)
{
    if (engine_ == Engine::Own) {
        Executor& core = own_->executor;
        const auto target =
            core.instructions() + static_cast<std::uint64_t>(seconds * static_cast<double>(hz_));
        // Cycles are estimated from the instructions left, so a run can fall short and the loop
        // tries again. The minimum of one cycle keeps it advancing when the estimate rounds down
        // to 0.
        while (core.instructions() < target) {
            const auto left = static_cast<double>(target - core.instructions());
            core.run_until(
                core.now() +
                std::max<Cycles>(1, static_cast<Cycles>(left * own_->cycles_per_instruction)));
            if (core.halted()) {
                throw std::runtime_error("floor: the generated program failed: " +
                                         core.halt_report());
            }
        }
        return;
    }
    stop_at_ = now_ + static_cast<std::uint64_t>(seconds * static_cast<double>(hz_));
    deadline_ = std::min(next_irq_, stop_at_);
    while (now_ < stop_at_ && !failed_) {
        const std::string error = cpu_.run(resume_pc_, kTrap);
        // failed_ is tested as well, because a stop requested by a callback need not come with an
        // error text.
        if (!error.empty() || failed_) {
            throw std::runtime_error("floor: the generated program failed: " + error);
        }
    }
}

double Floor::seconds() const
{
    if (engine_ == Engine::Own) {
        return static_cast<double>(own_->executor.instructions() - own_->start.instructions) /
               static_cast<double>(hz_);
    }
    return static_cast<double>(now_) / static_cast<double>(hz_);
}

// Acts before the block at `address` runs. When it stops or enters the handler it returns without
// counting the block, which is announced again on resumption and counted then.
void Floor::on_block(std::uint32_t address, std::uint32_t)
{
    if (address == kHandlerReturn) {
        leave();
        return;
    }
    if (now_ >= deadline_) {
        // The stop comes before a due interrupt, which stays due and is taken after the next
        // run_for() resumes.
        if (now_ >= stop_at_) {
            resume_pc_ = address;
            cpu_.stop();
            return;
        }
        // A frame falling due inside the handler waits: deadline_ remains in the past, so the test
        // repeats at each block until leave() clears active_.
        if (!active_ && now_ >= next_irq_) {
            const std::uint64_t chains_due =
                frames_per_second_ == 0
                    ? 0
                    : static_cast<std::uint64_t>(static_cast<unsigned __int128>(frames_ + 1) *
                                                 chains_per_second_ / frames_per_second_);
            // enter() uses the first request and leave() chains the rest. chains_ rises there, one
            // per chain, and not here.
            pending_ = static_cast<unsigned>(1 + (chains_due > chains_ ? chains_due - chains_ : 0));
            ++frames_;
            next_interrupt();
            enter(address);
            return;
        }
    }
    Block& b = blocks_[(address / 2) % blocks_.size()];
    ++b.runs;
    now_ += b.count;
}

std::uint8_t* Floor::ram(std::uint32_t address, std::uint32_t size)
{
    // The order of the tests keeps the subtractions from wrapping. At 0x10000FF0 there are 16
    // bytes left, so a request for 32 yields nullptr.
    return address >= kRam && address - kRam <= kRamSize && kRamSize - (address - kRam) >= size
               ? ram_.data() + (address - kRam)
               : nullptr;
}

void Floor::enter(std::uint32_t return_address)
{
    const auto memory = [this](std::uint32_t address, std::uint32_t size) {
        return ram(address, size);
    };
    // Pushes the frame into the simulated RAM and diverts to the handler as exception 16. It fails
    // when the frame cannot be pushed, and run_for() then throws. The caller must have set
    // pending_ to at least 1.
    failed_ =
        !exception_frame::enter(cpu_, memory, return_address, kHandler, 16, kHandlerReturn | 1u)
             .pushed;
    if (failed_) {
        cpu_.stop();
    }
    active_ = true;
    --pending_;
    ++entries_;
}

void Floor::leave()
{
    active_ = false;
    // Requests still pending re-enter the handler on the frame already stacked, which is what
    // counts as a tail-chain. The frame is popped once none are left.
    if (pending_ > 0) {
        exception_frame::chain(cpu_, kHandler, 16, kHandlerReturn | 1u);
        active_ = true;
        --pending_;
        ++entries_;
        ++chains_;
        return;
    }
    const auto memory = [this](std::uint32_t address, std::uint32_t size) {
        return ram(address, size);
    };
    failed_ = exception_frame::leave(cpu_, memory).has_value();
    if (failed_) {
        cpu_.stop();
    }
}

void Floor::on_exception(std::uint32_t)
{
    failed_ = true;
    cpu_.stop();
}

void Floor::on_bad_access(bool, bool, std::uint32_t, unsigned)
{
    failed_ = true;
}

Census Floor::census() const
{
    if (engine_ == Engine::Own) {
        const Census now = own_->executor.census();
        const Census& from = own_->start;
        Census c;
        c.instructions = now.instructions - from.instructions;
        c.blocks = now.blocks - from.blocks;
        c.indirect_blocks = now.indirect_blocks - from.indirect_blocks;
        c.words_loaded = now.words_loaded - from.words_loaded;
        c.words_stored = now.words_stored - from.words_stored;
        // These two were zeroed after calibration, so they need no starting value subtracted.
        c.register_reads = own_->reads;
        c.register_writes = own_->writes;
        c.exception_entries = now.exception_entries - from.exception_entries;
        c.tail_chains = now.tail_chains - from.tail_chains;
        return c;
    }
    Census c;
    // A block's fixed counts times its runs give the totals, which keeps the work in on_block()
    // small. A block with 3 loads, one of them from the register window, run 10 times adds 30
    // words; the 10 register reads taken off below leave 20.
    for (const Block& b : blocks_) {
        c.blocks += b.runs;
        c.instructions += b.runs * b.count;
        c.indirect_blocks += b.indirect ? b.runs : 0;
        c.words_loaded += b.runs * b.words_loaded;
        c.words_stored += b.runs * b.words_stored;
    }
    c.register_reads = registers_.reads_;
    c.register_writes = registers_.writes_;
    c.words_loaded -= std::min(c.words_loaded, c.register_reads);
    c.words_stored -= std::min(c.words_stored, c.register_writes);
    c.exception_entries = entries_;
    c.tail_chains = chains_;
    return c;
}

} // namespace sim
