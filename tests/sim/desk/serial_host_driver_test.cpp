#include "fake_board.h"
#include "sim/desk/serial_host_driver.h"

#include "wait_until.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

int open_port(const std::string& path, speed_t speed, bool raw, int flags = 0)
{
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | flags);
    termios t{};
    ::tcgetattr(fd, &t);
    if (raw) ::cfmakeraw(&t);
    ::cfsetspeed(&t, speed);
    ::tcsetattr(fd, TCSANOW, &t);
    return fd;
}

using Requests = std::vector<std::string>;

TEST(SerialHostDriver, ActsLikeAHostSerialDriverAcrossOpenChangeAndClose)
{
    desk::PtyPort port(desk::PtyPort::Mode::Terminal);
    FakeBoard board;
    desk::SerialHostDriver driver(port, board);

    int early = open_port(port.slave_path(), B19200, false); // before the device is configured
    driver.poll();
    EXPECT_TRUE(board.requests.empty());
    ::close(early);

    board.configured = true;
    // Binding sets the default coding; the rate a program set before follows at once, and
    // nothing is read while the port is closed.
    driver.poll();
    EXPECT_EQ(board.requests, (Requests{"coding 9600 0", "coding 19200 0"}));
    EXPECT_FALSE(board.reading);

    int fd = open_port(port.slave_path(), B19200, true);
    driver.poll();
    EXPECT_EQ(board.requests, (Requests{"coding 9600 0", "coding 19200 0", "lines 3"}));
    EXPECT_TRUE(board.reading);
    EXPECT_TRUE(driver.port_open());

    board.incoming = {0xFF, 0xFF, 0x01};
    driver.poll();
    std::uint8_t got[8];
    EXPECT_EQ(::read(fd, got, sizeof got), 3);
    EXPECT_EQ(driver.bytes_to_program(), 3u);
    ASSERT_EQ(::write(fd, "xy", 2), 2);
    EXPECT_TRUE(test_support::wait_until([&] {
        driver.poll();
        return board.out.size() >= 2;
    }));
    EXPECT_EQ(board.out, (std::vector<std::uint8_t>{'x', 'y'}));

    termios t{};
    ::tcgetattr(fd, &t);
    t.c_cflag |= CSTOPB;
    ::tcsetattr(fd, TCSANOW, &t);
    driver.poll();
    driver.poll(); // no change, no request
    EXPECT_EQ(board.requests.back(), "coding 19200 2");
    std::size_t before_hangup = board.requests.size();
    ::cfsetspeed(&t, B0);
    ::tcsetattr(fd, TCSANOW, &t);
    driver.poll();
    EXPECT_EQ(
        Requests(board.requests.begin() + std::ptrdiff_t(before_hangup), board.requests.end()),
        (Requests{"lines 0"}));

    ::close(fd);
    driver.poll();
    EXPECT_EQ(board.requests.back(), "lines 0");
    EXPECT_FALSE(board.reading);
    EXPECT_FALSE(driver.port_open());

    // A program that only changes the rate and leaves (stty) still reaches the board.
    ::close(open_port(port.slave_path(), B115200, true));
    driver.poll();
    EXPECT_EQ(board.requests.back(), "coding 115200 2");
}

TEST(SerialHostDriver, StopsReadingWhileTheProgramDoesNotKeepUp)
{
    desk::PtyPort port(desk::PtyPort::Mode::Raw);
    FakeBoard board;
    board.configured = true;
    desk::SerialHostDriver driver(port, board);
    int fd = open_port(port.slave_path(), B115200, true, O_NONBLOCK);
    // The program reads nothing; the pty fills up and the host must stop taking bulk IN data
    // rather than lose it.
    driver.poll();
    ASSERT_TRUE(board.reading);
    std::size_t offered = 0;
    for (int i = 0; i < 2000 && board.reading; ++i) {
        board.incoming.assign(66, std::uint8_t(i));
        offered += 66;
        driver.poll();
    }
    EXPECT_FALSE(board.reading);
    EXPECT_GT(offered, 1000u);
    std::vector<std::uint8_t> all;
    std::uint8_t buffer[4096];
    for (int i = 0; i < 10000 && all.size() < offered; ++i) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) all.insert(all.end(), buffer, buffer + n);
        driver.poll();
    }
    EXPECT_EQ(all.size(), offered); // nothing lost on the way
    EXPECT_TRUE(board.reading);
    ::close(fd);
}

} // namespace
