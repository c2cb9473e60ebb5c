// `korvana-sim run` from outside: the board's virtual COM port and UART on pseudo-terminals,
// read and written with plain POSIX calls as any serial program would.
#include "run_harness.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

namespace desk_test {
namespace {

class DeskRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::filesystem::is_regular_file(firmware_image()))
            FAIL() << "firmware image " << firmware_image()
                   << " missing: build it with `make firmware`";
    }
    std::vector<std::string> base_args(std::vector<std::string> more) const
    {
        std::vector<std::string> args{"run", "--firmware", firmware_image(), "--port",
                                      port_path().string()};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
    std::filesystem::path port_path() const { return dir / "port"; }

    TempDir dir;
};

// The offset at which whole frames start, back to back, through the rest of the stream:
// every 66th byte pair is the 0xFF 0xFF header. Returns the number of such frames.
std::size_t aligned_frames(const std::vector<std::uint8_t>& s, std::size_t& start)
{
    for (start = 0; start + 2 * sim::frames::kBytes <= s.size(); ++start) {
        const std::size_t count = sim::frames::back_to_back(s, start);
        if (count >= 2 && start + (count + 1) * sim::frames::kBytes > s.size()) return count;
    }
    return 0;
}

TEST_F(DeskRun, ATonePlayedIntoTheSpeakerComesOutOfThePortAsItsSpectrum)
{
    // 8000 * sin(2 pi 2000 n / 32000): coefficient 7 is 42067 (byte 0xA4), coefficient 9
    // is -36911 (byte 0x6F); the 2000 Hz period divides the 32-sample packet, so every
    // block the firmware takes starts at phase 0.
    SimProcess sim(dir, base_args({"--audio", "tone:2000:8000", "--duration", "3"}));
    ASSERT_TRUE(sim.wait_for_link(port_path())) << sim.error_output();
    SerialPort port(port_path());
    ASSERT_TRUE(port.is_open());
    port.set_line(B115200);
    std::vector<std::uint8_t> stream;
    port.read_for(30s, stream); // until the run ends and the port goes away
    ASSERT_EQ(sim.wait(5s), 0) << sim.error_output();

    std::size_t start = 0;
    std::size_t count = aligned_frames(stream, start);
    ASSERT_GE(count, 20u) << "stream of " << stream.size() << " bytes";
    // About 30 frames per second while streaming; the first ones may predate the sound.
    // Once the ring holds only the tone, every frame is the same.
    std::size_t tone_frames = 0;
    std::optional<Frame> first_tone;
    for (std::size_t f = 0; f < count; ++f) {
        const std::uint8_t* values = stream.data() + start + f * 66 + 2;
        Frame frame(values, values + 64);
        if (frame[7] == 0xA4 && frame[9] == 0x6F) {
            ++tone_frames;
            if (!first_tone) first_tone = frame;
            EXPECT_EQ(frame, *first_tone) << "frame " << f;
        }
    }
    EXPECT_GE(tone_frames, count / 2) << count << " frames";
    EXPECT_TRUE(stream.size() >= start + 66 * count);

    auto summary = parse_summary(sim.error_output());
    ASSERT_TRUE(summary) << sim.error_output();
    EXPECT_GT(summary->audio_packets, 2500u);
}

TEST_F(DeskRun, WithoutSoundTheFramesAreSilenceAndNoAudioIsSent)
{
    SimProcess sim(dir, base_args({"--fast", "--duration", "2"}));
    ASSERT_TRUE(sim.wait_for_link(port_path())) << sim.error_output();
    SerialPort port(port_path());
    port.set_line(B115200);
    std::vector<std::uint8_t> stream;
    port.read_for(4s, stream, 66 * 10);
    port.close();
    ASSERT_EQ(sim.wait(30s), 0) << sim.error_output();
    FrameReader frames;
    frames.feed(stream);
    ASSERT_GE(frames.frames().size(), 5u);
    EXPECT_EQ(frames.frames().back(), Frame(64, 0x00));
    auto summary = parse_summary(sim.error_output());
    ASSERT_TRUE(summary) << sim.error_output();
    EXPECT_EQ(summary->audio_packets, 0u);
}

