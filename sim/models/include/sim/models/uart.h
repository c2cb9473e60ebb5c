// The 16550-style UART: divisor latch behind DLAB, line control, interrupt
// enable and identification, FIFO control with resets, line status with data-ready, overrun,
// parity, framing and break, a 16-byte receive FIFO, and a receiver that samples the wire at
// the programmed rate and frame format.
#pragma once

#include "sim/core/peripheral.h"
#include "sim/models/uart_line.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

namespace sim {

class Archive;

class Uart final : public Peripheral {
public:
    static constexpr unsigned kFifoDepth = 16;

    enum Register : std::uint32_t {
        RBR = 0x00,
        IER = 0x04,
        IIR = 0x08,
        LCR = 0x0C,
        MCR = 0x10,
        LSR = 0x14,
        MSR = 0x18,
        SCR = 0x1C,
        ACR = 0x20,
        FDR = 0x28,
        TER = 0x30,
    };
    // LSR bits.
    static constexpr std::uint32_t RDR = 1u << 0;
    static constexpr std::uint32_t OE = 1u << 1;
    static constexpr std::uint32_t PE = 1u << 2;
    static constexpr std::uint32_t FE = 1u << 3;
    static constexpr std::uint32_t BI = 1u << 4;
    static constexpr std::uint32_t THRE = 1u << 5;
    static constexpr std::uint32_t TEMT = 1u << 6;
    static constexpr std::uint32_t RXFE = 1u << 7;

    // The receive side sees the wire only while `rx_pin_routed` says the pin is the UART's;
    // `clock_hz` gives the UART clock.
    Uart(Machine& machine, const Block& block, UartLine& line, std::function<bool()> rx_pin_routed,
         std::function<std::uint32_t()> clock_hz);

    std::uint32_t size() const override { return 0x58; }
    std::uint32_t read(std::uint32_t offset, unsigned width) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned width) override;

    // New characters were put on the wire.
    void line_changed();

    std::uint32_t divisor() const { return dlm_ << 8 | dll_; }
    std::uint32_t line_control() const { return lcr_; }
    std::uint32_t fractional_divider() const { return fdr_; }
    // The frame format and rate the receiver is set to (rate 0 when it cannot receive).
    UartFormat format() const;
    double baud() const;
    const std::vector<std::uint8_t>& transmitted() const { return transmitted_; }
    // Characters the receiver took with an error, by kind (a break counts as a break only).
    struct Errors {
        std::uint64_t framing = 0, parity = 0, breaks = 0, overruns = 0;
    };
    const Errors& errors() const { return errors_; }
    // Registers, FIFOs, the receiver's search and the wire.
    void describe(Archive& a) override;
    std::uint64_t received_count() const { return received_; }

private:
    struct Entry {
        std::uint8_t value;
        std::uint8_t errors; // PE, FE, BI bits
    };

    std::uint64_t bit_ps() const;
    unsigned trigger() const;
    void arm_receiver();
    void rearm();
    void sample_character(std::uint64_t start_ns, std::uint64_t bit_ps, UartFormat format);
    void push(Entry e);
    std::uint32_t identify() const;
    void update_irq();
    void transmit_next();
    void on_rx_sample();
    void on_timeout();
    void on_transmitted();

    Machine& machine_;
    UartLine& line_;
    std::function<bool()> rx_pin_routed_;
    std::function<std::uint32_t()> clock_hz_;

    std::uint32_t dll_ = 1;
    std::uint32_t dlm_ = 0;
    std::uint32_t ier_ = 0;
    std::uint32_t lcr_ = 0;
    std::uint32_t mcr_ = 0;
    std::uint32_t scr_ = 0;
    std::uint32_t fcr_ = 0;
    std::uint32_t fdr_ = 0x10;
    std::uint32_t ter_ = 0x80;
    std::deque<Entry> fifo_;
    std::uint32_t latched_ = 0; // OE, PE, FE, BI until LSR is read
    bool timeout_ = false;
    bool thre_pending_ = false;
    std::optional<Machine::EventId> rx_event_;
    std::optional<Machine::EventId> timeout_event_;
    std::uint64_t search_from_ns_ = 0;
    bool wait_for_idle_ = false; // after a break or framing error: line must go high first
    std::uint64_t received_ = 0;
    Errors errors_;

    std::deque<std::uint8_t> tx_fifo_;
    std::optional<Machine::EventId> tx_event_;
    std::vector<std::uint8_t> transmitted_;
    std::uint8_t tx_shifting_ = 0; // the byte in the shift register
    // The character the pending sample is for: its start edge, bit time and format.
    std::uint64_t rx_edge_ns_ = 0;
    std::uint64_t rx_bit_ps_ = 0;
    UartFormat rx_format_{};
};

} // namespace sim
