/*
 * Drives a PtyPort from the side of an ordinary program: the tests open its slave path, change the
 * line settings or move bytes there, and then ask the port object what it saw. Terminal mode is
 * checked for its line settings and echo, Raw mode for passing bytes unchanged. The last tests
 * leave the pty alone and check how LinkGuard places, replaces and removes a symbolic link in a
 * temporary directory.
 */
#include "sim/desk/error.h"
#include "sim/desk/pty_port.h"

#include "wait_until.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Stands for the program on the slave side. The destructor closes the descriptor, so the end of a
// scope is what the port sees as the program leaving.
struct Reader {
    explicit Reader(const std::string& path) : fd(::open(path.c_str(), O_RDWR | O_NOCTTY)) {}
    ~Reader()
    {
        if (fd >= 0) ::close(fd);
    }
    int fd;
};

// What the port passes on, read until `count` bytes have come (or 10 s have passed).
std::string read_bytes(desk::PtyPort& port, std::size_t count)
{
    std::string got;
    test_support::wait_until([&] {
        std::uint8_t bytes[64];
        const std::size_t n = port.read_some(bytes);
        got.append(reinterpret_cast<const char*>(bytes), n);
        // The last read may bring more than was asked for, and all of it is returned, so comparing
        // the result also catches surplus bytes that came with it.
        return got.size() >= count;
    });
    return got;
}

// Starts from the settings in force, and cfmakeraw leaves CSTOPB alone, so a second stop bit set
// by an earlier call stays set when a later one passes 0.
void set_line(int fd, speed_t speed, tcflag_t extra_cflag)
{
    termios t{};
    ASSERT_EQ(::tcgetattr(fd, &t), 0);
    ::cfmakeraw(&t);
    t.c_cflag |= extra_cflag;
    ::cfsetspeed(&t, speed);
    ASSERT_EQ(::tcsetattr(fd, TCSANOW, &t), 0);
}

TEST(PtyPort, SeesWhetherAProgramHoldsTheSlaveOpen)
{
    desk::PtyPort port(desk::PtyPort::Mode::Terminal);
    EXPECT_FALSE(port.slave_open());
    {
        Reader a(port.slave_path());
        ASSERT_GE(a.fd, 0);
        EXPECT_TRUE(port.slave_open());
        // With two programs on the slave, the port must report closed only after both have gone.
        Reader b(port.slave_path());
        EXPECT_TRUE(port.slave_open());
    }
    EXPECT_FALSE(port.slave_open());
    Reader again(port.slave_path());
    EXPECT_TRUE(port.slave_open());
}

TEST(PtyPort, StartsAt9600AndReportsTheRateAndStopBitsTheReaderSets)
{
    desk::PtyPort port(desk::PtyPort::Mode::Terminal);
    desk::TerminalLine line;
    port.read_line(line);
    EXPECT_EQ(line.coding, (desk::LineCoding{9600, 0, 0, 8}));
    EXPECT_FALSE(line.hangup);

    Reader reader(port.slave_path());
    set_line(reader.fd, B115200, CSTOPB);
    port.read_line(line);
    // CSTOPB shows as the second field going from 0 to 2.
    EXPECT_EQ(line.coding, (desk::LineCoding{115200, 2, 0, 8}));

    // B0 asks for a hang-up; the rate stays what it was.
    set_line(reader.fd, B0, 0);
    port.read_line(line);
    EXPECT_TRUE(line.hangup);
    EXPECT_EQ(line.coding.rate, 115200u);
}

TEST(PtyPort, CarriesBytesBothWaysAndEchoesLikeAFreshSerialPort)
{
    desk::PtyPort port(desk::PtyPort::Mode::Terminal);
    Reader reader(port.slave_path());
    const std::uint8_t to_reader[] = {'h', 'i', '\n'};
    EXPECT_EQ(port.write_some(to_reader), 3u);
    char got[16] = {};
    // The newline matters: without it a canonical read would block, and its echo is what turns
    // three bytes into four.
    EXPECT_EQ(::read(reader.fd, got, sizeof got), 3); // canonical: a whole line
    // The terminal echoes what it received until the program turns echo off.
    EXPECT_EQ(read_bytes(port, 4), "hi\r\n");

    set_line(reader.fd, B115200, 0);
    ASSERT_EQ(::write(reader.fd, "\x01\xFF", 2), 2);
    EXPECT_EQ(read_bytes(port, 2), "\x01\xFF");
}

// No program sets raw mode here, so the port must have done it: newline translation would make
// five bytes of these four.
TEST(PtyPort, RawModePassesEveryByteUntouched)
{
    desk::PtyPort port(desk::PtyPort::Mode::Raw);
    Reader writer(port.slave_path());
    ASSERT_EQ(::write(writer.fd, "a\nb\r", 4), 4);
    EXPECT_EQ(read_bytes(port, 4), "a\nb\r");
}

class LinkDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name into this array, so it can't be a string literal.
        char name[] = "/tmp/desk-link-XXXXXX";
        dir = ::mkdtemp(name);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

TEST_F(LinkDir, PlacesReplacesAStaleLinkAndRemovesOnlyItsOwn)
{
    fs::create_symlink("/dev/pts/nonexistent", dir / "port");
    {
        desk::LinkGuard guard(dir / "port", "/dev/null");
        EXPECT_EQ(fs::read_symlink(dir / "port"), "/dev/null");
    }
    // symlink_status looks at the link itself; a plain exists would follow it to its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "port")));

    {
        desk::LinkGuard guard(dir / "port", "/dev/null");
        fs::remove(dir / "port");
        fs::create_symlink("/dev/zero", dir / "port"); // someone else's now
    }
    EXPECT_EQ(fs::read_symlink(dir / "port"), "/dev/zero");
}

TEST_F(LinkDir, UnusablePathsAreErrors)
{
    std::ofstream(dir / "file") << "keep me";
    EXPECT_THROW(desk::LinkGuard(dir / "file", "/dev/null"), desk::Error);
    EXPECT_TRUE(fs::is_regular_file(dir / "file"));
    fs::create_directory(dir / "folder");
    EXPECT_THROW(desk::LinkGuard(dir / "folder", "/dev/null"), desk::Error);
    EXPECT_THROW(desk::LinkGuard(dir / "no" / "such" / "folder" / "port", "/dev/null"),
                 desk::Error);
    // Someone's own link is left alone.
    fs::create_symlink(dir / "file", dir / "theirs");
    // Unlike the stale link above, this one leads to an existing regular file, so the guard must
    // refuse it.
    EXPECT_THROW(desk::LinkGuard(dir / "theirs", "/dev/null"), desk::Error);
    EXPECT_EQ(fs::read_symlink(dir / "theirs"), dir / "file");
}

} // namespace
