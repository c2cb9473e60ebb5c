// The board attached over USB/IP to Debian's own kernel, booted in QEMU: the kernel's USB
// core, snd-usb-audio and cdc_acm drive the firmware, and the guest reports what it saw on
// its console. The scenario runs once in real time; each test below checks one aspect of it.
//
//   usbip_interop_test --firmware Korvana.elf --guest DIR --mkcpio mkcpio.py --script guest-test.sh
//                      --sim korvana-sim
#include "qemu_guest.h"

#include "sim/desk/pacer.h"
#include "sim/desk/record.h"
#include "sim/desk/served_session.h"
#include "sim/board/board.h"
#include "sim/frames/frame_finder.h"
#include "sim/models/usb_device.h"
#include "sim/usbip/usbip_served_board.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Filled by main before the tests run and then only read. main refuses to start while one of the
// paths is empty.
struct Paths {
    fs::path elf, guest, mkcpio, script, sim;
};
Paths g_paths;

constexpr double kToneHz = 3000.0; // coefficient 12 at 250 Hz per coefficient
// Index among the 64 coefficient bytes of a frame, so it has to change together with kToneHz.
constexpr int kToneBin = 12;
// Also sets the expected packet count: 4.0 s at one packet per millisecond is 4000 packets.
constexpr double kToneSeconds = 4.0;
// Wall-clock limit for the whole loop, guest boot included.
constexpr double kTimeoutSeconds = 240.0;

// What the board held when the host saw a guest line.
struct Snapshot {
    unsigned mute = 0, volume = 0, divisor = 0;
};

// Filled once by run_scenario. It holds copies because the session, board and guest are locals of
// that function and are gone when the tests look.
struct Outcome {
    // Empty means the scenario reached its end. Anything else makes each Interop test fail in
    // SetUp with this text.
    std::string setup_error;
    std::vector<std::string> lines;     // guest report lines, without "KV "
    // Keyed by the whole report text, so a line that is reported twice keeps only its later
    // snapshot.
    std::map<std::string, Snapshot> at; // board state when a report line arrived
    std::vector<std::uint8_t> acm;      // what the reader got from /dev/ttyACM0
    std::vector<std::uint8_t> device_descriptor;
    sim::usbip::TransferStats transfers;
    std::uint64_t iso_stored = 0;
    double board_seconds = 0, wall_seconds = 0;
    std::vector<std::string> host_problems;
    std::vector<std::string> board_faults;
    std::string recorded; // the record's end, as the run writes it
};
Outcome g_out;

// The record of the scenario, beside the temporary folder (which goes with it).
fs::path record_path()
{
    // The process id keeps concurrent runs apart, and lets the replay test work out the same path
    // again after run_scenario has returned.
    return fs::temp_directory_path() / ("korvana-usbip-" + std::to_string(::getpid()) + ".rec");
}

