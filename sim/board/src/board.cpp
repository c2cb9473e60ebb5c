/*
 * Joins a firmware image, the executor, an optional engine, the scheduler and the peripheral
 * models into one board that runs, resets, saves and loads. A register access goes to RegisterBus,
 * which finds a Route by address; the Route checks clock, bounds and alignment before the model
 * sees it, and a refusal ends in report_fault. Time is kept in core cycles, and a history of clock
 * segments turns cycles into nanoseconds and back. Models schedule through ModelMachine, which
 * remembers what is waiting so that reset can drop it before the models are rebuilt. Runs are
 * followed by a look at the RAM for writes outside data, bss and stack.
 */
#include "sim/board/board.h"

#include "sim/models/usb_device.h"

#include "sim/core/archive.h"
#include "sim/core/hex.h"

#include <algorithm>
#include <memory>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace sim {

static_assert(memory_map::kFlash.size == Executor::kFlashSize);

Board::Board(const std::string& elf_path, BoardOptions options, const EngineFactory& engine)
    : Board(ElfImage::load(elf_path), options, engine)
{
}

// The model arguments here are repeated in reset(), which builds the models anew; a changed
// argument or callback must be changed in both places.
Board::Board(const ElfImage& image, BoardOptions options, const EngineFactory& engine)
    : image_(image), options_(options),
      nvic_(models_, memory_map::kSystemControlSpace,
            [this] { on_core([](auto& c) { c.interrupts_changed(); }); }),
      executor_(image_, nvic_, scheduler_),
      sysctl_(models_, memory_map::kSystemControl, [this] { clock_changed(); }),
      iocon_(memory_map::kPinConfig), gpio_(models_, memory_map::kGpio, kLedPort, kLedPin),
      timer0_(models_, memory_map::kTimer0), timer1_(models_, memory_map::kTimer1),
      uart_(
          models_, memory_map::kUart, uart_line_, [this] { return iocon_.function(0, 18) == 1; },
          [this] { return sysctl_.uart_hz(); }),
      pint_(models_, memory_map::kPinInterrupts), gint0_(models_, memory_map::kGroup0),
      gint1_(models_, memory_map::kGroup1),
      usb_(std::make_unique<UsbDevice>(models_, memory_map::kUsb, memory_map::kUsbRam))
{
    // The history needs a first entry before anything asks for the time: ns_at, cycle_at_ns and
    // clock_changed take an existing segment for granted.
    clock_.push_back(ClockSegment{0, 0, sysctl_.core_hz()});
    executor_.attach_ram(kSram, sram_);
    executor_.attach_ram(kUsbRam, usb_ram_);
    // This order is also the order of routes_, and describe() walks routes_, so moving a model
    // here changes the layout of a saved state.
    for (Peripheral* p :
         std::initializer_list<Peripheral*>{&sysctl_, &iocon_, &gpio_, &timer0_, &timer1_, &uart_,
                                            &pint_, &gint0_, &gint1_, usb_.get(), &nvic_})
        map(*p);
    executor_.attach_bus(bus_);
    nvic_.attach(executor_);
    executor_.on_system_reset([this] { reset(); });
    // Comes after attach_ram, because segments for SRAM are written through the executor, and
    // before its reset, so that the reset finds the image in place.
    load_image();
    executor_.reset();
    // Flash is read back from the executor to hash what it really holds; describe() compares this
    // hash to tell whether a saved state belongs to the same image.
    std::vector<std::uint8_t> flash(kFlashSize);
    executor_.read_memory(kFlash, flash.data(), kFlashSize);
    flash_hash_ = hash64(flash);
    // Made last, since it is handed the finished flash contents and the bus ranges, which are
    // complete once the models are mapped. Without a factory engine_ is left alone.
    if (engine) {
        engine_ = engine(Engine::Parts{image_,
                                       flash,
                                       {{kSram, sram_}, {kUsbRam, usb_ram_}},
                                       bus_.ranges(),
                                       bus_,
                                       nvic_,
                                       scheduler_});
    }
}

Board::~Board() = default;

void Board::map(Peripheral& peripheral)
{
    // The bus keeps a plain pointer to the Route, so the Route lives on the heap: growing routes_
    // moves the unique_ptr and not the object.
    routes_.push_back(std::make_unique<Route>(*this, peripheral));
    bus_.attach(peripheral, *routes_.back());
}

// Blocks whose base lies in the slot window get a table entry, found by one division; the others
// go to a short list that is searched. A slot holds one route, so a second block with a base in
// the same slot would replace the first.
void Board::RegisterBus::attach(Peripheral& peripheral, Route& route)
{
    const std::uint32_t base = peripheral.base();
    if (base >= kBase && base < kBase + kSlots * kSlot) {
        slots_.at((base - kBase) / kSlot) = &route;
    } else {
        others_.push_back(Other{base, peripheral.block().size, &route});
    }
}

