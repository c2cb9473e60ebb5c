// Frames out of the device's byte stream, the serial device's set-up and failures, the
// frame rate, the dump lines and the command line.
#include "dump_view.h"
#include "frame_rate.h"
#include "frame_reader.h"
#include "options.h"
#include "serial_device.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

namespace tonvista::term {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends one frame as the device sends it: two 0xFF, then the value bytes. The cast keeps the low
// eight bits and nothing is checked, so a test can also put in bytes such as 0xFF or 0x81 that are
// no proper values.
void AppendFrame(Bytes& stream, const tonvista::FrameValues& valueBytes)
{
    stream.push_back(0xFF);
    stream.push_back(0xFF);
    for (int v : valueBytes)
        stream.push_back(static_cast<std::uint8_t>(v));
}

// Rising values that wrap after 128, so a shifted or mixed-up frame shows at once. Ramp(100) holds
// 100 to 128 in bins 0 to 28 and 0 to 34 in the rest. None of them can be mistaken for a 0xFF
// header byte.
tonvista::FrameValues Ramp(int start)
{
    tonvista::FrameValues v{};
    for (int i = 0; i < 64; ++i)
        v[static_cast<std::size_t>(i)] = (start + i) % 129;
    return v;
}

// Feeds the stream in pieces of chunk bytes, the last one shorter if need be: ten bytes in chunks
// of four go in as 4, 4 and 2. The chunk must not be 0, or the loop would stand still. The reader
// keeps its state afterwards, so a test can go on with another stream.
std::vector<tonvista::FrameValues> ReadAll(FrameReader& reader, const Bytes& stream,
                                           std::size_t chunk)
{
    std::vector<tonvista::FrameValues> frames;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
        const std::size_t n = std::min(chunk, stream.size() - at);
        reader.Feed(std::span<const std::uint8_t>(stream.data() + at, n),
                    [&](const tonvista::FrameValues& v) { frames.push_back(v); });
    }
    return frames;
}

// Frames with UART bytes between them (0xFF among them), value bytes above 128 and 0xFF
// inside a frame: however the reads cut the stream, the same frames come out.
TEST(FrameReader, FindsTheSameFramesHoweverTheReadsCutTheStream)
{
    Bytes stream = {'h', 'i', 0x10};
    AppendFrame(stream, Ramp(0));
    stream.insert(stream.end(), {'u', 'a', 'r', 't'});
    tonvista::FrameValues second = Ramp(40);
    // Once a frame has begun, 0xFF is a value byte like the others and must not start a new
    // header. Values above 128 come out as 0; 0x80 is 128, the largest that is kept.
    second[3] = 0xFF;
    second[4] = 0x81;
    second[5] = 0x80;
    AppendFrame(stream, second);
    stream.insert(stream.end(), {0xFF, 0x33}); // a lone 0xFF and another byte before the header
    AppendFrame(stream, Ramp(7));
    stream.insert(stream.end(), {0xFF, 0xFF, 1, 2, 3}); // a frame cut short delivers nothing

    tonvista::FrameValues secondDrawn = second;
    secondDrawn[3] = 0;
    secondDrawn[4] = 0;
    secondDrawn[5] = 128;
    // The lone 0xFF and the first header byte synchronise; the second header byte is value 0.
    tonvista::FrameValues third{};
    // From here the frame runs one byte late: bin 1 gets the ramp's first value, 7, and the ramp's
    // last byte, 70, falls behind the frame as a byte between frames.
    third[0] = 0;
    for (int i = 1; i < 64; ++i)
        third[static_cast<std::size_t>(i)] = Ramp(7)[static_cast<std::size_t>(i - 1)];

    // Chunk 1 cuts between each pair of bytes and the largest chunk cuts nowhere. Each size gets a
    // new reader, so the cut-off frame at the stream's end cannot leak into the next round.
    for (std::size_t chunk = 1; chunk <= stream.size(); ++chunk) {
        FrameReader reader;
        const auto frames = ReadAll(reader, stream, chunk);
        ASSERT_EQ(frames.size(), 3u) << "chunk " << chunk;
        EXPECT_EQ(frames[0], Ramp(0)) << "chunk " << chunk;
        EXPECT_EQ(frames[1], secondDrawn) << "chunk " << chunk;
        EXPECT_EQ(frames[2], third) << "chunk " << chunk;
        EXPECT_EQ(reader.FrameCount(), 3u);
    }
}