// Builds the whole WAV file in memory: a 44-byte header, then 4.0 s * 32000 = 128000 samples of
// two bytes, 256000 bytes of data.
void write_tone(const fs::path& path)
{
    const std::uint32_t rate = 32000, samples = static_cast<std::uint32_t>(rate * kToneSeconds);
    std::vector<std::uint8_t> w;
    // WAV numbers are little-endian; shifting the bytes out one by one gives that order on any
    // host.
    auto put32 = [&w](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            w.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    auto put16 = [&w](std::uint16_t v) {
        w.push_back(static_cast<std::uint8_t>(v));
        w.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    auto tag = [&w](const char* t) {
        for (int i = 0; i < 4; ++i)
            w.push_back(static_cast<std::uint8_t>(t[i]));
    };
    tag("RIFF");
    // The RIFF size leaves out its own tag and size field: 36 further header bytes + 256000 of
    // data = 256036, for a file of 256044.
    put32(36 + samples * 2);
    tag("WAVE");
    tag("fmt ");
    put32(16);
    put16(1); // PCM
    put16(1); // mono
    put32(rate);
    // Bytes per second, 64000, followed by bytes per sample frame (2) and bits per sample (16).
    // The three must agree with the mono 16-bit format above.
    put32(rate * 2);
    put16(2);
    put16(16);
    tag("data");
    put32(samples * 2);
    // Cosine phase: every 32-sample packet starts at the same phase (3 whole periods), and at
    // this phase the tone's energy sits in its own coefficient rather than its neighbours.
    for (std::uint32_t n = 0; n < samples; ++n)
        put16(static_cast<std::uint16_t>(static_cast<std::int16_t>(
            std::lround(3000.0 * std::cos(2.0 * M_PI * kToneHz * n / rate)))));
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(w.data()), static_cast<std::streamsize>(w.size()));
}

// The cached base archive followed by one with the test's own files.
fs::path make_initrd(const fs::path& dir)
{
    const fs::path overlay = dir / "overlay";
    fs::create_directories(overlay);
    fs::copy_file(g_paths.script, overlay / "test.sh", fs::copy_options::overwrite_existing);
    // Adds the execute bit for the owner to the copy, whatever mode the source script had.
    fs::permissions(overlay / "test.sh", fs::perms::owner_all, fs::perm_options::add);
    write_tone(overlay / "tone.wav");
    const fs::path extra = dir / "overlay.cpio";
    // The single quotes keep a path with spaces in it one argument for the shell.
    const std::string cmd = "python3 '" + g_paths.mkcpio.string() + "' '" + extra.string() + "' '" +
                            overlay.string() + "'";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("mkcpio failed");
    const fs::path initrd = dir / "initrd.cpio";
    std::ofstream out(initrd, std::ios::binary);
    // The kernel unpacks concatenated cpio archives in order, so the base must come first for the
    // test's files to be added on top of it.
    for (const fs::path& part : {g_paths.guest / "base.cpio", extra}) {
        std::ifstream in(part, std::ios::binary);
        if (!in)
            throw std::runtime_error("cannot read " + part.string() +
                                     " (run tools/linux-guest/build-guest)");
        out << in.rdbuf();
    }
    return initrd;
}

// Takes words separated by white space: "ff ff 0c" gives 255, 255, 12, and empty text gives no
// bytes. A word that is not hexadecimal makes stoul throw, which ends the scenario and becomes
// setup_error.
std::vector<std::uint8_t> parse_hex_bytes(const std::string& text)
{
    std::vector<std::uint8_t> bytes;
    std::istringstream in(text);
    std::string word;
    while (in >> word)
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(word, nullptr, 16)));
    return bytes;
}