TEST_F(DeskRun, BytesWrittenToTheUartPtyArriveBetweenFramesAndAFileFollows)
{
    std::ofstream(dir / "bytes.txt") << "from a file on the UART\n";
    SimProcess sim(dir, base_args({"--uart", (dir / "uart").string(), "--uart-file",
                                   (dir / "bytes.txt").string(), "--duration", "3"}));
    ASSERT_TRUE(sim.wait_for_link(dir / "uart")) << sim.error_output();
    SerialPort port(port_path());
    port.set_line(B115200);
    std::vector<std::uint8_t> stream;
    port.read_for(10s, stream, 66); // the host reads the port
    SerialPort uart(dir / "uart");
    ASSERT_TRUE(uart.is_open());
    uart.set_line(B9600);
    uart.write("hello through the board's UART");
    port.read_for(30s, stream);
    EXPECT_TRUE(contains(stream, "from a file on the UART\n"));
    EXPECT_TRUE(contains(stream, "hello through the board's UART"));
    // The frames around the UART bytes stay whole: a reader still finds them.
    FrameReader frames;
    frames.feed(stream);
    EXPECT_GE(frames.frames().size(), 10u);
    ASSERT_EQ(sim.wait(5s), 0) << sim.error_output();
    auto summary = parse_summary(sim.error_output());
    ASSERT_TRUE(summary) << sim.error_output();
    EXPECT_EQ(summary->uart_bytes, 24u + 30u);
}

TEST_F(DeskRun, ARateSetOnThePortReprogramsTheBoardsUart)
{
    // The UART sender runs at 115200 bit/s. While the port's program keeps the default
    // 9600 bit/s, the board's UART runs at 9600 and the bytes arrive garbled; once the
    // program sets 115200 on the port, the board's divisor follows and they arrive intact.
    SimProcess sim(dir, base_args({"--uart", (dir / "uart").string(), "--uart-baud", "115200",
                                   "--duration", "4"}));
    ASSERT_TRUE(sim.wait_for_link(dir / "uart")) << sim.error_output();
    SerialPort port(port_path());
    port.set_line(B9600);
    SerialPort uart(dir / "uart");
    std::vector<std::uint8_t> before;
    port.read_for(10s, before, 66); // the host reads the port
    uart.write("SLOWLINE-SLOWLINE");
    port.read_for(700ms, before);
    EXPECT_FALSE(contains(before, "SLOWLINE"));
    EXPECT_GE(before.size(), 66u); // frames did come

    port.set_line(B115200);
    std::vector<std::uint8_t> after;
    port.read_for(300ms, after);
    uart.write("FASTLINE-FASTLINE");
    port.read_for(30s, after);
    EXPECT_TRUE(contains(after, "FASTLINE-FASTLINE"));
    ASSERT_EQ(sim.wait(6s), 0) << sim.error_output();
}

TEST_F(DeskRun, ClosingThePortStopsTheReadingAndReopeningResumesIt)
{
    SimProcess sim(dir, base_args({"--audio", "tone:1000", "--duration", "4"}));
    ASSERT_TRUE(sim.wait_for_link(port_path())) << sim.error_output();
    std::vector<std::uint8_t> first, second;
    {
        SerialPort port(port_path());
        port.set_line(B115200);
        port.read_for(1200ms, first);
    }
    std::this_thread::sleep_for(1s); // nobody reads: the board drops its frames
    {
        SerialPort port(port_path());
        port.set_line(B115200);
        port.read_for(1200ms, second);
    }
    ASSERT_EQ(sim.wait(5s), 0) << sim.error_output();
    FrameReader a, b;
    a.feed(first);
    b.feed(second);
    EXPECT_GE(a.frames().size(), 10u);
    EXPECT_GE(b.frames().size(), 10u);
    auto summary = parse_summary(sim.error_output());
    ASSERT_TRUE(summary) << sim.error_output();
    EXPECT_GE(summary->dropped, 5u); // up to a second's worth at 30 frames per second
    EXPECT_LT(summary->sent, 4 * 33u);
}

