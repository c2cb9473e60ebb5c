// The virtual Korvana board: the image on a Cortex-M0 with flash, SRAM and USB RAM, the
// microcontroller's peripherals, the status LED and the UART's receive wire, and the
// watchmen. This is the API tests and programs drive the board through.
#pragma once

#include "sim/board/memory_map.h"
#include "sim/core/elf_image.h"
#include "sim/core/engine.h"
#include "sim/core/executor.h"
#include "sim/models/nvic.h"
#include "sim/core/peripheral.h"
#include "sim/models/counter_timer.h"
#include "sim/models/gpio.h"
#include "sim/models/pin_config.h"
#include "sim/models/pin_interrupts.h"
#include "sim/core/scheduler.h"
#include "sim/models/system_control.h"
#include "sim/models/uart.h"
#include "sim/models/uart_line.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sim {

class UsbDevice;

struct BoardOptions {
    // Test mode: a misuse of the hardware (unknown register, register access with the block's
    // clock off, a write outside data, bss and stack) halts the board with a report.
    bool strict = true;
};

class Board final : public Machine {
    // `f` on the engine that runs the image: the core (called directly), or the one made in
    // its place.
    template <class F>
    decltype(auto) on_core(F&& f)
    {
        if (engine_) return f(*engine_);
        return f(executor_);
    }
    template <class F>
    decltype(auto) on_core(F&& f) const
    {
        if (engine_) return f(std::as_const(*engine_));
        return f(executor_);
    }

public:
    static constexpr std::uint32_t kFlash = memory_map::kFlash.base;
    static constexpr std::uint32_t kFlashSize = memory_map::kFlash.size;
    static constexpr std::uint32_t kSram = memory_map::kSram.base;
    static constexpr std::uint32_t kSramSize = memory_map::kSram.size;
    static constexpr std::uint32_t kUsbRam = memory_map::kUsbRam.base;
    static constexpr std::uint32_t kUsbRamSize = memory_map::kUsbRam.size;
    static constexpr std::uint32_t kUnwritten = 0xA5A5A5A5; // what SRAM holds at power-up here
    static constexpr unsigned kLedPort = 0, kLedPin = 7;