// Drives board, server and guest from one loop: advance the board a little, collect what the guest
// printed, sample the board for each report line, then wait for the wall clock. A failure inside
// the loop sets setup_error and breaks, so the record is still finished and the results still
// copied; an exception goes to SetUpTestSuite.
void run_scenario()
{
    const fs::path dir =
        fs::temp_directory_path() / ("korvana-usbip-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // Declared before the session and the guest, so it is destroyed after them: the folder with
    // the socket and the initrd goes last, also when something throws.
    struct Cleanup {
        fs::path dir;
        ~Cleanup() { fs::remove_all(dir); }
    } cleanup{dir};

    const fs::path initrd = make_initrd(dir);
    // The session takes ownership of the board, and `board` below is a reference into it. The
    // guest is given the same socket path.
    sim::usbip::ServedBoard session(
        std::make_unique<sim::Board>(g_paths.elf.string()),
        sim::usbip::ListenAddress::parse("unix:" + (dir / "usbip.sock").string()));
    sim::Board& board = session.board();
    // Everything that reaches the board is recorded, as `run --usbip --record` does.
    sim::desk::ServedSession recorder(board, session.engine());
    sim::desk::record::Start start;
    start.usbip = true;
    sim::desk::record::Writer record(board.flash_hash(), start, record_path());
    recorder.record_to(&record);
    session.set_log(&recorder);
    // Created only after the recorder is attached, so that the guest's first contact is already in
    // the record.
    usbip_test::QemuGuest guest(g_paths.guest / "vmlinux", initrd, dir / "usbip.sock");

    const sim::Uart& uart = board.uart();
    // Looked up by symbol name once, then read from the board's memory at each report line.
    const std::uint32_t mute_at = board.address_of("Mute"), volume_at = board.address_of("VolCur");
    sim::desk::SteadyWallClock clock;
    sim::desk::Pacer pacer(clock, false);
    const auto wall_start = std::chrono::steady_clock::now();
    bool done = false;
    while (!done) {
        session.advance(0.001);
        recorder.passed();
        if (board.halted()) {
            g_out.setup_error = "board halted: " + board.halt_report();
            break;
        }
        for (const std::string& e : session.take_events())
            std::cout << "host| " << e << std::endl;
        // Drained before the exit check below, so a guest that prints its last line and stops at
        // once still counts as finished.
        for (const std::string& line : guest.take_lines()) {
            std::cout << "guest| " << line << std::endl;
            // The marker may stand anywhere in the line, as the console can put other text before
            // it: "[ 5.1] KV done" is kept as "done".
            const auto kv = line.find("KV ");
            if (kv == std::string::npos) continue;
            const std::string report = line.substr(kv + 3);
            g_out.lines.push_back(report);
            // The board does not advance while lines are handled, so all lines taken in one pass
            // get the same state, that of the step just made.
            g_out.at[report] =
                Snapshot{board.read8(mute_at), board.read16(volume_at), uart.divisor()};
            // The reader's bytes arrive spread over several lines; appending them in order
            // restores the stream that the frame test searches.
            if (report.rfind("acm:", 0) == 0) {
                const auto bytes = parse_hex_bytes(report.substr(4));
                g_out.acm.insert(g_out.acm.end(), bytes.begin(), bytes.end());
            }
            // Only sets the flag, so the remaining lines of this batch are still stored.
            if (report == "done") done = true;
        }
        if (guest.exited() && !done) {
            g_out.setup_error = "the guest stopped before it finished (qemu status " +
                                std::to_string(guest.exit_status()) + ")";
            break;
        }
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
        if (wall > kTimeoutSeconds) {
            g_out.setup_error =
                "the guest did not finish within " + std::to_string(kTimeoutSeconds) + " s";
            break;
        }
        // Paced by the board's own time. The text it may return is only shown and does not end the
        // run.
        if (const auto warning = pacer.pace(board.seconds()))
            std::cout << "host| " << *warning << std::endl;
    }
    // The recorder and the record are destroyed before the session, being declared after it, so
    // the session must let go of the pointer first.
    session.set_log(nullptr);
    sim::desk::record::End end = recorder.totals();
    end.reason = "end";
    record.finish(end);
    // The replay test looks for this exact text in the simulator's output.
    g_out.recorded = sim::desk::record::describe(end, /*usbip=*/true);
    sim::usbip::TransferEngine& engine = session.engine();
    g_out.transfers = engine.stats();
    g_out.iso_stored = board.usb().stats().iso_stored;
    g_out.device_descriptor = engine.host().descriptors().device;
    g_out.host_problems = engine.host().problems();
    g_out.board_faults = board.faults();
    g_out.board_seconds = board.seconds();
    g_out.wall_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    std::cout << "host| board " << g_out.board_seconds << " s in " << g_out.wall_seconds
              << " s wall; " << g_out.transfers.urbs << " URBs, " << g_out.transfers.iso_packets
              << " audio packets, " << g_out.transfers.unlinked << " unlinked ("
              << g_out.transfers.control_unlinked << " control)" << std::endl;
}

// The scenario is run once for the suite; the tests read its results from g_out and do not touch
// the board, so their order does not matter to them.
class Interop : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // An exception becomes setup_error, so each test reports the reason through SetUp.
        try {
            run_scenario();
        } catch (const std::exception& e) {
            g_out.setup_error = e.what();
        }
    }
    // The guest's console has been shown line by line ("guest| ...") as it ran.
    void SetUp() override { ASSERT_EQ(g_out.setup_error, ""); }

    // Compares whole lines, trailing spaces included.
    static bool has(const std::string& line)
    {
        return std::count(g_out.lines.begin(), g_out.lines.end(), line) > 0;
    }
    // Returns the rest of each matching line in the order of arrival. rfind with position 0
    // matches only at the start of the line.
    static std::vector<std::string> starting(const std::string& prefix)
    {
        std::vector<std::string> found;
        for (const std::string& l : g_out.lines)
            if (l.rfind(prefix, 0) == 0) found.push_back(l.substr(prefix.size()));
        return found;
    }
    // The "=" in the prefix keeps a key from matching a longer one that starts the same.
    // "<missing>" equals no expected value, so an absent key fails and shows why.
    static std::string value(const std::string& key)
    {
        const auto v = starting(key + "=");
        return v.empty() ? "<missing>" : v.front();
    }
};

