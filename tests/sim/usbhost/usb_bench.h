// The board with a USB host on its cable, and the few synchronous steps the USB tests use.
#pragma once

#include "sim/board/board.h"
#include "sim/frames/frame_finder.h"
#include "sim/models/usb_device.h"
#include "sim/usbhost/usb_host.h"
#include "sim/usbhost/usb_protocol.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace korvana_test {

using Bytes = std::vector<std::uint8_t>;

// A spectrum frame found in the packets of the port's bulk IN endpoint.
struct ReceivedFrame {
    // Arrival time of the packet after the opening one, not of the frame's first byte.
    sim::Cycles at;
    // Where the frame starts in the host's port_bytes().
    std::size_t offset;
    Bytes bytes;
};

// Each test gets a fresh board and host. Board time moves only while the board is run, so the
// helpers that wait for something run it themselves.
class UsbBench : public ::testing::Test {
protected:
    explicit UsbBench(sim::UsbHost::Options options = {})
        : board_(KORVANA_ELF), host_(board_, board_.usb(), options)
    {
        // Only the variable's presence counts, not its value.
        if (std::getenv("KORVANA_USB_TRACE") !=
            nullptr) // every transaction, for looking into a failure
            host_.controller().on_transaction([this](const sim::usb::Transaction& t) {
                std::printf("%10.1f us %c %u/%02X %-12s %s %zu bytes\n",
                            double(board_.ns_at(t.at)) / 1000.0, t.token, t.address, t.endpoint,
                            std::string(sim::usb::name(t.handshake)).c_str(),
                            std::string(sim::usb::name(t.toggle)).c_str(), t.data.size());
            });
    }

    sim::Board& board() { return board_; }
    sim::UsbHost& host() { return host_; }
    sim::UsbDevice& device() { return board_.usb(); }
    sim::Machine& machine() { return board_; }

