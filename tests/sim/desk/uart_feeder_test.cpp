/*
 * Checks the two sources a UartFeeder has for the board's UART: a file, held back until poll is
 * told that a host listens, and a pty, whose bytes go on regardless. Each poll passes bytes to the
 * fake board, whose record of them the tests compare.
 */
#include "sim/desk/error.h"
#include "fake_board.h"
#include "sim/desk/uart_feeder.h"

#include "wait_until.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

TEST(UartFeeder, AFileWaitsForAListeningHostThenGoesOutOnceAtLineSpeed)
{
    char name[] = "/tmp/desk-uart-XXXXXX";
    std::filesystem::path dir = ::mkdtemp(name);
    std::string text(1000, 'a');
    for (std::size_t i = 0; i < text.size(); ++i)
        text[i] = char('a' + i % 26);
    std::ofstream(dir / "bytes") << text;

    FakeBoard board;
    desk::UartFeeder feeder(board, 115200);
    feeder.send_file(dir / "bytes");
    feeder.poll(false);
    EXPECT_TRUE(board.uart.empty()); // nobody listens yet: the bytes would be lost
    std::string sent;
    // The bound of 100 polls ends the loop if the feeder stalls.
    for (int i = 0; i < 100 && sent.size() < text.size(); ++i) {
        feeder.poll(true);
        EXPECT_LE(board.pending, desk::UartFeeder::kQueued); // the wire never holds more
        sent.assign(board.uart.begin(), board.uart.end());
        // Makes room for the next poll; without it the queue would stay at its limit.
        board.pending = 0; // the wire has sent them
    }
    EXPECT_EQ(sent, text);
    EXPECT_EQ(board.uart_rate, 115200u);
    feeder.poll(true);
    feeder.poll(true);
    EXPECT_EQ(board.uart.size(), text.size()); // once only
    EXPECT_THROW(feeder.send_file(dir / "absent"), desk::Error);
    std::filesystem::remove_all(dir);
}

TEST(UartFeeder, BytesAProgramWritesToThePtyFollowAtTheBoardsRate)
{
    desk::PtyPort port(desk::PtyPort::Mode::Raw);
    FakeBoard board;
    desk::UartFeeder feeder(board, std::nullopt);
    feeder.attach(port);
    int fd = ::open(port.slave_path().c_str(), O_RDWR | O_NOCTTY);
    // The length is explicit because the first byte is zero.
    ASSERT_EQ(::write(fd, "\x00\xFF\n\r", 4), 4);
    // A wire does not wait for the host.
    EXPECT_TRUE(test_support::wait_until([&] {
        feeder.poll(false);
        return board.uart.size() >= 4;
    }));
    EXPECT_EQ(board.uart, (std::vector<std::uint8_t>{0x00, 0xFF, '\n', '\r'}));
    // Built without a rate, the feeder must not set one on the board.
    EXPECT_FALSE(board.uart_rate);
    ::close(fd);
}

} // namespace
