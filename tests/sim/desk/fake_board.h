// A DeskBoard that records what the desk parts ask of the board and its host.
#pragma once

#include "sim/desk/desk_board.h"
#include "sim/desk/error.h"

#include <optional>
#include <string>
#include <vector>

namespace {

// Stands in for a board with no simulation behind it: a test sets the public fields, hands the
// object to the code under test, then reads back what that code sent. Bytes flow in through
// incoming and out into out and uart, while line settings become text in requests. Time stays
// where the test puts it, since advance does nothing.
class FakeBoard final : public sim::desk::DeskBoard {
public:
    double seconds() const override { return now; }
    void advance(double) override {}
    bool led() const override { return false; }
    // Only the third field follows the test's configured flag; the others are fixed.
    sim::desk::UsbState usb() const override { return {true, true, configured, false}; }
    sim::desk::BoardCounters counters() const override { return {}; }
    std::vector<std::string> take_reports() override { return {}; }
    void set_port_reading(bool on) override { reading = on; }
    void take_port_input(std::vector<std::uint8_t>& bytes) override
    {
        if (reading) bytes.insert(bytes.end(), incoming.begin(), incoming.end());
        // Cleared even when reading is off, so bytes offered then are lost, not held for a later
        // call.
        incoming.clear();
    }
    void send_port_output(std::span<const std::uint8_t> bytes) override
    {
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    std::size_t port_output_queued() const override { return out_queued; }
    void set_line_coding(const sim::desk::LineCoding& c) override
    {
        requests.push_back("coding " + std::to_string(c.rate) + " " + std::to_string(c.stop_bits));
    }
    void set_control_line_state(std::uint16_t bits) override
    {
        requests.push_back("lines " + std::to_string(bits));
    }
    void uart_write(std::span<const std::uint8_t> bytes, std::optional<std::uint32_t> rate) override
    {
        uart.insert(uart.end(), bytes.begin(), bytes.end());
        // Keeps the latest call's rate only; a call without one resets it to empty.
        uart_rate = rate;
        pending += bytes.size();
    }
    std::size_t uart_pending() const override { return pending; }
    std::vector<std::uint8_t> save_snapshot() override
    {
        throw sim::desk::Error("no snapshots here");
    }
    void load_snapshot(std::span<const std::uint8_t>) override
    {
        throw sim::desk::Error("no snapshots here");
    }

    double now = 0;
    bool configured = false;
    bool reading = false;
    std::vector<std::uint8_t> incoming, out;
    std::vector<std::string> requests;
    std::vector<std::uint8_t> uart;
    std::optional<std::uint32_t> uart_rate;
    std::size_t pending = 0;    // bytes "on the wire"; tests drain it
    std::size_t out_queued = 0; // bytes for bulk OUT the "device" has not taken
};

} // namespace