TEST(FrameReader, ANewConnectionDropsTheHalfReadFrameButKeepsTheCount)
{
    FrameReader reader;
    Bytes first;
    AppendFrame(first, Ramp(1));
    // A header and three values leave the reader inside a frame, waiting for 61 more bytes.
    // Without Restart the next header and its first values would be taken as the rest of this
    // frame.
    first.insert(first.end(), {0xFF, 0xFF, 9, 9, 9});
    ASSERT_EQ(ReadAll(reader, first, first.size()).size(), 1u);
    reader.Restart();
    Bytes second;
    AppendFrame(second, Ramp(2));
    const auto frames = ReadAll(reader, second, second.size());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], Ramp(2));
    EXPECT_EQ(reader.FrameCount(), 2u);
}

TEST(FrameRateMeter, CountsTheLastSecondsAndFallsToZeroWhenFramesStop)
{
    using namespace std::chrono;
    // The meter is handed its times, so the test needs no waiting and does not depend on the speed
    // of the machine.
    const FrameRateMeter::Clock::time_point start{seconds(100)};
    FrameRateMeter meter;
    meter.Restart(start);
    EXPECT_EQ(meter.PerSecond(start), 0.0);
    // 25 frames per second for five seconds.
    for (int i = 1; i <= 125; ++i)
        meter.Frame(start + milliseconds(40 * i));
    // Frame 125 falls exactly on the fifth second (125 * 40 ms). The tolerance leaves room for a
    // frame at the edge of the counted time.
    EXPECT_NEAR(meter.PerSecond(start + seconds(5)), 25.0, 0.6);
    // Two frames just after a restart are two per second, not a burst of hundreds.
    meter.Restart(start + seconds(6));
    meter.Frame(start + seconds(6) + milliseconds(10));
    meter.Frame(start + seconds(6) + milliseconds(20));
    // Two frames divided by the 30 ms since the restart would be about 67 per second; the 2.0 is
    // two frames over a whole second. The frames before the restart must not count either, though
    // the last is only 1.03 s old.
    EXPECT_NEAR(meter.PerSecond(start + seconds(6) + milliseconds(30)), 2.0, 1e-9);
    // The last frame came at 6.02 s, so at 9 s none is left in the counted time and the rate is
    // exactly 0.
    EXPECT_EQ(meter.PerSecond(start + seconds(9)), 0.0);
}

TEST(FormatFrameLine, PrintsTheSixtyFourValuesOnOneLine)
{
    const std::string line = FormatFrameLine(Ramp(100));
    EXPECT_EQ(line.substr(0, 16), "100 101 102 103 ");
    EXPECT_EQ(line.back(), '\n');
    // 64 values need 63 separators; a blank before the line end would make it 64.
    EXPECT_EQ(std::count(line.begin(), line.end(), ' '), 63);
    // Bin 28 holds 128 and the ramp starts again at 0 after it, so this also shows that a zero is
    // printed and not left out.
    EXPECT_NE(line.find(" 128 0 1 "), std::string::npos);
}

TEST(ParseOptions, AcceptsADeviceAndDumpAndRefusesTheRest)
{
    EXPECT_EQ(ParseOptions({}).device, "/dev/ttyACM0");
    const std::vector<std::string_view> dump{"--dump", "/tmp/port"};
    const Options o = ParseOptions(dump);
    EXPECT_TRUE(o.dump);
    EXPECT_EQ(o.device, "/tmp/port");
    // After "--" a leading dash no longer marks an option, which is the way to name such a device.
    const std::vector<std::string_view> dashed{"--", "-odd-name"};
    EXPECT_EQ(ParseOptions(dashed).device, "-odd-name");
    // Refused are two devices, an unknown long and an unknown short option, and an empty device
    // name.
    for (const std::vector<std::string_view>& bad :
         {std::vector<std::string_view>{"a", "b"}, {"--bogus"}, {"-x"}, {""}}) {
        EXPECT_THROW(ParseOptions(bad), UsageError);
    }
}