TEST_F(DeskRun, CtrlCStopsCleanlyAndRemovesTheLinks)
{
    SimProcess sim(dir, base_args({"--uart", (dir / "uart").string()}));
    ASSERT_TRUE(sim.wait_for_link(dir / "uart")) << sim.error_output();
    std::this_thread::sleep_for(300ms);
    sim.signal(SIGINT);
    ASSERT_EQ(sim.wait(5s), 0) << sim.error_output();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(port_path())));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "uart")));
    EXPECT_NE(sim.error_output().find("frames:"), std::string::npos) << sim.error_output();
}

TEST_F(DeskRun, ALinkALiveRunHoldsIsRefusedAndPathsAreComparedResolved)
{
    namespace fs = std::filesystem;
    SimProcess first(dir, base_args({}));
    ASSERT_TRUE(first.wait_for_link(port_path())) << first.error_output();
    const fs::path target = fs::read_symlink(port_path());

    TempDir other; // its own output files
    SimProcess second(other, base_args({"--duration", "2"}));
    EXPECT_EQ(second.wait(10s), 1) << second.error_output();
    EXPECT_NE(second.error_output().find("another running board holds it"), std::string::npos)
        << second.error_output();
    EXPECT_EQ(fs::read_symlink(port_path()), target) << "the first run's link was re-pointed";

    // One folder under two names is one path.
    fs::create_directory(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "alias");
    SimProcess third(other, {"run", "--firmware", firmware_image(), "--port",
                             (dir / "real" / "p").string(), "--uart",
                             (dir / "alias" / "p").string(), "--duration", "1"});
    EXPECT_EQ(third.wait(10s), 2) << third.error_output();
    EXPECT_NE(third.error_output().find("name the same path"), std::string::npos)
        << third.error_output();

    first.signal(SIGINT);
    EXPECT_EQ(first.wait(5s), 0) << first.error_output();
    EXPECT_FALSE(fs::exists(fs::symlink_status(port_path())));
}