std::vector<Engine::Range> Board::RegisterBus::ranges() const
{
    // The slot window is given as one range, empty slots included; an access to an empty slot is
    // turned down later, when route() finds nothing there.
    std::vector<Engine::Range> ranges{{kBase, kSlots * kSlot}};
    for (const Other& o : others_) {
        ranges.push_back(Engine::Range{o.base, o.size});
    }
    return ranges;
}

Board::Route* Board::RegisterBus::route(std::uint32_t address, std::uint32_t& base) const
{
    // One unsigned compare tests both ends: an address below kBase wraps to a huge difference and
    // fails. The same trick serves the list below.
    if (address - kBase < kSlots * kSlot) {
        // Clearing the low bits gives the slot's start, which needs kSlot to be a power of two and
        // kBase a multiple of it.
        base = address & ~(kSlot - 1);
        return slots_[(address - kBase) / kSlot];
    }
    for (const Other& o : others_) {
        if (address - o.base < o.size) {
            base = o.base;
            return o.route;
        }
    }
    return nullptr;
}

// False means that no block is mapped at the address. A block that refuses the access still gives
// true, with the value 0, because the Route has already reported the fault.
bool Board::RegisterBus::read(std::uint32_t address, unsigned width, std::uint32_t& value)
{
    std::uint32_t base = 0;
    Route* r = route(address, base);
    if (r == nullptr) {
        return false;
    }
    value = r->read(address - base, width);
    return true;
}

bool Board::RegisterBus::write(std::uint32_t address, std::uint32_t value, unsigned width)
{
    std::uint32_t base = 0;
    Route* r = route(address, base);
    if (r == nullptr) {
        return false;
    }
    r->write(address - base, value, width);
    return true;
}

// The pattern is the one unwritten(), stack_peak_bytes() and stray_writes() compare with, so it
// must be laid down before the image is loaded. The loops step by words and need RAM sizes that
// are multiples of 4.
void Board::fill_ram()
{
    // Power-up contents: SRAM and USB RAM hold a pattern, not zeros, so that what the start-up
    // code clears and copies can be seen.
    for (std::size_t i = 0; i < kSramSize; i += 4) {
        std::memcpy(sram_.data() + i, &kUnwritten, 4);
    }
    for (std::size_t i = 0; i < kUsbRamSize; i += 4) {
        std::memcpy(usb_ram_.data() + i, &kUnwritten, 4);
    }
}

void Board::load_image()
{
    fill_ram();
    for (const auto& segment : image_.segments()) {
        if (segment.bytes.empty()) {
            continue; // zero-fill is the start-up code's work
        }
        // One past the last byte, so a segment of 0x100 bytes at 0x7F00 ends at 0x8000 and just
        // fits a flash of 0x8000 bytes; one byte more is refused.
        const std::uint32_t end =
            segment.address + static_cast<std::uint32_t>(segment.bytes.size());
        const bool in_flash = end <= kFlash + kFlashSize;
        const bool in_sram = segment.address >= kSram && end <= kSram + kSramSize;
        if (!in_flash && !in_sram) {
            throw std::runtime_error("firmware image: segment at " + hex(segment.address) +
                                     " lies outside flash and SRAM");
        }
        // Bytes for flash are not written here: the executor was constructed from the image, and
        // for such segments just the high-water mark flash_used_ moves.
        if (in_sram) {
            executor_.write_memory(segment.address, segment.bytes.data(), segment.bytes.size());
        }
        if (in_flash) {
            flash_used_ = std::max(flash_used_, end);
        }
    }
    const auto data = image_.symbol("_data");
    const auto ebss = image_.symbol("_ebss");
    const auto top = image_.symbol("_vStackTop");
    // With a symbol absent or out of order the watch bounds stay as they are; the watchmen read a
    // watch_end_ of 0 as nothing to watch.
    if (data && ebss && top && ebss->value >= data->value && top->value > ebss->value) {
        ram_used_ = ebss->value - data->value;
        // Rounded up to a word, because the watchmen compare whole words: a bss ending at
        // 0x10000121 starts the watch at 0x10000124, which leaves the shared word out.
        watch_begin_ = (ebss->value + 3) & ~3u;
        watch_end_ = top->value;
    }
}

// Closes the running clock segment and opens one at the new rate. The nanoseconds are worked out
// first, while the last segment still has the old rate, so time already passed is not rescaled.
void Board::clock_changed()
{
    const Cycles at = now();
    const std::uint64_t ns = ns_at(at);
    // A second change in the same cycle overwrites the rate, which keeps the start cycles strictly
    // rising and the history free of empty segments.
    if (clock_.back().from == at) {
        clock_.back().hz = sysctl_.core_hz();
    } else {
        clock_.push_back(ClockSegment{at, ns, sysctl_.core_hz()});
    }
}