    // Loads the image and resets the core. Throws std::runtime_error on a missing or bad file.
    // With `engine`, the engine it makes runs the image in the core's place on the same models
    // and memory (the bench's comparison): then only running, time and halts follow it, and
    // what else the board tells of its core (instructions, census, calls, debugging,
    // snapshots) is not for that board.
    explicit Board(const std::string& elf_path, BoardOptions options = {},
                   const EngineFactory& engine = {});
    Board(const ElfImage& image, BoardOptions options, const EngineFactory& engine = {});
    ~Board() override;
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // --- running. Each returns why it stopped; Stop::Halted leaves the board stopped.
    Stop run_until(Cycles at);
    Stop run_cycles(Cycles n) { return run_until(now() + n); }
    // Runs for `ns` of simulated time, following any change of the core clock on the way, and
    // no further than the cycle `until` (a replay ends a run there as a debugger once did:
    // the same steps as the run it replays, since an idle loop waits to the end of each).
    Stop run_for_ns(std::uint64_t ns, Cycles until = Scheduler::kNever);
    Stop run_for_ms(double ms) { return run_for_ns(static_cast<std::uint64_t>(ms * 1e6)); }
    // Runs until `condition` holds (checked every `check_ns` of simulated time) or `max_ns` pass.
    Stop run_until(const std::function<bool()>& condition, std::uint64_t max_ns,
                   std::uint64_t check_ns = 1'000'000);
    // Runs until the core reaches the start of `function` (Stop::Condition) or `max_ns` pass.
    Stop run_to(std::string_view function, std::uint64_t max_ns = 1'000'000'000);
    bool halted() const
    {
        return on_core([](const auto& c) { return c.halted(); });
    }
    // True while the core runs an exception handler (calls need thread mode).
    bool in_handler() const { return executor_.active_exception() != 0; }
    const std::string& halt_report() const
    {
        return on_core([](const auto& c) -> const std::string& { return c.halt_report(); });
    }
    // Every misuse reported so far (in test mode the first one also halts the board).
    const std::vector<std::string>& faults() const { return faults_; }

    // --- time
    std::uint64_t ns_now() const { return ns_at(now()); }
    double seconds() const { return static_cast<double>(ns_now()) / 1e9; }
    std::uint64_t instructions() const { return executor_.instructions(); }
    Census census() const { return executor_.census(); }
    std::vector<std::uint64_t> block_runs() const { return executor_.block_runs(); }

    // --- memory and symbols (throw std::out_of_range for an unknown symbol or address)
    std::uint32_t address_of(std::string_view symbol) const;
    std::vector<std::uint8_t> read_bytes(std::uint32_t address, std::size_t size);
    std::uint32_t read32(std::uint32_t address);
    std::uint16_t read16(std::uint32_t address);
    std::uint8_t read8(std::uint32_t address);
    void write32(std::uint32_t address, std::uint32_t value);
    std::uint32_t read_symbol32(std::string_view symbol) { return read32(address_of(symbol)); }

    // Calls a function of the image from thread mode with interrupts held off and returns its
    // r0 with the cycles and instructions it took; nullopt (board halted) if it did not return.
    std::optional<Executor::CallResult> call(std::string_view function,
                                             const std::vector<std::uint32_t>& args = {},
                                             Cycles limit = 50'000'000);

    // The sum of the first eight vector slots, as boot ROMs check it (0: the image would start).
    std::uint32_t vector_checksum() const;

    // --- debugging
    Executor& executor() { return executor_; }
    const Executor& executor() const { return executor_; }
    // A debugger's load: writes flash (the core decodes it again). Throws std::out_of_range
    // past the end of flash.
    void program_flash(std::uint32_t address, std::span<const std::uint8_t> bytes);
    // The whole board's reset, as SYSRESETREQ makes it: core, memories back to their power-up
    // pattern, every peripheral back to its reset state (the USB device leaves the bus and comes
    // back once the firmware connects it again).
    void reset();
    // Runs one instruction (or enters the exception due instead); Stop::Break when done.
    Stop step();
    // The same, unless the board reaches `until` before (asleep until an interrupt, say):
    // then Stop::Reached there, the step not taken.
    Stop step(Cycles until);
    // A debugger's access through the bus the core sees: flash, SRAM, USB RAM and the register
    // blocks (a register read has its side effects, as on hardware). Misuses are not reported;
    // the access ends at the first byte nothing answers, and flash is read-only. Returns the
    // bytes done.
    std::size_t debug_read(std::uint32_t address, std::uint8_t* data, std::size_t size);
    std::size_t debug_write(std::uint32_t address, const std::uint8_t* data, std::size_t size);

    // --- the board's pins and lines
    const std::vector<PinChange>& led_trace() const { return gpio_.watched_changes(); }
    bool led() const { return gpio_.level(kLedPort, kLedPin); }
    void uart_send(std::span<const UartChar> chars, const UartFormat& format);
    void uart_send(std::string_view bytes, const UartFormat& format);
    void uart_break(std::uint64_t ns);

    SystemControl& system_control() { return sysctl_; }
    PinConfig& pin_config() { return iocon_; }
    Gpio& gpio() { return gpio_; }
    CounterTimer& timer(unsigned n) { return n == 0 ? timer0_ : timer1_; }
    Uart& uart() { return uart_; }
    PinInterrupts& pin_interrupts() { return pint_; }
    GroupInterrupt& group_interrupt(unsigned n) { return n == 0 ? gint0_ : gint1_; }
    InterruptController& nvic() { return nvic_; }
    UsbDevice& usb() { return *usb_; }
    const ElfImage& image() const { return image_; }

    // --- watchmen
    // Deepest use of the main stack so far, in bytes below its top.
    std::uint32_t stack_peak_bytes();
    // Words between the end of bss and the stack that were written apart from the stack.
    std::vector<std::uint32_t> stray_writes();
    std::uint64_t interrupt_count(int irq) const
    {
        return executor_.exception_count(static_cast<unsigned>(16 + irq));
    }
    // Bytes of flash the image fills, and of SRAM its data and bss take.
    std::uint32_t flash_bytes() const { return flash_used_; }
    std::uint32_t ram_bytes() const { return ram_used_; }

    // --- snapshots. The board's state in one description (core, scheduler, every model, SRAM
    // and USB RAM, clock history and counters); between runs only. Whoever adds parts that
    // keep events of their own describes them after the board and calls check_events() last.
    void describe(Archive& a);
    void check_events(Archive& a) const { scheduler_.check_restored(a); }
    // Identifies the image: a snapshot fits only the flash contents it was taken with.
    std::uint64_t flash_hash() const { return flash_hash_; }

    // --- Machine
    Cycles now() const override
    {
        return on_core([](const auto& c) { return c.now(); });
    }
    std::uint32_t core_hz() const override { return sysctl_.core_hz(); }
    std::uint64_t ns_at(Cycles at) const override;
    Cycles cycle_at_ns(std::uint64_t ns) const override;
    std::uint32_t usb_clock_hz() const override { return sysctl_.usb_hz(); }
    EventId schedule(Cycles at, std::function<void()> event) override;
    void cancel(EventId id) override { scheduler_.cancel(id); }
    void arm(Alarm& alarm, Cycles at) override;
    void disarm(Alarm& alarm) override;
    void set_irq(int irq, bool asserted) override { nvic_.set_line(irq, asserted); }
    void read_memory(std::uint32_t address, void* data, std::size_t size) override;
    void write_memory(std::uint32_t address, const void* data, std::size_t size) override;
    bool ahb_clock_enabled(unsigned bit) const override { return sysctl_.clock_enabled(bit); }
    void report_fault(std::string message) override;
    std::optional<Cycles> due(EventId id) const override { return scheduler_.due(id); }
    void restore_event(Cycles at, EventId id, std::function<void()> event) override;
    void restore_alarm(Alarm& alarm, Cycles at, EventId id) override;

private:
    // The machine the peripheral models see: the board's, with the events and alarms they set
    // kept track of, so that a reset can drop them before the models start again.
    class ModelMachine final : public Machine {
    public:
        explicit ModelMachine(Board& board) : board_(board) {}
        Cycles now() const override { return board_.now(); }
        std::uint32_t core_hz() const override { return board_.core_hz(); }
        std::uint64_t ns_at(Cycles at) const override { return board_.ns_at(at); }
        Cycles cycle_at_ns(std::uint64_t ns) const override { return board_.cycle_at_ns(ns); }
        std::uint32_t usb_clock_hz() const override { return board_.usb_clock_hz(); }
        EventId schedule(Cycles at, std::function<void()> event) override;
        void cancel(EventId id) override;
        void arm(Alarm& alarm, Cycles at) override;
        void disarm(Alarm& alarm) override { board_.disarm(alarm); }
        void set_irq(int irq, bool asserted) override { board_.set_irq(irq, asserted); }
        void read_memory(std::uint32_t address, void* data, std::size_t size) override
        {
            board_.read_memory(address, data, size);
        }
        void write_memory(std::uint32_t address, const void* data, std::size_t size) override
        {
            board_.write_memory(address, data, size);
        }
        bool ahb_clock_enabled(unsigned bit) const override
        {
            return board_.ahb_clock_enabled(bit);
        }
        void report_fault(std::string message) override { board_.report_fault(std::move(message)); }
        // Snapshots: the models' events and alarms come back through here, kept track of as
        // when they were first set.
        std::optional<Cycles> due(EventId id) const override { return board_.due(id); }
        void restore_event(Cycles at, EventId id, std::function<void()> event) override;
        void restore_alarm(Alarm& alarm, Cycles at, EventId id) override;
        // Cancels every event and alarm the models have waiting.
        void drop_all();

    private:
        Board& board_;
        std::uint64_t sequence_ = 0;
        std::unordered_map<std::uint64_t, EventId> live_; // by sequence, until they run
        std::unordered_map<EventId, std::uint64_t> sequence_of_;
        std::vector<Alarm*> alarms_;
        // The event as the board runs it: forgotten here first, then fired.
        std::function<void()> tracked(std::uint64_t sequence, std::function<void()> event);
        void track(std::uint64_t sequence, EventId id);
        void track(Alarm& alarm);
    };

    // Routes one memory-mapped window to a peripheral, checking its clock and its extent.
    class Route final {
    public:
        Route(Board& board, Peripheral& peripheral)
            : board_(board), p_(peripheral), size_(peripheral.size()),
              clock_bit_(peripheral.block().clock_bit)
        {
        }
        std::uint32_t read(std::uint32_t offset, unsigned width);
        void write(std::uint32_t offset, std::uint32_t value, unsigned width);
        Peripheral& peripheral() const { return p_; }
        // The clock and extent checks without a report.
        bool allows(std::uint32_t offset, unsigned width) const;

    private:
        bool check(std::uint32_t offset, unsigned width, bool write);
        Board& board_;
        Peripheral& p_;
        std::uint32_t size_; // both fixed for the block: looked up once, not on every access
        int clock_bit_;
    };
    // The register blocks as the core reaches them: each block's decoded space is a run of
    // 16 KB slots of the peripheral bus (from 0x40000000), GPIO or the System Control Space.
    // Where no block is, an access is a bus error.
    class RegisterBus final : public Bus {
    public:
        static constexpr std::uint32_t kBase = 0x40000000, kSlot = 0x4000, kSlots = 33;
        void attach(Peripheral& peripheral, Route& route);
        bool read(std::uint32_t address, unsigned width, std::uint32_t& value) override;
        bool write(std::uint32_t address, std::uint32_t value, unsigned width) override;
        // Every address range it decodes.
        std::vector<Engine::Range> ranges() const;
        // The block whose decoded space holds `address`, with its base, or null.
        Route* route(std::uint32_t address, std::uint32_t& base) const;

    private:
        std::array<Route*, kSlots> slots_{};
        struct Other {
            std::uint32_t base, size;
            Route* route;
        };
        std::vector<Other> others_; // GPIO and the System Control Space
    };
    struct ClockSegment {
        Cycles from;
        std::uint64_t ns_from;
        std::uint32_t hz;
    };

    void map(Peripheral& peripheral);
    void fill_ram();
    void load_image();
    std::uint32_t lasting_slot(Alarm& alarm);
    void clock_changed();
    void check_watchmen();
    std::uint8_t* ram(std::uint32_t address, std::size_t size);
    std::size_t debug_access(std::uint32_t address, std::uint8_t* data, std::size_t size,
                             bool write);

    ElfImage image_;
    BoardOptions options_;
    // Null: the core runs the image. Before the models, whose callbacks may ask for it.
    std::unique_ptr<Engine> engine_;
    Scheduler scheduler_;
    ModelMachine models_{*this};
    InterruptController nvic_;
    Executor executor_;
    SystemControl sysctl_;
    PinConfig iocon_;
    Gpio gpio_;
    CounterTimer timer0_;
    CounterTimer timer1_;
    UartLine uart_line_;
    Uart uart_;
    PinInterrupts pint_;
    GroupInterrupt gint0_;
    GroupInterrupt gint1_;
    std::unique_ptr<UsbDevice> usb_;
    // SRAM and USB RAM live in the board's own memory, shared with the emulator.
    alignas(4096) std::array<std::uint8_t, kSramSize> sram_{};
    alignas(4096) std::array<std::uint8_t, kUsbRamSize> usb_ram_{};
    std::vector<std::unique_ptr<Route>> routes_;
    RegisterBus bus_;
    std::vector<ClockSegment> clock_;
    std::vector<std::string> faults_;
    bool debugger_access_ = false;  // a debugger's register access is being made
    bool debugger_refused_ = false; // and the block said no register answers it
    std::uint32_t watch_begin_ = 0; // the gap between bss and the stack top
    std::uint32_t watch_end_ = 0;
    std::uint32_t flash_used_ = 0;
    std::uint32_t ram_used_ = 0;
    std::uint64_t flash_hash_ = 0;
};

} // namespace sim