TEST_F(DeskRun, OddDurationsAndAClosedInputStillEnd)
{
    struct Case {
        std::vector<std::string> args;
        std::string stdin_file;
    };
    const Case cases[] = {
        {{"--duration", "1.0000000004", "--fast"}, ""}, // a remainder below a nanosecond
        {{"--duration", "1e-10", "--fast"}, ""},
        {{"--duration", "1", "--audio", "-"}, kClosedInput},
    };
    for (const Case& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        SimProcess sim(dir, base_args(c.args), c.stdin_file);
        const auto status = sim.wait(20s);
        EXPECT_EQ(status, 0) << c.args[1] << ": " << sim.error_output();
        std::printf(
            "[ figures  ] run %s %s%s %s after %.2f s\n", c.args[0].c_str(), c.args[1].c_str(),
            c.stdin_file.empty() ? "" : " (input closed)",
            status ? "ended" : "still running, killed",
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}

TEST_F(DeskRun, ASoundFileAtOneHertzIsReadInSmallPieces)
{
    SF_INFO info{};
    info.samplerate = 1;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open((dir / "slow.wav").c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    std::vector<std::int16_t> samples(4096, 1000);
    sf_writef_short(file, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(file);
    SimProcess sim(dir, base_args({"--audio", (dir / "slow.wav").string(), "--fast"}));
    ASSERT_TRUE(sim.wait_for_link(port_path())) << sim.error_output();
    double peak = 0;
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(100ms);
        peak = std::max(peak, sim.peak_rss_mb());
    }
    sim.signal(SIGINT);
    EXPECT_EQ(sim.wait(5s), 0) << sim.error_output();
    std::printf("[ figures  ] a 1 Hz sound file: peak RSS %.1f MB\n", peak);
    EXPECT_LT(peak, 100.0);
}

// The run's standard error on a terminal whose output is stopped (Ctrl-S): the board must
// keep its clock, and the run must end all the same.
TEST_F(DeskRun, APausedTerminalDoesNotStopTheBoard)
{
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string terminal = ::ptsname(master);
    const int slave = ::open(terminal.c_str(), O_RDWR | O_NOCTTY);
    termios t{};
    ::tcgetattr(slave, &t);
    t.c_iflag |= IXON;
    ::tcsetattr(slave, TCSANOW, &t);
    auto shown = [master] {
        std::string text;
        char buffer[4096];
        for (pollfd p{master, POLLIN, 0}; ::poll(&p, 1, 300) > 0;) {
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n <= 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return text;
    };

    // Paused all along: the run ends on time; what it had to say is given up.
    ASSERT_EQ(::write(master, "\x13", 1), 1); // Ctrl-S
    const auto start = std::chrono::steady_clock::now();
    {
        SimProcess sim(dir, base_args({"--duration", "2"}), "", 0, terminal);
        const auto status = sim.wait(15s);
        std::printf(
            "[ figures  ] a 2 s run on a paused terminal %s after %.2f s\n",
            status ? "ended" : "was still running and killed",
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        EXPECT_EQ(status, 0);
    }
    ASSERT_EQ(::write(master, "\x11", 1), 1); // Ctrl-Q
    shown();

    // Paused for a second: what was held comes out when the terminal goes on, and the board
    // kept real time meanwhile.
    ASSERT_EQ(::write(master, "\x13", 1), 1);
    SimProcess sim(dir, base_args({"--duration", "2"}), "", 0, terminal);
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(::write(master, "\x11", 1), 1);
    std::string text = shown();
    EXPECT_EQ(sim.wait(15s), 0);
    text += shown();
    EXPECT_NE(text.find("virtual COM port"), std::string::npos) << text;
    const auto at = text.find("ran 2.000 s of board time in ");
    ASSERT_NE(at, std::string::npos) << text;
    const double wall = std::strtod(text.c_str() + at + 29, nullptr);
    std::printf("[ figures  ] paused for 1 s of a 2 s run: board speed %.2fx\n", 2.0 / wall);
    ::close(slave);
    ::close(master);
}

// Sound from a pipe whose writer pauses: the player runs dry, the stream pauses and the
// board goes on at the rate the firmware then keeps; once samples come again it plays them.
TEST_F(DeskRun, AStalledSoundInputIsAnUnderrunAndTheBoardGoesOn)
{
    const auto fifo = dir / "samples";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK); // the run's input has a writer
    ASSERT_GE(writer, 0);
    SimProcess sim(dir, base_args({"--audio", "-", "--duration", "4"}), fifo.string());
    ASSERT_TRUE(sim.wait_for_link(port_path())) << sim.error_output();
    SerialPort port(port_path());
    port.set_line(B115200);
    auto half_second = [writer] {
        std::vector<std::uint8_t> bytes;
        for (int i = 0; i < 16000; ++i)
            bytes.insert(bytes.end(), {0xE8, 0x03}); // 1000
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::write(writer, bytes.data() + done, bytes.size() - done);
            if (n > 0)
                done += static_cast<std::size_t>(n);
            else
                std::this_thread::sleep_for(10ms);
        }
    };
    std::vector<std::uint8_t> before, during, after;
    half_second();
    port.read_for(1s, before);
    port.read_for(2s, during); // the writer pauses
    half_second();
    ::close(writer);
    port.read_for(10s, after);
    EXPECT_EQ(sim.wait(10s), 0) << sim.error_output();
    FrameReader paused;
    paused.feed(during);
    std::printf("[ figures  ] frames during a 2 s pause of the sound input: %zu\n",
                paused.frames().size());
    EXPECT_GE(paused.frames().size(), 10u) << "the board stood still";
    const std::string err = sim.error_output();
    const auto at = err.find("audio underruns: ");
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_GE(std::atoi(err.c_str() + at + 17), 1) << err;
    FrameReader resumed;
    resumed.feed(after);
    Frame loud(64, 0x00);
    loud[0] = 0x3E;
    EXPECT_NE(std::find(resumed.frames().begin(), resumed.frames().end(), loud),
              resumed.frames().end())
        << "the samples after the pause were not heard";
}

TEST_F(DeskRun, ANamedPipeWithoutAWriterDoesNotHoldUpTheStartOrAStop)
{
    const auto fifo = dir / "sound";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const int signal : {SIGINT, SIGTERM}) {
        SimProcess sim(dir, base_args({"--audio", fifo.string()}));
        ASSERT_TRUE(sim.wait_for_link(port_path(), 5s)) << "the run waits for a writer";
        std::this_thread::sleep_for(500ms);
        const auto start = std::chrono::steady_clock::now();
        sim.signal(signal);
        const auto status = sim.wait(5s);
        std::printf(
            "[ figures  ] %s with a silent named pipe: %s after %.3f s\n",
            signal == SIGINT ? "Ctrl-C" : "SIGTERM", status ? "ended" : "still running, killed",
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        EXPECT_EQ(status, 0) << sim.error_output();
    }
}

// A program that writes into the port as fast as it can: the host takes only what the
// device accepts, so the writer blocks as on a real tty and the board keeps its pace.
TEST_F(DeskRun, AFloodIntoThePortIsHeldBackByFlowControl)
{
    SimProcess sim(dir, base_args({"--duration", "6"}));
    ASSERT_TRUE(sim.wait_for_link(port_path())) << sim.error_output();
    SerialPort port(port_path());
    port.set_line(B115200);
    const int fd = ::open(port_path().c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    const std::vector<std::uint8_t> chunk(65536, 'x');
    std::size_t taken = 0;
    double peak = 0;
    const auto start = std::chrono::steady_clock::now();
    while (taken < (10u << 20) && std::chrono::steady_clock::now() - start < 4s) {
        const ssize_t n = ::write(fd, chunk.data(), chunk.size());
        if (n > 0) {
            taken += static_cast<std::size_t>(n);
            continue;
        }
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 100);
        peak = std::max(peak, sim.peak_rss_mb());
    }
    peak = std::max(peak, sim.peak_rss_mb());
    ::close(fd);
    port.close();
    EXPECT_EQ(sim.wait(20s), 0) << sim.error_output();
    std::printf("[ figures  ] port flood: %.2f MiB taken in 4 s, peak RSS %.1f MB, board speed "
                "%.2fx\n",
                taken / 1048576.0, peak, sim.summary_speed().value_or(0));
    EXPECT_LT(taken, std::size_t{10} << 20) << "no flow control";
    EXPECT_LT(peak, 100.0);
}

// A reader slower than the frames: at the end it gets a moment to catch up, and the summary
// counts the bytes it read, not those written into the port.
TEST_F(DeskRun, TheSummaryCountsWhatASlowReaderRead)
{
    SimProcess sim(dir, base_args({"--audio", "tone:2000", "--duration", "3"}));
    ASSERT_TRUE(sim.wait_for_link(port_path())) << sim.error_output();
    SerialPort port(port_path());
    port.set_line(B115200);
    std::size_t got = 0;
    for (const auto until = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < until;) {
        std::uint8_t bytes[66];
        const ssize_t n = ::read(port.fd(), bytes, sizeof bytes);
        if (n < 0) break; // the port has gone with the run
        got += static_cast<std::size_t>(n);
        std::this_thread::sleep_for(50ms); // 1320 bytes a second, frames come at 1980
    }
    EXPECT_EQ(sim.wait(10s), 0) << sim.error_output();
    const std::string err = sim.error_output();
    const auto at = err.find("bytes to the port: ");
    ASSERT_NE(at, std::string::npos) << err;
    const auto counted = std::strtoull(err.c_str() + at + 19, nullptr, 10);
    std::printf(
        "[ figures  ] slow reader: read %zu bytes, the summary counts %llu (%lld not read)\n", got,
        counted, static_cast<long long>(counted) - static_cast<long long>(got));
    EXPECT_EQ(counted, got);
}

TEST_F(DeskRun, RawSamplesOnStandardInputAndSoundFilesAreHeard)
{
    // A constant 1000 gives coefficient 0 = 16000: byte 0x3E, the rest 0x00. The file is
    // 48 kHz stereo, so it is mixed down and resampled on the way.
    {
        std::ofstream raw(dir / "samples.raw", std::ios::binary);
        for (int i = 0; i < 32000; ++i)
            raw.put(char(0xE8)).put(char(0x03));
    }
    {
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* file = sf_open((dir / "constant.wav").c_str(), SFM_WRITE, &info);
        ASSERT_NE(file, nullptr);
        std::vector<std::int16_t> frames(2 * 48000, 1000);
        sf_writef_short(file, frames.data(), 48000);
        sf_close(file);
    }
    struct Case {
        std::string audio;
        std::string stdin_file;
    };
    const Case cases[] = {{"-", (dir / "samples.raw").string()},
                          {(dir / "constant.wav").string(), ""}};
    Frame expected(64, 0x00);
    expected[0] = 0x3E;
    for (const auto& c : cases) {
        SimProcess sim(dir, base_args({"--audio", c.audio, "--fast", "--duration", "1.5"}),
                       c.stdin_file);
        ASSERT_TRUE(sim.wait_for_link(port_path())) << sim.error_output();
        SerialPort port(port_path());
        port.set_line(B115200);
        std::vector<std::uint8_t> stream;
        port.read_for(30s, stream);
        ASSERT_EQ(sim.wait(30s), 0) << sim.error_output();
        FrameReader frames;
        frames.feed(stream);
        EXPECT_NE(std::find(frames.frames().begin(), frames.frames().end(), expected),
                  frames.frames().end())
            << c.audio << ": " << frames.frames().size() << " frames";
    }
}

TEST_F(DeskRun, WhatTheBoardReportedBeforeItHaltedIsPrintedWithTheHalt)
{
    // A planted image: a register written with its clock off, then a lock-up.
    SimProcess sim(dir, {"run", "--firmware", std::string(KORVANA_PLANTED_DIR) + "/misuse.elf",
                         "--port", port_path().string(), "--duration", "1"});
    EXPECT_EQ(sim.wait(10s), 1);
    const std::string text = sim.error_output() + sim.output();
    const auto report = text.find("written while the block's clock is off");
    const auto halt = text.find("the board stopped: lock-up");
    ASSERT_NE(report, std::string::npos) << text;
    ASSERT_NE(halt, std::string::npos) << text;
}

TEST_F(DeskRun, BadInputEndsWithOneLineAndAFailureStatus)
{
    std::ofstream(dir / "not-elf") << "plain text\n";
    std::ofstream(dir / "not-sound.wav") << "plain text\n";
    std::ofstream(dir / "taken") << "a file in the way\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;
    };
    const auto elf = firmware_image();
    const auto port = port_path().string();
    const Case cases[] = {
        {{"run", "--bogus"}, 2, "unknown option --bogus"},
        {{"run", "--duration", "soon"}, 2, "--duration"},
        {{"run", "--firmware", (dir / "missing.elf").string(), "--port", port}, 1, "not found"},
        {{"run", "--firmware", (dir / "not-elf").string(), "--port", port}, 1, "not an ELF file"},
        {{"run", "--firmware", "/bin/true", "--port", port, "--duration", "0.1"}, 1, "firmware"},
        {{"run", "--firmware", elf, "--port", port, "--audio", (dir / "not-sound.wav").string()},
         1,
         "cannot read sound file"},
        {{"run", "--firmware", elf, "--port", port, "--audio", "tone:99999"}, 1, "frequency"},
        // The image keeps vector slot 7 at 0, so its first eight slots do not add up to 0.
        {{"run", "--firmware", elf, "--port", port, "--boot-check", "--duration", "0.1"},
         1,
         "a boot ROM would not start it"},
        {{"run", "--firmware", elf, "--port", (dir / "taken").string(), "--duration", "0.1"},
         1,
         "cannot place the link"},
        {{"run", "--firmware", elf, "--port", (dir / "no/such/dir/port").string(), "--duration",
          "0.1"},
         1,
         "cannot place the link"},
        {{"run", "--firmware", elf, "--port", port, "--uart-file", (dir / "absent").string(),
          "--duration", "0.1"},
         1,
         "no such file"},
        {{"run", "--firmware", elf, "--port", port, "--uart-file", "/dev/zero", "--duration",
          "0.1"},
         1,
         "not a regular file"},
    };
    for (const auto& c : cases) {
        SimProcess sim(dir, c.args);
        auto status = sim.wait(10s);
        auto text = sim.error_output();
        EXPECT_EQ(status, c.status) << c.says << ": " << text;
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(port))) << c.says;
    }
    std::ifstream taken(dir / "taken");
    std::string kept;
    std::getline(taken, kept);
    EXPECT_EQ(kept, "a file in the way");
}

} // namespace
} // namespace desk_test