std::uint64_t Board::ns_at(Cycles at) const
{
    // Finds the first segment that starts after the cycle; the one before it is in force. A
    // segment that starts exactly at the cycle counts as in force.
    auto it = std::upper_bound(clock_.begin(), clock_.end(), at,
                               [](Cycles c, const ClockSegment& s) { return c < s.from; });
    const ClockSegment& s = *(it == clock_.begin() ? it : it - 1);
    const Cycles delta = at >= s.from ? at - s.from : 0;
    // The product needs 128 bits: at 48 MHz, cycles times 10^9 passes 64 bits after about 384
    // seconds. The result is rounded down, so 7 cycles at 12 MHz are 583 ns.
    return s.ns_from + static_cast<std::uint64_t>(static_cast<unsigned __int128>(delta) *
                                                  1'000'000'000u / s.hz);
}

// Inverse of ns_at, but rounded up, so that at the cycle returned the wanted time has been
// reached. For 583 ns at 12 MHz it gives 7 cycles; rounding down would give 6, which is 500 ns,
// and the loop in run_for_ns would make no progress.
Cycles Board::cycle_at_ns(std::uint64_t ns) const
{
    auto it =
        std::upper_bound(clock_.begin(), clock_.end(), ns,
                         [](std::uint64_t n, const ClockSegment& s) { return n < s.ns_from; });
    const ClockSegment& s = *(it == clock_.begin() ? it : it - 1);
    const std::uint64_t delta = ns >= s.ns_from ? ns - s.ns_from : 0;
    return s.from +
           static_cast<Cycles>((static_cast<unsigned __int128>(delta) * s.hz + 999'999'999u) /
                               1'000'000'000u);
}

Machine::EventId Board::schedule(Cycles at, std::function<void()> event)
{
    // A time already past becomes the present, so a late request is due at once and does not sit
    // behind the clock.
    at = std::max(at, now());
    const EventId id = scheduler_.schedule(at, std::move(event));
    on_core([&](auto& c) { c.event_scheduled(at); });
    return id;
}

// Gives the alarm its scheduler slot on first use, with ~0u meaning that it has none yet. The
// callback holds a reference to the alarm, so the alarm must stay at its address while the slot
// can fire.
std::uint32_t Board::lasting_slot(Alarm& alarm)
{
    if (alarm.slot == ~0u) {
        alarm.slot = scheduler_.add_lasting([&alarm] {
            // Cleared before fire() so that the handler can arm the same alarm again; clearing it
            // afterwards would wipe the new id.
            alarm.armed = 0;
            alarm.fire();
        });
    }
    return alarm.slot;
}

void Board::arm(Alarm& alarm, Cycles at)
{
    const std::uint32_t slot = lasting_slot(alarm);
    at = std::max(at, now());
    alarm.armed = scheduler_.arm(slot, at);
    on_core([&](auto& c) { c.event_scheduled(at); });
}

// Unlike schedule(), this puts the event back under its old id and at its old time, without moving
// a past time to the present.
void Board::restore_event(Cycles at, EventId id, std::function<void()> event)
{
    scheduler_.restore(at, id, std::move(event));
    on_core([&](auto& c) { c.event_scheduled(at); });
}

void Board::restore_alarm(Alarm& alarm, Cycles at, EventId id)
{
    scheduler_.restore_lasting(lasting_slot(alarm), at, id);
    alarm.armed = id;
    on_core([&](auto& c) { c.event_scheduled(at); });
}

// One description serves both saving and loading, so the order of the calls is the format: an item
// added, removed or moved makes earlier states unreadable.
void Board::describe(Archive& a)
{
    a.section("board");
    a.expect(flash_hash_, "the image");
    scheduler_.describe(a);
    executor_.describe(a);
    for (const auto& route : routes_) {
        route->peripheral().describe(a);
    }
    uart_line_.describe(a);
    a.section("memory");
    a.raw(sram_.data(), sram_.size());
    a.raw(usb_ram_.data(), usb_ram_.size());
    a.section("board counters");
    a.all(faults_);
    // The history travels as plain 64-bit triples of start cycle, start time and rate, and is
    // turned back into segments after the checks below.
    std::vector<std::array<std::uint64_t, 3>> clock;
    for (const ClockSegment& c : clock_) {
        clock.push_back({c.from, c.ns_from, c.hz});
    }
    a(clock);
    if (a.loading()) {
        if (clock.empty()) {
            a.fail("no clock history");
        }
        for (const auto& c : clock) {
            // A rate of 0 would make ns_at divide by zero, and one above 32 bits would lose its
            // upper part in the cast below.
            if (c[2] == 0 || c[2] > 0xFFFFFFFFu) {
                a.fail("a clock of " + std::to_string(c[2]) + " Hz");
            }
        }
        clock_.clear();
        for (const auto& c : clock) {
            clock_.push_back(ClockSegment{c[0], c[1], static_cast<std::uint32_t>(c[2])});
        }
    }
}

void Board::disarm(Alarm& alarm)
{
    // An id of 0 stands for not armed. The test also keeps the slot value ~0u of an alarm that was
    // never used away from the scheduler.
    if (alarm.armed != 0) {
        scheduler_.disarm(alarm.slot);
        alarm.armed = 0;
    }
}

// SRAM or USB RAM bytes at [address, address + size), or null.
std::uint8_t* Board::ram(std::uint32_t address, std::size_t size)
{
    // Compares the room left and not address + size, which could wrap. With 0x800 bytes of USB
    // RAM, an access at offset 0x7FC has 4 bytes of room: size 4 passes and size 5 does not.
    if (address >= kUsbRam && address - kUsbRam <= kUsbRamSize &&
        kUsbRamSize - (address - kUsbRam) >= size) {
        return usb_ram_.data() + (address - kUsbRam);
    }
    if (address >= kSram && address - kSram <= kSramSize && kSramSize - (address - kSram) >= size) {
        return sram_.data() + (address - kSram);
    }
    return nullptr;
}

// Access for models that master the bus. RAM is copied directly and other addresses are tried
// through the executor; if that fails, a fault is reported and the buffer is zeroed, so the caller
// does not go on with stale bytes.
void Board::read_memory(std::uint32_t address, void* data, std::size_t size)
{
    if (size == 0) return;
    if (const std::uint8_t* bytes = ram(address, size)) {
        std::memcpy(data, bytes, size);
        return;
    }
    if (!executor_.read_memory(address, data, size)) {
        report_fault("bus master read of " + std::to_string(size) + " bytes at " + hex(address) +
                     ", not memory");
        std::memset(data, 0, size);
    }
}

void Board::write_memory(std::uint32_t address, const void* data, std::size_t size)
{
    if (size == 0) return; // an empty packet's data may be no pointer at all
    if (std::uint8_t* bytes = ram(address, size)) {
        std::memcpy(bytes, data, size);
        // These bytes change without a store by the core, so the core is told which ones.
        on_core([&](auto& c) { c.memory_written(address, size); });
        return;
    }
    {
        report_fault("bus master write of " + std::to_string(size) + " bytes at " + hex(address) +
                     ", not memory");
    }
}

void Board::report_fault(std::string message)
{
    // debug_access() sets this flag around its calls to a model and looks at debugger_refused_
    // afterwards, so a probe by the debugger neither enters faults_ nor halts a strict run.
    if (debugger_access_) {
        debugger_refused_ = true; // the debugger's own access: its answer is an error, no fault
        return;
    }
    const std::uint32_t pc = on_core([](auto& c) { return c.access_pc(); });
    std::string text = message + " (PC " + hex(pc) + " in " + image_.describe(pc) + ", at " +
                       std::to_string(ns_now() / 1000) + " us)";
    faults_.push_back(text);
    // The fault is on the list in either mode; without strict the firmware simply runs on after
    // it.
    if (options_.strict) {
        on_core([&](auto& c) {
            c.halt(text);
            c.request_stop();
        });
    }
}

// The gate for register accesses on the bus. The access is noted on the core before the tests, so
// a refused one counts too. The clock is tested first: an unclocked block reports that, even for
// an offset where it has no register.
bool Board::Route::check(std::uint32_t offset, unsigned width, bool write)
{
    board_.on_core([&](auto& c) { c.note_register_access(write); });
    const int clock_bit = clock_bit_;
    if (clock_bit >= 0 && !board_.sysctl_.clock_enabled(static_cast<unsigned>(clock_bit))) {
        board_.report_fault(std::string(p_.name()) + " register " + hex(p_.base() + offset) +
                            (write ? " written" : " read") +
                            " while the block's clock is off (SYSAHBCLKCTRL bit " +
                            std::to_string(clock_bit) + ")");
        return false;
    }
    // Testing the offset alone first keeps offset + width from wrapping. The mask needs a width
    // that is a power of two: offset 6 is refused for 4 bytes, as 6 & 3 is 2, and accepted for 2
    // bytes, as 6 & 1 is 0.
    if (offset >= size_ || offset + width > size_ || (offset & (width - 1)) != 0) {
        board_.report_fault(std::string(write ? "write to " : "read of ") +
                            hex(p_.base() + offset) + " (" + std::to_string(width) +
                            " bytes): no register of the " + std::string(p_.name()) +
                            " block there");
        return false;
    }
    return true;
}

// The same conditions as check(), asked silently: no fault and no note on the core. The two must
// be changed together, or the debugger and the firmware would see different registers.
bool Board::Route::allows(std::uint32_t offset, unsigned width) const
{
    const int clock_bit = p_.block().clock_bit;
    const bool clocked =
        clock_bit < 0 || board_.sysctl_.clock_enabled(static_cast<unsigned>(clock_bit));
    return clocked && offset < p_.size() && offset + width <= p_.size() &&
           (offset & (width - 1)) == 0;
}

// A refused read gives 0 and does not reach the model.
std::uint32_t Board::Route::read(std::uint32_t offset, unsigned width)
{
    return check(offset, width, false) ? p_.read(offset, width) : 0;
}

void Board::Route::write(std::uint32_t offset, std::uint32_t value, unsigned width)
{
    if (check(offset, width, true)) {
        p_.write(offset, value, width);
    }
}

Stop Board::run_until(Cycles at)
{
    const Stop stop = on_core([&](auto& c) { return c.run_until(at); });
    check_watchmen();
    // Asked after the watchmen, which may themselves halt the board; a halt then outranks the
    // reason the core gave.
    return halted() ? Stop::Halted : stop;
}

Stop Board::run_for_ns(std::uint64_t ns, Cycles until)
{
    const std::uint64_t end = ns_now() + ns;
    Stop stop = Stop::Reached;
    // Loops because the firmware may change its clock on the way. For 1 ms at 12 MHz the target is
    // 12000 cycles; after a switch to 48 MHz these pass in less time, and the next turn works out
    // the remainder at the new rate.
    while (ns_now() < end && now() < until && stop == Stop::Reached) {
        stop = run_until(std::min(cycle_at_ns(end), until));
    }
    return stop;
}

Stop Board::run_to(std::string_view function, std::uint64_t max_ns)
{
    // The symbol is looked up before the breakpoint is set, so an unknown name throws and leaves
    // none behind. Setting 0 afterwards takes it away, and later runs do not stop here.
    executor_.break_at(address_of(function));
    const Stop stop = run_for_ns(max_ns);
    executor_.break_at(0);
    return stop;
}

// The condition is tested before the first cycle and then between slices of check_ns, so it may be
// noticed up to one slice late. check_ns must be above 0, or a slice would not advance the time.
Stop Board::run_until(const std::function<bool()>& condition, std::uint64_t max_ns,
                      std::uint64_t check_ns)
{
    const std::uint64_t end = ns_now() + max_ns;
    while (!condition()) {
        if (ns_now() >= end) {
            return Stop::Reached;
        }
        const Cycles to = cycle_at_ns(std::min(end, ns_now() + check_ns));
        const Stop stop = on_core([&](auto& c) { return c.run_until(to); });
        if (stop == Stop::Halted) {
            check_watchmen();
            return Stop::Halted;
        }
    }
    // The watchmen look once at the end and not after each slice, since their scan covers the
    // whole watched RAM; a halt they cause replaces Condition.
    check_watchmen();
    return halted() ? Stop::Halted : Stop::Condition;
}

std::optional<Executor::CallResult>
Board::call(std::string_view function, const std::vector<std::uint32_t>& args, Cycles limit)
{
    const auto result = executor_.call(address_of(function), args, limit);
    check_watchmen();
    return result;
}

std::uint32_t Board::address_of(std::string_view symbol) const
{
    const auto s = image_.symbol(symbol);
    if (!s) {
        throw std::out_of_range("the image has no symbol " + std::string(symbol));
    }
    return s->value;
}

// Access from the host side: a bad address throws and is not entered in faults_, which is kept for
// what the simulated board does wrong.
std::vector<std::uint8_t> Board::read_bytes(std::uint32_t address, std::size_t size)
{
    std::vector<std::uint8_t> bytes(size);
    if (!executor_.read_memory(address, bytes.data(), size)) {
        throw std::out_of_range("no memory at " + hex(address));
    }
    return bytes;
}

std::uint32_t Board::read32(std::uint32_t address)
{
    // The bytes are copied as they lie in memory, so the value comes out right on a little-endian
    // host; write32 depends on the same.
    std::uint32_t v;
    std::memcpy(&v, read_bytes(address, 4).data(), 4);
    return v;
}

std::uint16_t Board::read16(std::uint32_t address)
{
    std::uint16_t v;
    std::memcpy(&v, read_bytes(address, 2).data(), 2);
    return v;
}

std::uint8_t Board::read8(std::uint32_t address)
{
    return read_bytes(address, 1)[0];
}

void Board::write32(std::uint32_t address, std::uint32_t value)
{
    if (!executor_.write_memory(address, &value, 4)) {
        throw std::out_of_range("no writable memory at " + hex(address));
    }
}

Stop Board::step()
{
    // A single step may have to wait, so it gets a limit of one second of simulated time,
    // converted at the present clock rate.
    return step(cycle_at_ns(ns_now() + 1'000'000'000));
}

Stop Board::step(Cycles until)
{
    // The executor takes a number of cycles and not an end time; a limit already past becomes 0,
    // as the unsigned difference would otherwise wrap.
    const Stop stop = executor_.step(until > now() ? until - now() : 0);
    check_watchmen();
    return halted() ? Stop::Halted : stop;
}

std::size_t Board::debug_read(std::uint32_t address, std::uint8_t* data, std::size_t size)
{
    return debug_access(address, data, size, false);
}

std::size_t Board::debug_write(std::uint32_t address, const std::uint8_t* data, std::size_t size)
{
    executor_.registers_changed(); // an idle loop may wait for what is written
    // The cast is sound because with write set, debug_access() only reads from the buffer.
    return debug_access(address, const_cast<std::uint8_t*>(data), size, true);
}

// Returns how many bytes were done before the first address that cannot be accessed. RAM and flash
// go byte by byte and registers by width, so one request can run across neighbouring blocks.
std::size_t Board::debug_access(std::uint32_t address, std::uint8_t* data, std::size_t size,
                                bool write)
{
    std::size_t done = 0;
    while (done < size) {
        const std::uint32_t at = address + static_cast<std::uint32_t>(done);
        if (at < address) {
            break; // past the top of the address space
        }
        if (std::uint8_t* bytes = ram(at, 1)) {
            write ? (void)(*bytes = data[done]) : (void)(data[done] = *bytes);
            ++done;
            continue;
        }
        const Route* route = nullptr;
        for (const auto& r : routes_) {
            // Matches the extent of a block's registers and not its decoded space, so an address
            // past the last register falls through to the flash test and ends the transfer.
            const Peripheral& p = r->peripheral();
            if (at >= p.base() && at - p.base() < p.size()) {
                route = r.get();
            }
        }
        if (route == nullptr) {
            // Flash: read-only for the debugger's memory writes (its load programs flash).
            if (write || at >= kFlash + kFlashSize || !executor_.read_memory(at, data + done, 1)) {
                break;
            }
            ++done;
            continue;
        }
        // Registers: the widest aligned access that fits.
        const std::uint32_t offset = at - route->peripheral().base();
        // Six bytes from offset 6 go as 2 bytes at 6, since 6 is not a multiple of 4, and then as
        // 4 bytes at 8.
        unsigned width = 4;
        while (width > 1 && ((offset & (width - 1)) != 0 || size - done < width)) {
            width /= 2;
        }
        if (!route->allows(offset, width)) {
            break;
        }
        std::uint32_t value = 0;
        // The model is called directly, past Route::check(), so the access is not noted on the
        // core; allows() has made the tests beforehand. Both flags are set anew for this one
        // access.
        debugger_access_ = true;
        debugger_refused_ = false;
        if (write) {
            std::memcpy(&value, data + done, width);
            route->peripheral().write(offset, value, width);
        } else {
            value = route->peripheral().read(offset, width);
        }
        debugger_access_ = false;
        if (debugger_refused_) {
            if (write) {
                break; // no register there
            }
            value = 0; // a reserved word of a block reads as 0, as the part's do
        }
        if (!write) {
            std::memcpy(data + done, &value, width);
        }
        done += width;
    }
    return done;
}

void Board::uart_send(std::span<const UartChar> chars, const UartFormat& format)
{
    uart_line_.send(chars, format, ns_now());
    // Told after the characters are on the line, so that the UART model finds them when it looks.
    uart_.line_changed();
}

void Board::uart_send(std::string_view bytes, const UartFormat& format)
{
    std::vector<UartChar> chars;
    for (char c : bytes) {
        // The cast keeps bytes above 0x7F as they are where char is signed.
        chars.push_back(UartChar{static_cast<std::uint8_t>(c)});
    }
    uart_send(chars, format);
}

void Board::uart_break(std::uint64_t ns)
{
    uart_line_.send_break(ns, ns_now());
    uart_.line_changed();
}

namespace {

// True when every word of the `size` bytes still holds the power-up pattern: one pass without
// an early exit, which the compiler makes wide compares of (the watchmen look after every run).
bool unwritten(const std::uint8_t* bytes, std::size_t size)
{
    // Collects the bits that differ from the pattern in any word; one wrong bit anywhere leaves
    // the result non-zero. A tail shorter than a word is not looked at, and a size of 0 counts as
    // unwritten.
    std::uint32_t differ = 0;
    for (std::size_t i = 0; i + 4 <= size; i += 4) {
        std::uint32_t word;
        std::memcpy(&word, bytes + i, 4);
        differ |= word ^ Board::kUnwritten;
    }
    return differ == 0;
}

} // namespace

// Deepest use of the stack in bytes, found from the RAM contents and the lowest stack pointer
// seen. The walk goes down in words from watch_end_, so that bound must be word-aligned like
// watch_begin_.
std::uint32_t Board::stack_peak_bytes()
{
    if (watch_end_ == 0) {
        return 0;
    }
    // Read in place: the watchmen look after every run.
    const std::uint8_t* bytes = ram(watch_begin_, watch_end_ - watch_begin_);
    if (bytes == nullptr) {
        return 0;
    }
    // From the top down: the stack is everything written before a long untouched stretch (a
    // frame that leaves more than this unwritten below written words would be misjudged).
    constexpr std::uint32_t kGap = 512;
    std::uint32_t lowest = watch_end_;
    for (std::uint32_t at = watch_end_; at > watch_begin_; at -= 4) {
        std::uint32_t word;
        std::memcpy(&word, bytes + (at - 4 - watch_begin_), 4);
        if (word != kUnwritten) {
            lowest = at - 4;
            continue;
        }
        // Near the bottom less than kGap remains, so the stretch is cut to what is left and the
        // scan stays inside the watched RAM. An untouched word with written ones close below it is
        // a hole in a frame, and the walk goes on.
        const std::uint32_t stretch = std::min(kGap, at - watch_begin_);
        if (unwritten(bytes + (at - stretch - watch_begin_), stretch)) {
            break;
        }
    }
    // The stack pointer can lie deeper than the lowest written word, when a frame was reserved but
    // not filled. With a top of 0x10001000, a lowest word at 0x10000F00 and a pointer of
    // 0x10000EE0 the peak is 288 bytes, not 256. The pointer is held at watch_begin_, so the peak
    // cannot exceed the watched RAM.
    return watch_end_ - std::min(lowest, executor_.lowest_sp() < watch_end_
                                             ? std::max(executor_.lowest_sp(), watch_begin_)
                                             : lowest);
}

// Addresses of changed words between the end of bss and the deepest stack use. A stray word less
// than 512 bytes below the stack is taken for stack by stack_peak_bytes() and does not show up
// here.
std::vector<std::uint32_t> Board::stray_writes()
{
    std::vector<std::uint32_t> stray;
    if (watch_end_ == 0) {
        return stray;
    }
    const std::uint32_t stack_low = watch_end_ - stack_peak_bytes();
    const std::uint8_t* bytes = ram(watch_begin_, stack_low - watch_begin_);
    // The usual case ends here after one fast pass; the word-by-word search below is for when
    // something was found.
    if (bytes == nullptr || unwritten(bytes, stack_low - watch_begin_)) {
        return stray;
    }
    for (std::uint32_t at = watch_begin_; at < stack_low; at += 4) {
        std::uint32_t word;
        std::memcpy(&word, bytes + (at - watch_begin_), 4);
        if (word != kUnwritten) {
            stray.push_back(at);
        }
    }
    return stray;
}

void Board::check_watchmen()
{
    // A board already halted is left alone, so the first reason for the halt is not replaced by a
    // later finding.
    if (!options_.strict || halted()) {
        return;
    }
    const auto stray = stray_writes();
    if (!stray.empty()) {
        const std::string report =
            "write outside data, bss and stack: " + std::to_string(stray.size()) +
            " word(s) from " + hex(stray.front()) + " changed (found by " +
            std::to_string(ns_now() / 1000) + " us)";
        on_core([&](auto& c) { c.halt(report); });
    }
}

} // namespace sim

namespace sim {

void Board::program_flash(std::uint32_t address, std::span<const std::uint8_t> bytes)
{
    executor_.program_flash(address, bytes);
    const auto end = static_cast<std::uint32_t>(address + bytes.size());
    // Raises the mark and does not lower it: programming a low address leaves the end of a longer
    // image in place.
    flash_used_ = std::max(flash_used_, end);
}

// Every model starts again in its place (so references to them stay good) from its reset state,
// after what the old ones had waiting is dropped. SRAM and USB RAM keep their contents, as on
// the part; the USB device leaves the bus until the firmware connects it again.
void Board::reset()
{
    // Must come first: waiting events and alarms refer to the models about to be destroyed, and
    // one firing later would run on an object that is gone.
    models_.drop_all();
    // Both are taken from the old USB model while it still exists; the rebuilt one knows neither.
    const bool was_attached = usb_->attached();
    const auto listener = usb_->attach_listener();
    const auto renew = [](auto& model, auto&&... args) {
        std::destroy_at(&model);
        std::construct_at(&model, std::forward<decltype(args)>(args)...);
    };
    renew(nvic_, models_, memory_map::kSystemControlSpace,
          [this] { on_core([](auto& c) { c.interrupts_changed(); }); });
    renew(sysctl_, models_, memory_map::kSystemControl, [this] { clock_changed(); });
    renew(iocon_, memory_map::kPinConfig);
    renew(gpio_, models_, memory_map::kGpio, kLedPort, kLedPin);
    renew(timer0_, models_, memory_map::kTimer0);
    renew(timer1_, models_, memory_map::kTimer1);
    renew(
        uart_, models_, memory_map::kUart, uart_line_,
        [this] { return iocon_.function(0, 18) == 1; }, [this] { return sysctl_.uart_hz(); });
    renew(pint_, models_, memory_map::kPinInterrupts);
    renew(gint0_, models_, memory_map::kGroup0);
    renew(gint1_, models_, memory_map::kGroup1);
    renew(*usb_, models_, memory_map::kUsb, memory_map::kUsbRam);
    // The rebuilt interrupt controller has lost its link to the executor, which the constructor
    // had also made by hand.
    nvic_.attach(executor_);
    // The rebuilt system control is back at its reset rate without having called clock_changed(),
    // so the history is brought up to date here.
    clock_changed();
    if (listener) {
        usb_->on_attach_change(listener);
        // The rebuilt device is off the bus, so a listener that last saw it attached is told of
        // the change.
        if (was_attached) {
            listener(false);
        }
    }
    executor_.reset();
}

// Wraps an event so that it takes itself off the books when it runs. It goes by a sequence number
// because the scheduler's id is not known until the wrapped event has been handed over.
std::function<void()> Board::ModelMachine::tracked(std::uint64_t sequence,
                                                   std::function<void()> event)
{
    return [this, sequence, event = std::move(event)] {
        const auto it = live_.find(sequence);
        if (it != live_.end()) {
            sequence_of_.erase(it->second);
            live_.erase(it);
        }
        event();
    };
}

void Board::ModelMachine::track(std::uint64_t sequence, EventId id)
{
    // A load puts events back under ids that events of the state it replaced may have had.
    if (const auto old = sequence_of_.find(id); old != sequence_of_.end()) {
        // Keeps the two maps exact inverses; otherwise the old sequence would still point at an id
        // that now belongs to another event.
        live_.erase(old->second);
    }
    live_[sequence] = id;
    sequence_of_[id] = sequence;
}

void Board::ModelMachine::track(Alarm& alarm)
{
    // An alarm is armed many times but listed once; the list tells drop_all() which alarms to
    // disarm.
    if (std::find(alarms_.begin(), alarms_.end(), &alarm) == alarms_.end()) {
        alarms_.push_back(&alarm);
    }
}

Machine::EventId Board::ModelMachine::schedule(Cycles at, std::function<void()> event)
{
    const std::uint64_t sequence = ++sequence_;
    const EventId id = board_.schedule(at, tracked(sequence, std::move(event)));
    track(sequence, id);
    return id;
}

void Board::ModelMachine::restore_event(Cycles at, EventId id, std::function<void()> event)
{
    const std::uint64_t sequence = ++sequence_;
    board_.restore_event(at, id, tracked(sequence, std::move(event)));
    track(sequence, id);
}

void Board::ModelMachine::cancel(EventId id)
{
    if (const auto it = sequence_of_.find(id); it != sequence_of_.end()) {
        live_.erase(it->second);
        sequence_of_.erase(it);
    }
    // Passed on even when the id is not on the books, so the scheduler decides about ids that are
    // unknown here.
    board_.cancel(id);
}

void Board::ModelMachine::arm(Alarm& alarm, Cycles at)
{
    track(alarm);
    board_.arm(alarm, at);
}

void Board::ModelMachine::restore_alarm(Alarm& alarm, Cycles at, EventId id)
{
    track(alarm);
    board_.restore_alarm(alarm, at, id);
}

// Cancels through the board and not through this class's cancel(), which would erase from live_
// while the loop walks it. The alarm list is emptied too; rebuilt models enter their alarms again
// when they arm them.
void Board::ModelMachine::drop_all()
{
    for (const auto& [sequence, id] : live_) {
        board_.cancel(id);
    }
    live_.clear();
    sequence_of_.clear();
    for (Alarm* alarm : alarms_) {
        board_.disarm(*alarm);
    }
    alarms_.clear();
}

} // namespace sim

namespace sim {

// Sum of the first eight words of flash, modulo 2^32, so 0xFFFFFFFF and 1 add up to 0. It reads
// what the executor holds now, which includes what program_flash() has written.
std::uint32_t Board::vector_checksum() const
{
    std::uint32_t sum = 0;
    for (std::uint32_t slot = 0; slot < 8; ++slot) {
        std::uint32_t word = 0;
        executor_.read_memory(kFlash + 4 * slot, &word, 4);
        sum += word;
    }
    return sum;
}

} // namespace sim