// The mask lets hex4 pass shifted values without cutting them first.
char hex_digit(unsigned v)
{
    return "0123456789abcdef"[v & 15];
}

// Four lower-case digits with leading zeros, as sysfs prints these fields: 0x0100 gives "0100".
// Bits above the lowest 16 are dropped.
std::string hex4(unsigned v)
{
    return {hex_digit(v >> 12), hex_digit(v >> 8), hex_digit(v >> 4), hex_digit(v)};
}

} // namespace

TEST_F(Interop, EnumeratesWithTheDevicesIdentityAndStrings)
{
    // The message is evaluated only when the check fails, and then there is at least one line for
    // front() to return.
    EXPECT_TRUE(starting("fail").empty()) << starting("fail").front();
    // 18 bytes is the length of a USB device descriptor; stopping here keeps the indexing below in
    // range.
    ASSERT_GE(g_out.device_descriptor.size(), 18u);
    const auto& d = g_out.device_descriptor;
    // Descriptor fields are little-endian: bytes 34 12 make 0x1234, compared as "1234" with what
    // the guest's kernel read.
    EXPECT_EQ(value("idVendor"), hex4(d[8] | d[9] << 8));
    EXPECT_EQ(value("idProduct"), hex4(d[10] | d[11] << 8));
    EXPECT_EQ(value("bcdDevice"), "0100");
    // ef/02/01 is the class triple of a device that groups its interfaces by association
    // descriptors, as a composite of audio and CDC does.
    EXPECT_EQ(value("bDeviceClass"), "ef");
    EXPECT_EQ(value("bDeviceSubClass"), "02");
    EXPECT_EQ(value("bDeviceProtocol"), "01");
    // The kernel pads this number to two characters, hence the space.
    EXPECT_EQ(value("bNumInterfaces"), " 4");
    EXPECT_EQ(value("bConfigurationValue"), "1");
    // In Mbit/s: full speed.
    EXPECT_EQ(value("speed"), "12");
    // The brackets come with the report and make the padding at the end of a string part of the
    // comparison.
    EXPECT_EQ(value("manufacturer"), "[ZYQ Semicond ]");
    EXPECT_EQ(value("product"), "[ZYQ KT073Rxx_Speaker/VCOM ]");
    EXPECT_EQ(value("serial"), "[COMPOSITE DEV   ]");
    EXPECT_TRUE(has("interface 00 string=[Speaker]"));
    EXPECT_TRUE(has("interface 01 string=[Speaker]"));
    EXPECT_TRUE(has("interface 02 string=[VCOM]"));
    EXPECT_TRUE(has("interface 03 string=[VCOM]"));
}

TEST_F(Interop, AudioAndCdcDriversBindTheirInterfaces)
{
    // Interface classes: 01 is audio, 02 CDC control and 0a CDC data. cdc_acm has to hold both of
    // the last two.
    EXPECT_TRUE(has("interface 00 class=01 driver=snd-usb-audio"));
    EXPECT_TRUE(has("interface 01 class=01 driver=snd-usb-audio"));
    EXPECT_TRUE(has("interface 02 class=02 driver=cdc_acm"));
    EXPECT_TRUE(has("interface 03 class=0a driver=cdc_acm"));
}