// A pseudo-terminal pair in place of the serial port. The test writes to the master end as the
// device would, and SerialDevice opens the slave end by its path.
class Pty {
public:
    Pty()
    {
        // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test
        // process.
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (m_master >= 0 && ::grantpt(m_master) == 0 && ::unlockpt(m_master) == 0) {
            // ptsname hands out a buffer that a later call may overwrite, so the name is copied at
            // once.
            m_slave = ::ptsname(m_master);
        }
    }
    ~Pty() { CloseMaster(); }
    // Closing the master hangs up the line for whoever has the slave open. The -1 keeps the
    // destructor from closing the same number again, which may belong to another file by then.
    void CloseMaster()
    {
        if (m_master >= 0) ::close(m_master);
        m_master = -1;
    }
    int Master() const { return m_master; }
    const std::string& Slave() const { return m_slave; }

private:
    int m_master = -1;
    // Stays empty when a step of the set-up fails, which the test checks before it opens the path.
    std::string m_slave;
};

TEST(SerialDevice, SetsAPortTo115200EightNoneOneRaw)
{
    Pty pty;
    ASSERT_FALSE(pty.Slave().empty());
    OpenResult opened = SerialDevice::Open(pty.Slave());
    ASSERT_TRUE(std::holds_alternative<SerialDevice>(opened));
    SerialDevice& device = std::get<SerialDevice>(opened);
    termios t{};
    ASSERT_EQ(::tcgetattr(device.Fd(), &t), 0);
    EXPECT_EQ(::cfgetispeed(&t), static_cast<speed_t>(B115200));
    // CSIZE is a mask of more than one bit, so the whole field is compared with CS8.
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    // Without ICANON bytes can be read before a line ends, without ECHO nothing goes back to the
    // device, and without ISIG 0x03 is plain data.
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL), 0u);

    // Bytes arrive untouched (no CR/LF or 0xFF processing), and a hang-up is seen.
    const std::uint8_t sent[] = {0xFF, 0xFF, '\r', '\n', 0x03, 0x7F};
    // A terminal in line mode could turn '\r' into '\n', take 0x03 as an interrupt and 0x7F as an
    // erase, so these bytes show whether the port is really raw.
    ASSERT_EQ(::write(pty.Master(), sent, sizeof sent), static_cast<ssize_t>(sizeof sent));
    pollfd ready{device.Fd(), POLLIN, 0};
    // Waits until the bytes have come through; after two seconds the test fails instead of
    // hanging.
    ASSERT_EQ(::poll(&ready, 1, 2000), 1);
    std::uint8_t buffer[16];
    const auto got = device.Read(buffer);
    ASSERT_EQ(got.status, SerialDevice::ReadStatus::Data);
    ASSERT_EQ(got.count, sizeof sent);
    EXPECT_TRUE(std::equal(sent, sent + sizeof sent, buffer));
    // Everything has been read, so the port is merely quiet. This has to differ from Gone below,
    // or a silent device would be taken for a lost one.
    EXPECT_EQ(device.Read(buffer).status, SerialDevice::ReadStatus::NoData);
    pty.CloseMaster();
    EXPECT_EQ(device.Read(buffer).status, SerialDevice::ReadStatus::Gone);
}

TEST(SerialDevice, SaysWhyAPathIsNoSerialDevice)
{
    // The process id keeps test runs at the same time out of each other's directory.
    const auto dir =
        std::filesystem::temp_directory_path() / ("tvterm-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto file = dir / "plain-file";
    {
        std::FILE* f = std::fopen(file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    struct Case {
        std::string path, reason;
    };
    // /dev/null is a character device but no terminal, so looking at the file type alone would not
    // be enough to refuse it.
    const Case cases[] = {
        {(dir / "missing").string(), "no such device"},
        {file.string(), "not a serial device"},
        {dir.string(), "not a serial device"},
        {"/dev/null", "not a serial device"},
    };
    for (const Case& c : cases) {
        OpenResult opened = SerialDevice::Open(c.path);
        ASSERT_TRUE(std::holds_alternative<OpenFailure>(opened)) << c.path;
        EXPECT_EQ(std::get<OpenFailure>(opened).reason, c.reason) << c.path;
    }
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace tonvista::term