    sim::Cycles ms(double n) { return board_.cycles_in_ns(static_cast<std::uint64_t>(n * 1e6)); }
    // A halted board is recorded as a non-fatal failure with its report, so the test goes on to
    // its own checks.
    void run_ms(double n)
    {
        board_.run_for_ms(n);
        EXPECT_FALSE(board_.halted()) << board_.halt_report();
    }
    // Runs until `done` holds (looked at every 0.1 ms) or `limit_ms` of board time have gone.
    bool run_until(const std::function<bool()>& done, double limit_ms)
    {
        // A condition that already holds costs no board time.
        if (done()) return true;
        // Limit and polling step are in nanoseconds: 2 ms becomes 2,000,000, and the step is
        // 100,000. Any stop other than the condition, such as the time limit, returns false.
        const auto stop =
            board_.run_until(done, static_cast<std::uint64_t>(limit_ms * 1e6), 100'000);
        EXPECT_FALSE(board_.halted()) << board_.halt_report();
        return stop == sim::Stop::Condition;
    }

    template <typename T>
    T read_symbol(std::string_view symbol)
    {
        const auto at = board_.address_of(symbol);
        // The size of T picks the bus access, and sizes other than 1 and 2 read 32 bits, so T
        // should be at most 4 bytes. The cast converts the value: it does not reinterpret the bits
        // as a float would need.
        if constexpr (sizeof(T) == 1)
            return static_cast<T>(board_.read8(at));
        else if constexpr (sizeof(T) == 2)
            return static_cast<T>(board_.read16(at));
        else
            return static_cast<T>(board_.read32(at));
    }
    // Writes four bytes whatever the symbol's size, so a smaller variable would have its
    // neighbours overwritten.
    void write_symbol32(std::string_view symbol, std::uint32_t value)
    {
        board_.write32(board_.address_of(symbol), value);
    }

    // Bytes on the UART's receive wire at 115200 bit/s, 8N1.
    void uart_send(const Bytes& bytes)
    {
        // The length is passed explicitly, so zero bytes in the data are sent too.
        board_.uart_send(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
            sim::UartFormat{115200, 8, sim::Parity::None, 1});
    }

    void configure()
    {
        // Waiting for Failed as well ends a failed enumeration at once, and the second assertion
        // then prints the host's reason. A fatal assertion leaves only this helper, not the
        // calling test.
        ASSERT_TRUE(run_until(
            [&] {
                return host_.state() == sim::UsbHost::State::Configured ||
                       host_.state() == sim::UsbHost::State::Failed;
            },
            2000));
        ASSERT_EQ(host_.state(), sim::UsbHost::State::Configured) << host_.failure();
    }

    sim::usb::TransferResult control(const sim::usb::Request& setup, Bytes out = {})
    {
        // The callback fills `result` while run_until drives the board, which makes the call
        // synchronous. With no answer in 1000 ms the caller gets Cancelled and no data.
        std::optional<sim::usb::TransferResult> result;
        host_.control(setup, std::move(out),
                      [&](const sim::usb::TransferResult& r) { result = r; });
        run_until([&] { return result.has_value(); }, 1000);
        if (!result)
            return sim::usb::TransferResult{sim::usb::TransferStatus::Cancelled, {}, {}, 0, 0};
        return *result;
    }

    // Raw packets, 100 us apart as a host controller's slots are; NAKed tokens are repeated
    // every 100 us for up to `limit_ms`.
    sim::usb::Handshake raw_setup(const sim::usb::Request& setup, std::uint8_t address)
    {
        run_ms(0.1);
        return device().setup(address, 0, setup.bytes());
    }
    sim::usb::InAnswer raw_in(std::uint8_t address, std::uint8_t endpoint, double limit_ms = 20)
    {
        sim::usb::InAnswer a;
        // At the default limit this makes about 200 tries. If the endpoint keeps NAKing, the last
        // NAK is returned.
        for (double t = 0; t < limit_ms; t += 0.1) {
            run_ms(0.1);
            a = device().in(address, endpoint, true);
            if (a.handshake != sim::usb::Handshake::Nak) break;
        }
        return a;
    }
    sim::usb::Handshake raw_out(std::uint8_t address, std::uint8_t endpoint,
                                sim::usb::Toggle toggle, const Bytes& data, double limit_ms = 20)
    {
        // Starting from Nak lets the loop begin. A NAKed packet was not taken, so the same toggle
        // and data go out again until another handshake comes.
        sim::usb::Handshake h = sim::usb::Handshake::Nak;
        for (double t = 0; t < limit_ms && h == sim::usb::Handshake::Nak; t += 0.1) {
            run_ms(0.1);
            h = device().out(address, endpoint, toggle, data);
        }
        return h;
    }

    // Rescans everything received so far on each call, so the count covers the whole test and not
    // just the time since the last call.
    std::vector<ReceivedFrame> frames() const
    {
        std::vector<ReceivedFrame> found;
        const auto& packets = host_.port_packets();
        const auto& bytes = host_.port_bytes();
        // A frame is recognised from its opening packet and the length of the next one, so the
        // newest packet cannot count yet. Writing i + 1 also keeps an empty list from wrapping
        // below zero.
        for (std::size_t i = 0; i + 1 < packets.size(); ++i) {
            const auto& p = packets[i];
            // A frame is 66 bytes, more than one 64-byte bulk packet, so the copy runs on from the
            // opening packet into the following bytes.
            if (sim::frames::opens_frame(std::span(bytes).subspan(p.offset, p.length),
                                         packets[i + 1].length))
                found.push_back(
                    {packets[i + 1].at, p.offset,
                     Bytes(bytes.begin() + long(p.offset), bytes.begin() + long(p.offset) + 66)});
        }
        return found;
    }
    // `n` is a total since the start; to wait for new frames, add to the current frames().size().
    bool run_until_frames(std::size_t n, double limit_ms)
    {
        return run_until([&] { return frames().size() >= n; }, limit_ms);
    }

    void expect_no_problems()
    {
        for (const auto& p : host_.problems())
            ADD_FAILURE() << "host saw: " << p;
    }

    // Must stay declared before host_, which is built from references to the board and its USB
    // device and is destroyed first.
    sim::Board board_;
    sim::UsbHost host_;
};

} // namespace korvana_test