TEST_F(Interop, AlsaOffersOne32kHzMonoS16Stream)
{
    const auto stream = starting("stream: ");
    // Joined into one text so that a phrase can be counted over the whole listing; "exactly once"
    // also rules out a second format or altsetting.
    std::string all;
    for (const std::string& l : stream)
        all += l + "\n";
    auto count = [&all](const std::string& what) {
        std::size_t n = 0;
        for (std::size_t at = all.find(what); at != std::string::npos; at = all.find(what, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("Playback:"), 1u) << all;
    EXPECT_EQ(count("Capture:"), 0u) << all;
    EXPECT_EQ(count("Altset "), 1u) << all;
    EXPECT_EQ(count("Format: S16_LE"), 1u) << all;
    EXPECT_EQ(count("Channels: 1"), 1u) << all;
    EXPECT_EQ(count("Rates: 32000"), 1u) << all;
    // bmAttributes 0x01: isochronous without a synchronisation type.
    EXPECT_EQ(count("Endpoint: 0x01 (1 OUT) (NONE)"), 1u) << all;
}

TEST_F(Interop, AplayOfAToneSucceedsAtOnePacketPerFrame)
{
    EXPECT_TRUE(has("stream RUNNING"));
    // Exactly one result line, so a repeated aplay run would not go unnoticed.
    EXPECT_EQ(starting("aplay rc=").size(), 1u);
    // The space belongs to the reported line; since has() compares whole lines, anything printed
    // after it fails the check.
    EXPECT_TRUE(has("aplay rc=0 "))
        << (starting("aplay").empty() ? "no aplay line" : starting("aplay").front());
    // The tone's packets all reached the controller's isochronous endpoint (the end of
    // playback may drop its last few milliseconds), and the stream ran in real time.
    const double packets = static_cast<double>(g_out.transfers.iso_packets);
    // With 4.0 s of tone the bounds are 3800 and 6000 packets. Of the packets counted, 95 % must
    // also have been stored by the controller.
    EXPECT_GE(packets, kToneSeconds * 1000 * 0.95);
    EXPECT_LE(packets, kToneSeconds * 1000 * 1.5);
    EXPECT_GE(static_cast<double>(g_out.iso_stored), packets * 0.95);
}

TEST_F(Interop, MixerControlsReachTheFirmware)
{
    // Each state is sampled when the guest announces its next step, after the previous
    // step's request has completed.
    ASSERT_TRUE(g_out.at.contains("mixer-step set-mute"));
    ASSERT_TRUE(g_out.at.contains("mixer-step set-unmute"));
    ASSERT_TRUE(g_out.at.contains("volume-now 32"));
    // This key is not asserted above: if the line never came, operator[] yields a zeroed Snapshot,
    // and 0 fails against 0x0100.
    EXPECT_EQ(g_out.at["mixer-step set-volume 32"].volume, 0x0100u); // the initial maximum
    EXPECT_EQ(g_out.at["mixer-step set-mute"].volume, 0x0080u);      // 32 steps of 4
    EXPECT_EQ(g_out.at["mixer-step set-mute"].mute, 0u);
    // The key names the step about to start, so the state seen here is the result of set-mute; the
    // effect of set-unmute shows at "volume-now 32".
    EXPECT_EQ(g_out.at["mixer-step set-unmute"].mute, 1u);
    EXPECT_EQ(g_out.at["volume-now 32"].mute, 0u);
    EXPECT_TRUE(has("switch-now on"));
    // ALSA counts in steps: 64 steps of 4 make 256, the 0x0100 seen as the initial maximum.
    const auto info = starting("volume-info: ");
    EXPECT_TRUE(std::any_of(info.begin(), info.end(), [](const std::string& l) {
        return l.find("min=0,max=64,step=0") != std::string::npos;
    })) << "volume range as ALSA reports it";
}

TEST_F(Interop, RawReaderGetsSpectrumFramesOfTheTone)
{
    const auto& b = g_out.acm;
    // A frame is 66 bytes: FF FF, then 64 signed coefficients. The reader may start in the middle
    // of one, so the search moves on byte by byte until two frames follow each other. If none do,
    // the checks below fail on the header or on the count.
    std::size_t start = 0;
    while (start + 67 < b.size() && sim::frames::back_to_back(b, start) < 2)
        ++start;
    // The first frames after the port opens can be old ones, from before the tone: those up
    // to the first that shows it are passed over, and every frame after it must show it.
    std::vector<int> strongest;
    // Steps by whole frames and leaves out a partial one at the end. The header checks catch a
    // lost or extra byte, which would shift all that follows.
    for (std::size_t at = start; at + 66 <= b.size(); at += 66) {
        ASSERT_EQ(b[at], 0xFF) << "frame at " << at;
        ASSERT_EQ(b[at + 1], 0xFF) << "frame at " << at;
        // Starting from -1 lets coefficient 0 win in an all-zero frame; on a tie the lower index
        // stays.
        int best = 0, best_magnitude = -1;
        for (int k = 0; k < 64; ++k) {
            // Widened to int before abs, so that the byte 80, which is -128, gives 128.
            const int magnitude =
                std::abs(static_cast<int>(static_cast<std::int8_t>(b[at + 2 + k])));
            if (magnitude > best_magnitude) {
                best = k;
                best_magnitude = magnitude;
            }
        }
        // Strongest indices 0, 5, 12, 12 are stored as 12, 12; a 5 after the first 12 would be
        // stored too and fail below.
        if (!strongest.empty() || best == kToneBin) strongest.push_back(best);
    }
    // Without a minimum the loop below would pass on an empty list.
    ASSERT_GE(strongest.size(), 5u) << b.size() << " bytes read";
    for (int k : strongest)
        EXPECT_EQ(k, kToneBin);
}

TEST_F(Interop, TtySpeedReachesTheUartDivisor)
{
    ASSERT_TRUE(g_out.at.contains("line-step 115200"));
    ASSERT_TRUE(g_out.at.contains("done"));
    // The quotients are 26.04 and 156.25; the divisor keeps the whole part.
    EXPECT_EQ(g_out.at["line-step 115200"].divisor, 26u); // 3 000 000 / 115200, truncated
    EXPECT_EQ(g_out.at["done"].divisor, 156u);            // 3 000 000 / 19200
}

TEST_F(Interop, NoControlRequestTimedOut)
{
    // The kernel unlinks a control URB only when it has waited 5 s for it.
    EXPECT_EQ(g_out.transfers.control_unlinked, 0u);
}

// The kernel's drivers had the device from its import to the end of the scenario (streams
// started and stopped, URBs unlinked): replayed without them, the board answers the same.
TEST_F(Interop, TheRecordOfTheKernelsRunReplaysToTheSameRepliesAndCycles)
{
    // Receives the simulator's error output, where the checks below look for its report.
    const std::string out = record_path().string() + ".out";
    const std::string cmd = "'" + g_paths.sim.string() + "' run --firmware '" +
                            g_paths.elf.string() + "' --replay '" + record_path().string() +
                            "' --fast --quiet 2>'" + out + "'";
    std::printf("[ figures  ] record of the guest's %.1f s (%.0f s of sound): %ju bytes\n",
                g_out.board_seconds, kToneSeconds,
                static_cast<std::uintmax_t>(fs::file_size(record_path())));
    // Zero only if the shell could run the command and it exited with 0.
    const int status = std::system(cmd.c_str());
    std::ifstream in(out);
    // Read in full before the files are removed, and they are removed before the checks, so a
    // failed check leaves neither behind.
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    fs::remove(out);
    fs::remove(record_path());
    EXPECT_EQ(status, 0) << text;
    EXPECT_NE(text.find("the replay matches the record"), std::string::npos) << text;
    // Ties the replay to this run: the totals must read the same as those taken when the record
    // was finished.
    EXPECT_NE(text.find(g_out.recorded), std::string::npos) << g_out.recorded << "\n" << text;
    // A run without unlinked URBs would replay without testing that path.
    EXPECT_GT(g_out.transfers.unlinked, 0u) << "the kernel unlinked nothing to replay";
}

TEST_F(Interop, NeitherSideSawTheProtocolBroken)
{
    for (const std::string& e : starting("kernel-error: "))
        ADD_FAILURE() << "guest kernel: " << e;
    // As with the "fail" lines, front() is reached only when the list is not empty.
    EXPECT_TRUE(g_out.board_faults.empty()) << g_out.board_faults.front();
    for (const std::string& p : g_out.host_problems)
        ADD_FAILURE() << p;
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Options come in pairs, and a last flag without a value is not read. InitGoogleTest has to
    // run first, as it takes its own flags out of argv.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--firmware")
            g_paths.elf = argv[i + 1];
        else if (flag == "--guest")
            g_paths.guest = argv[i + 1];
        else if (flag == "--mkcpio")
            g_paths.mkcpio = argv[i + 1];
        else if (flag == "--script")
            g_paths.script = argv[i + 1];
        else if (flag == "--sim")
            g_paths.sim = argv[i + 1];
        else {
            std::cerr << "usbip_interop_test: unknown option " << flag << "\n";
            return 2;
        }
    }
    if (g_paths.elf.empty() || g_paths.guest.empty() || g_paths.mkcpio.empty() ||
        g_paths.script.empty() || g_paths.sim.empty()) {
        std::cerr
            << "usage: usbip_interop_test --firmware ELF --guest DIR --mkcpio mkcpio.py --script "
               "guest-test.sh --sim korvana-sim\n";
        return 2;
    }
    return RUN_ALL_TESTS();
}
