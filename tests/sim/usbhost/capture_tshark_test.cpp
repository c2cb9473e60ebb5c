// The USB capture read by Debian's tshark: enumeration, SET_INTERFACE, streaming with frames
// coming back, and a line-coding change, all dissected without a malformed packet or an
// expert error; and a capture whose writer is killed midway is still a whole file.
#include "instrument_clients.h"

#include "sim/board/board.h"
#include "sim/usbhost/usb_capture.h"
#include "sim/models/usb_device.h"
#include "sim/usbhost/usb_host.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Judges USB captures by what tshark makes of them: its exit code, its field output and its
// silence under a filter for bad packets. One test records in this process, with the host model
// talking to the board through a port that copies traffic to a pcap writer, and reads the file
// after closing it. The other lets a separate simulator process write the capture, kills it and
// reads what is left. Both work in a temporary directory named after the process, which has to
// exist before tshark() is called.
class CaptureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::string(KORVANA_TSHARK).empty()) GTEST_SKIP() << "tshark is not installed";
        dir_ = fs::temp_directory_path() / ("korvana-capture-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override
    {
        // A skip leaves SetUp before dir_ is set, yet TearDown still runs, hence the check for
        // empty. After a failure the directory stays, so the capture can be examined.
        if (!dir_.empty() && !HasFailure()) fs::remove_all(dir_);
    }
    // tshark's output for `args` on the capture; its exit code must be 0.
    std::string tshark(const fs::path& capture, std::vector<std::string> args)
    {
        args.insert(args.begin(), {KORVANA_TSHARK, "-r", capture.string()});
        const auto [code, out] = run_program(args, (dir_ / "tshark.out").string());
        EXPECT_EQ(code, 0) << out;
        return out;
    }
    fs::path dir_;
};

TEST_F(CaptureTest, EnumerationStreamingAndLineCodingDecodeCleanly)
{
    const fs::path file = dir_ / "board.pcap";
    {
        sim::Board board(KORVANA_ELF);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        sim::usb::PcapWriter writer(fd);
        sim::usb::CapturePort cable(board.usb(), board, writer, true);
        // The host gets the cable, not board.usb(); otherwise its traffic would bypass the
        // capture.
        sim::UsbHost host(board, cable);
        ASSERT_EQ(board.run_until([&] { return host.state() == sim::UsbHost::State::Configured; },
                                  2'000'000'000),
                  sim::Stop::Condition);
        host.open_port();
        SquareWave sound;
        host.start_audio(sound); // SET_INTERFACE(1, 1), then a packet every frame
        // A 66-byte frame arrives as packets of 64 and 2 bytes. Counting only 64-byte packets that
        // begin with 0xFF counts each frame once, leaving out its tail.
        auto frames = [&] {
            std::size_t n = 0;
            for (const auto& p : host.port_packets())
                if (p.length == 64 && host.port_bytes()[p.offset] == 0xFF) ++n;
            return n;
        };
        ASSERT_EQ(board.run_until([&] { return frames() >= 10; }, 2'000'000'000),
                  sim::Stop::Condition);
        // 57600 is 0xE100, sent low byte first as 00 e1 00 00; the stop, parity and data-bit bytes
        // 00 00 08 follow, giving the payload looked for below.
        const sim::usb::LineCoding coding{57600, 0, 0, 8};
        host.control(sim::usb::set_line_coding(), coding.bytes(), {});
        // The request only completes as board time passes, so the board must run on before the
        // file is closed.
        board.run_for_ms(20);
        ASSERT_FALSE(board.halted()) << board.halt_report();
        EXPECT_TRUE(writer.ok());
        ::close(fd);
    }

    EXPECT_EQ(tshark(file, {"-Y", "_ws.malformed || _ws.expert"}), "");
    const std::string detail = tshark(file, {"-V"});
    for (const char* expected : {
             "idVendor: Generic (0x1209)",
             "bRequest: SET INTERFACE (11)",
             "Request Code: SET LINE CODING (0x20)",
             "Payload: 00e10000000008", // 57600 bit/s, 1 stop bit, no parity, 8 bits
             "Class-specific Audio Control Interface Descriptor: Header Descriptor",
             "Class-specific Audio Control Interface Descriptor: Feature unit descriptor",
             "Class-specific Audio Streaming Interface Descriptor: Format type descriptor",
             "Descriptor Subtype: Header Functional Descriptor",
             "Descriptor Subtype: Abstract Control Management Functional Descriptor",
             "Descriptor Subtype: Union Functional Descriptor",
             "CRC5: 0x",
         })
        EXPECT_NE(detail.find(expected), std::string::npos) << expected;
    // Frames on bulk IN 3 and sound on isochronous OUT 1 (bus 0, address 2), with their data.
    const std::string frames =
        tshark(file, {"-Y", "usb.src == \"0.2.3\" && usb.capdata[0:2] == ff:ff", "-T", "fields",
                      "-e", "frame.number"});
    // tshark prints one line per matching packet, so counting newlines counts packets.
    EXPECT_GE(std::count(frames.begin(), frames.end(), '\n'), 10) << frames;
    const std::string sound = tshark(
        file, {"-Y", "usb.dst == \"0.2.1\" && usb.capdata", "-T", "fields", "-e", "frame.number"});
    EXPECT_GE(std::count(sound.begin(), sound.end(), '\n'), 100) << sound.substr(0, 200);
}

TEST_F(CaptureTest, ARunKilledMidwayLeavesAWholeCapture)
{
    const fs::path file = dir_ / "killed.pcap";
    ChildProcess run({KORVANA_SIM, "run", "--fast", "--quiet", "--audio", "tone:1000", "--capture",
                      file.string(), "--capture-sof", "--port", (dir_ / "tty").string(),
                      "--firmware", KORVANA_ELF},
                     (dir_ / "run.out").string());
    // Polls for at most 400 × 10 ms, about 4 s. The existence test comes first because file_size
    // throws on a missing file; if the size is never reached, the assertion after the kill fails.
    for (int i = 0; i < 400 && (!fs::exists(file) || fs::file_size(file) < 200'000); ++i)
        std::this_thread::sleep_for(10ms);
    // SIGKILL cannot be caught, so the writer gets no chance to flush or finish the file. Waiting
    // for the process ensures that nothing is still writing when the file is read.
    run.signal(SIGKILL);
    run.wait();
    ASSERT_GE(fs::file_size(file), 200'000u);
    const std::string check = tshark(file, {"-Y", "_ws.malformed || _ws.expert"});
    EXPECT_EQ(check, "");
    EXPECT_EQ(check.find("cut short"), std::string::npos);
}

} // namespace
