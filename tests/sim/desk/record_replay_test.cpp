// Records, replays and snapshots of `korvana-sim run`, from outside: a streaming run with
// sound, port traffic and UART bytes is recorded, replayed without the desk and compared byte
// for byte; a snapshot taken on the way lets a new process finish the run the same way; bad
// files are refused with one line.
#include "run_harness.h"

#include "sim/core/snapshot_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>

#include <signal.h>

namespace desk_test {
namespace {

// Gives each test its own directory and the steps they share: building a command line, making a
// recorded run, and pulling totals and file bytes out of the results.
class RecordReplay : public ::testing::Test {
protected:
    // A FAIL here keeps the test body from running, so a missing image shows as one clear message
    // and not as a string of failed runs.
    void SetUp() override
    {
        if (!std::filesystem::is_regular_file(firmware_image()))
            FAIL() << "firmware image " << firmware_image()
                   << " missing: build it with `make firmware`";
        std::ofstream(dir / "uart.txt") << "bytes for the board's UART\n";
    }
    // The options common to each run come first. A replay thus gets no --audio and no --uart-file
    // unless a test adds them, and has to take those inputs from the record.
    std::vector<std::string> args(std::vector<std::string> more) const
    {
        std::vector<std::string> a{
            "run",    "--firmware", firmware_image(), "--port", (dir / "port").string(),
            "--fast", "--quiet"};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }
    // A streaming run made with --record: what the program on the port read, and the totals
    // the run gave for its record.
    struct Recorded {
        std::vector<std::uint8_t> port;
        std::string totals;
    };
    // Uses EXPECT because a fatal assertion can't be used in a function that returns a value. A
    // run that went wrong therefore still returns, and callers check that the totals aren't empty
    // before relying on them.
    Recorded record(const std::string& audio, const std::string& stdin_file,
                    std::vector<std::string> more)
    {
        auto a = args({"--audio", audio, "--uart-file", (dir / "uart.txt").string(), "--duration",
                       "2.5", "--record", (dir / "run.rec").string()});
        a.insert(a.end(), more.begin(), more.end());
        SimProcess sim(dir, a, stdin_file);
        Recorded r;
        // The link has to be there before the port can be opened through it.
        EXPECT_TRUE(sim.wait_for_link(dir / "port")) << sim.error_output();
        SerialPort port(dir / "port");
        port.set_line(B115200);
        port.read_for(3s, r.port, 2000);
        port.write("bytes for bulk OUT"); // nothing reads them on the board; they still go in
        // Takes the rest of the stream before waiting for the exit, so that the program's side of
        // the port is still being read while the run goes on.
        port.read_for(60s, r.port);
        EXPECT_EQ(sim.wait(60s), 0) << sim.error_output();
        r.totals = totals(sim.error_output(), "record written: [0-9]+ bytes; ");
        return r;
    }
    // "board time S s, N cycles, ..." after `lead`.
    static std::string totals(const std::string& text, const std::string& lead)
    {
        std::smatch m;
        // The lead is itself part of the pattern, so it may hold things like [0-9]+, but a group
        // of its own would shift m[1]. Text without a match gives an empty string.
        const std::regex line(lead + "(board time [0-9.]+ s, [0-9]+ cycles, [^\n]*)");
        return std::regex_search(text, m, line) ? m[1].str() : "";
    }
    // The 64-bit FNV-1a hash as 16 hex digits with leading zeros, the form in which the totals
    // print it. The multiplication wraps modulo 2^64, which the hash relies on; no bytes at all
    // give cbf29ce484222325.
    static std::string fnv(const std::vector<std::uint8_t>& bytes)
    {
        std::uint64_t h = 0xCBF29CE484222325ull;
        for (auto b : bytes)
            h = (h ^ b) * 0x100000001B3ull;
        char text[24];
        std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
        return text;
    }
    // A file that can't be opened gives an empty vector, so comparing two files needs a check that
    // there was something in them.
    static std::vector<std::uint8_t> file(const std::filesystem::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    TempDir dir;
};

TEST_F(RecordReplay, AStreamingRunReplaysToTheSameBytesCaptureAndCycles)
{
    {
        std::ofstream raw(dir / "samples.raw", std::ios::binary);
        // Each sample is two bytes, low byte first: i = 300 gives 2C 01. The mask on the high byte
        // keeps values within 0 to 4095, so the ramp starts again at i = 4096. The enclosing
        // braces close the file before a run reads it.
        for (int i = 0; i < 2 * 32000; ++i) // a ramp, as a live input delivers it
            raw.put(char(i & 0xFF)).put(char((i >> 8) & 0x0F));
    }
    // The two ways sound gets in: made by the simulator, or read from standard input, which the
    // file stands for.
    const struct {
        const char* name;
        std::string audio, stdin_file;
    } cases[] = {{"generated", "tone:1000:8000", ""},
                 {"live", "-", (dir / "samples.raw").string()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases write to the same file names, so each replay has to follow its own recording
        // before the next case overwrites it.
        const Recorded r =
            record(c.audio, c.stdin_file, {"--capture", (dir / "recorded.pcap").string()});
        ASSERT_NE(r.totals, "");
        EXPECT_TRUE(contains(r.port, "bytes for the board's UART\n"));

        SimProcess replay(dir, args({"--replay", (dir / "run.rec").string(), "--capture",
                                     (dir / "replayed.pcap").string(), "--port-file",
                                     (dir / "port.bytes").string()}));
        ASSERT_EQ(replay.wait(60s), 0) << replay.error_output();
        // Equal text here means equal board time, cycles and the rest of the totals line; the
        // check above ruled out two empty strings.
        EXPECT_EQ(totals(replay.error_output(), "the replay matches the record: "), r.totals)
            << replay.error_output();
        // The replay hands on what the program read (all of it, unless the run's end left a
        // tail undelivered), and what the record counted.
        const auto replayed = file(dir / "port.bytes");
        // Has to be fatal: the std::equal below takes its length from the first range alone and
        // would read past the end of a shorter replay.
        ASSERT_GE(replayed.size(), r.port.size());
        EXPECT_TRUE(std::equal(r.port.begin(), r.port.end(), replayed.begin()));
        EXPECT_NE(r.totals.find(std::to_string(replayed.size()) + " port bytes (hash " +
                                fnv(replayed) + ")"),
                  std::string::npos)
            << r.totals;
        const auto captured = file(dir / "recorded.pcap");
        // Keeps two missing or nearly empty captures from passing as equal.
        EXPECT_GT(captured.size(), 100'000u);
        EXPECT_TRUE(captured == file(dir / "replayed.pcap")) << "the captures differ";
    }
}

// The snapshot falls at 1.2 s of a 2.5 s run, and the replay from it must still report the totals
// of the whole run, so what was counted before the snapshot has to come back with it.
TEST_F(RecordReplay, ASnapshotTakenOnTheWayFinishesTheRunTheSameWayInANewProcess)
{
    const Recorded r = record("tone:1000:8000", "",
                              {"--snapshot", (dir / "mid.snap").string(), "--snapshot-at", "1.2"});
    ASSERT_NE(r.totals, "");
    ASSERT_TRUE(std::filesystem::exists(dir / "mid.snap"));

    SimProcess replay(
        dir, args({"--replay", (dir / "run.rec").string(), "--from", (dir / "mid.snap").string()}));
    ASSERT_EQ(replay.wait(60s), 0) << replay.error_output();
    EXPECT_EQ(totals(replay.error_output(), "the replay matches the record: "), r.totals)
        << replay.error_output();

    // A plain run goes on from it too, given the same sound, and refuses without it.
    SimProcess on(dir, args({"--from", (dir / "mid.snap").string(), "--audio", "tone:1000:8000",
                             "--duration", "1.5"}));
    EXPECT_EQ(on.wait(60s), 0) << on.error_output();
    // The same command without the sound, so the missing sound is what the refusal must be about.
    SimProcess silent(dir, args({"--from", (dir / "mid.snap").string(), "--duration", "1.5"}));
    EXPECT_EQ(silent.wait(60s), 1);
    EXPECT_NE(silent.error_output().find("this run has none"), std::string::npos)
        << silent.error_output();
}

// A moment that cannot be saved (the host enumerating the device) is said as what it is, and
// the snapshot comes at the first moment that can.
TEST_F(RecordReplay, ASnapshotAskedForWhileTheHostEnumeratesWaitsAndSaysWhy)
{
    // The request comes at 0.05 s and the run ends at 0.3 s, which leaves time for another try.
    SimProcess sim(dir, args({"--snapshot", (dir / "early.snap").string(), "--snapshot-at", "0.05",
                              "--duration", "0.3"}));
    ASSERT_EQ(sim.wait(60s), 0) << sim.error_output();
    const std::string out = sim.error_output();
    EXPECT_NE(out.find("no snapshot now: the host is enumerating the device; trying again\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("damaged"), std::string::npos) << out;
    // Accepts board times from 0.05 s to just under 0.10 s, so the snapshot has to follow soon
    // after the request and not only at the end of the run.
    EXPECT_TRUE(
        std::regex_search(out, std::regex(R"(snapshot written to \S+ at board time 0\.0[5-9])")))
        << out;
}

TEST_F(RecordReplay, SigusrOneWritesTheLastMinutesWhichReplayFromTheirSnapshot)
{
    // No --duration is given: this run goes on until the SIGINT below, which must still end it
    // with exit code 0.
    SimProcess sim(
        dir, args({"--audio", "tone:1000:8000", "--rolling-record", (dir / "last.rec").string()}));
    ASSERT_TRUE(sim.wait_for_link(dir / "port")) << sim.error_output();
    SerialPort port(dir / "port");
    port.set_line(B115200);
    std::vector<std::uint8_t> stream;
    // Progress is measured in bytes because with --fast the wall clock says little about board
    // time.
    port.read_for(60s, stream, 250'000); // past the first snapshot of the rolling record (10 s)
    sim.signal(SIGUSR1);
    // Waiting here before the interrupt shows that the running process wrote the file on SIGUSR1,
    // and not on its way out.
    ASSERT_TRUE(sim.wait_for_file(dir / "last.rec", 30s)) << sim.error_output();
    sim.signal(SIGINT);
    ASSERT_EQ(sim.wait(30s), 0) << sim.error_output();
    EXPECT_NE(sim.error_output().find("the record of the last minutes is in"), std::string::npos)
        << sim.error_output();

    SimProcess replay(dir, args({"--replay", (dir / "last.rec").string()}));
    ASSERT_EQ(replay.wait(60s), 0) << replay.error_output();
    EXPECT_NE(replay.error_output().find("the replay matches the record"), std::string::npos)
        << replay.error_output();
    EXPECT_EQ(replay.error_output().find("inputs from board time 0.000000 s"), std::string::npos)
        << "it starts at a snapshot, not at reset: " << replay.error_output();
}

// Starts from one good record and one good snapshot and spoils copies of them, so each refusal can
// be put down to a single change.
TEST_F(RecordReplay, DamagedTruncatedAndForeignFilesAreRefused)
{
    const Recorded r = record("tone:1000:8000", "", {"--snapshot", (dir / "end.snap").string()});
    ASSERT_NE(r.totals, "");
    // The stream is a temporary that closes at the end of its statement, so the file is complete
    // by the time its path is returned to the table.
    const auto write = [&](const std::string& name, std::vector<std::uint8_t> bytes) {
        std::ofstream(dir / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return (dir / name).string();
    };
    const auto rec = file(dir / "run.rec");
    const auto snap = file(dir / "end.snap");
    auto damaged_rec = rec, damaged_snap = snap, other_rec = rec, other_snap = snap;
    damaged_rec[rec.size() / 2] ^= 1;
    damaged_snap[snap.size() / 2] ^= 1;
    // Nothing else in the record is adjusted to this change, yet the message expected is the one
    // about the firmware, not the one about damage.
    other_rec[12] ^= 1; // the flash hash in the header
    // The payload is the snapshot without its header and its last 8 bytes. Sealing it again under
    // a flash hash with one bit flipped leaves the firmware as the one thing that doesn't fit.
    const std::span payload(snap.begin() + sim::snapshot::kHeaderBytes, snap.end() - 8);
    std::uint64_t flash;
    // The hash starts at byte 12, which isn't a multiple of 8, so it is copied out rather than
    // read through a pointer.
    std::memcpy(&flash, snap.data() + 12, 8);
    other_snap = sim::snapshot::seal(sim::snapshot::kSnapshot, payload, flash ^ 1);
    // Besides spoiled files, each option is given the other's intact file: a good snapshot is
    // still no record, and a good record no snapshot.
    const struct {
        const char* option;
        std::string path;
        const char* says;
    } cases[] = {
        {"--replay", write("d.rec", damaged_rec), "damaged"},
        {"--replay", write("t.rec", {rec.begin(), rec.end() - 30}), "truncated"},
        {"--replay", write("f.rec", {'h', 'e', 'l', 'l', 'o'}), "not a record"},
        {"--replay", write("o.rec", other_rec), "another firmware image"},
        {"--replay", (dir / "end.snap").string(), "not a record"},
        {"--from", write("d.snap", damaged_snap), "damaged"},
        {"--from", write("t.snap", {snap.begin(), snap.end() - 30}), "truncated"},
        {"--from", (dir / "run.rec").string(), "not a snapshot"},
        {"--from", write("o.snap", other_snap), "another firmware image"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto a = args({c.option, c.path, "--duration", "1"});
        // A snapshot of a run with sound is refused when the new run has none, which would hide
        // the fault meant here.
        if (std::string(c.option) == "--from") a.insert(a.end(), {"--audio", "tone:1000:8000"});
        SimProcess sim(dir, a);
        EXPECT_EQ(sim.wait(30s), 1);
        const std::string error = sim.error_output();
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        // Exactly one newline: the refusal is a single line with nothing before or after it.
        EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
    }
}

} // namespace
} // namespace desk_test
