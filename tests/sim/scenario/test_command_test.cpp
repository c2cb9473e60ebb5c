// `korvana-sim test` run as a user runs it, on the firmware image: what it prints, its exit
// status, its JUnit report and what a failure keeps.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Outcome {
    int status = -1;
    std::string output; // standard output and error together
};

std::string quoted(const std::string& arg)
{
    std::string q = "'";
    for (char c : arg)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

class TestCommand : public testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() /
               ("korvana-scenario-" + std::to_string(::getpid()) + "-" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path write(const std::string& name, const std::string& text)
    {
        const auto path = dir_ / name;
        std::ofstream(path) << text;
        return path;
    }

    Outcome run(const std::vector<std::string>& args,
                const std::string& firmware = KORVANA_ELF_PATH,
                const std::string& command_name = "test")
    {
        std::string command = "cd " + quoted(dir_.string()) + " && " + KORVANA_SIM_PROGRAM + " " +
                              command_name + " --firmware " + quoted(firmware);
        for (const auto& a : args)
            command += " " + quoted(a);
        command += " 2>&1";
        Outcome r;
        FILE* pipe = ::popen(command.c_str(), "r");
        if (!pipe) return r;
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            r.output.append(buffer, n);
        const int status = ::pclose(pipe);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return r;
    }

    fs::path dir_;
};

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The line of `file` that holds `text`, from 1.
int line_of(const fs::path& file, const std::string& text)
{
    std::ifstream in(file);
    int n = 0;
    for (std::string line; std::getline(in, line);) {
        ++n;
        if (line.find(text) != std::string::npos) return n;
    }
    return 0;
}

const char* kPassing = R"(name: passing
steps:
  - expect_host: configured
  - frame: {all_below: 2}
)";

const char* kFailing = R"(name: failing <&> "quoted"
steps:
  - expect_host: configured
  - expect_port: {text: "never sent", within: 200ms}
  - expect_led: {state: on, for: 1s}
  - wait: 100ms
)";

const char* kTimeLimited = R"(name: time-limited
limit: 300ms
steps:
  - expect_host: configured
  - wait: 1s
  - wait: 1s
)";

TEST_F(TestCommand, ReportsEachFailingStepAndEndsWithTheWorstStatus)
{
    write("a_pass.yaml", kPassing);
    write("b_fail.yaml", kFailing);
    write("c_limit.yaml", kTimeLimited);
    const Outcome r = run({"--junit", "report.xml", "."});
    EXPECT_EQ(r.status, 3) << r.output; // a time limit outranks a failing step

    // One line per failing step: file, line, board time, what was seen.
    const std::regex port_line("b_fail\\.yaml:4: at 0\\.[0-9]{3} s: expect_port: 'never sent' did "
                               "not come on the port within 200 ms; .*");
    const std::regex led_line("b_fail\\.yaml:5: at 0\\.[0-9]{3} s: expect_led: the LED went off "
                              "after [0-9.]+ ms");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(r.output, m, port_line)) << r.output;
    EXPECT_TRUE(std::regex_search(r.output, m, led_line)) << r.output;
    EXPECT_NE(r.output.find("c_limit.yaml:5: at 0.300 s: wait: the scenario's time limit of "
                            "300 ms was reached"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("c_limit.yaml:6"), std::string::npos) << "steps after the limit ran";
    EXPECT_NE(r.output.find("3 scenarios: 1 passed, 1 failed, 1 ended by their time limit"),
              std::string::npos)
        << r.output;

    const std::string junit = read_file(dir_ / "report.xml");
    EXPECT_NE(junit.find("tests=\"3\" failures=\"1\" errors=\"1\""), std::string::npos) << junit;
    EXPECT_NE(junit.find("<failure message=\"./b_fail.yaml:4: at"), std::string::npos) << junit;
    EXPECT_NE(junit.find("name=\"failing &lt;&amp;&gt; &quot;quoted&quot;\""), std::string::npos)
        << junit;
    // Well-formed for an XML reader, as CI reads it.
    EXPECT_EQ(std::system(("python3 -c 'import sys, xml.etree.ElementTree as E; "
                           "E.parse(sys.argv[1])' " +
                           quoted((dir_ / "report.xml").string()))
                              .c_str()),
              0)
        << junit;
    EXPECT_NE(junit.find("<error message="), std::string::npos) << junit;
    EXPECT_NE(junit.find("b_fail.yaml:5: at"), std::string::npos) << junit;

    // The capture of the last second before the first failure, beside the report.
    const auto capture = dir_ / "report-failures" / "b_fail" / "last-second.pcap";
    const std::string pcap = read_file(capture);
    ASSERT_GT(pcap.size(), 24u + 16u) << "no packets kept in " << capture;
    EXPECT_EQ(pcap.substr(0, 4), std::string("\x4d\x3c\xb2\xa1", 4));
    EXPECT_TRUE(fs::exists(dir_ / "report-failures" / "c_limit" / "last-second.pcap"));
    EXPECT_FALSE(fs::exists(dir_ / "report-failures" / "a_pass"));

    // And a snapshot of the board a run goes on from in a new process, with the same image.
    const auto snapshot = dir_ / "report-failures" / "b_fail" / "board.snapshot";
    ASSERT_TRUE(fs::exists(snapshot)) << r.output;
    EXPECT_NE(r.output.find("go on from it: korvana-sim run --from " +
                            std::string("report-failures/b_fail/board.snapshot")),
              std::string::npos)
        << r.output;
    const Outcome on =
        run({"--from", snapshot.string(), "--duration", "0.3", "--no-rolling-record"},
            KORVANA_ELF_PATH, "run");
    EXPECT_EQ(on.status, 0) << on.output;
    EXPECT_NE(on.output.find("going on from " + snapshot.string() + " at board time "),
              std::string::npos)
        << on.output;
}

// A failure while the host enumerates the device again, when the board cannot be saved: the snapshot
// is taken at the first moment after it that it can, and says so; a `run` goes on from it and
// its own snapshot is one a scenario starts from.
TEST_F(TestCommand, AFailureDuringTheEnumerationKeepsASnapshotFromTheFirstMomentItCan)
{
    write("early.yaml", R"(steps:
  - expect_host: configured
  - bus_reset
  - expect_host: {configured: true, within: 1ms}
)");
    const Outcome r = run({"early.yaml"});
    EXPECT_EQ(r.status, 1) << r.output;
    const std::regex note(
        "the snapshot is from [0-9.]+ s, the first moment it could be saved \\(at "
        "the failure the host is [a-z ]+\\)");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(r.output, m, note)) << r.output;
    const auto kept = dir_ / "scenario-failures" / "early" / "board.snapshot";
    ASSERT_TRUE(fs::exists(kept)) << r.output;

    const Outcome on = run({"--from", kept.string(), "--duration", "0.5", "--no-rolling-record",
                            "--snapshot", "run.snapshot"},
                           KORVANA_ELF_PATH, "run");
    ASSERT_EQ(on.status, 0) << on.output;
    write("after_run.yaml", R"(from: run.snapshot
steps:
  - expect_host: {configured: true, for: 1ms}
  - open_port # nobody read it in the run
  - frame: {all_below: 2, within: 100ms}
)");
    const Outcome from_run = run({"after_run.yaml"});
    EXPECT_EQ(from_run.status, 0) << from_run.output;
}

// A scenario starts from the snapshot another saves (run first, whatever the order of the
// files); one the run does not make must be there and fit the image, else nothing runs.
TEST_F(TestCommand, AScenarioStartsFromASnapshot)
{
    write("a_from.yaml", R"(from: snaps/playing.snapshot
steps:
  - expect_host: {configured: true, streaming: true, within: 1ms}
)");
    write("b_save.yaml", R"(steps:
  - play: tone:2000:2000
  - frame: {peak: 7, within: 1s}
  - save_snapshot: snaps/playing.snapshot
  - wait: 1ms
)");
    Outcome r = run({"--jobs", "1", "a_from.yaml", "b_save.yaml"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("a_from.yaml:1:7: from: "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("give from: the sound it was taken with"), std::string::npos)
        << r.output;
    write("a_from.yaml", R"(from: {snapshot: snaps/playing.snapshot, sound: tone:2000:2000}
steps:
  - expect_host: {configured: true, streaming: true, within: 1ms}
  - frame: {peak: 7, within: 100ms}
)");
    r = run({"--jobs", "1", "a_from.yaml", "b_save.yaml"});
    EXPECT_EQ(r.status, 0) << r.output;

    // Errors at the `from` of the file, before any scenario runs.
    const auto saved = read_file(dir_ / "snaps" / "playing.snapshot");
    std::ofstream(dir_ / "damaged.snapshot", std::ios::binary)
        << saved.substr(0, 100) + "x" + saved.substr(101);
    write("other_image.yaml", R"(steps:
  - expect_host: configured
  - save_snapshot: other.snapshot
)");
    ASSERT_EQ(run({"other_image.yaml"}, KORVANA_SHIFTED_ELF).status, 0);
    const struct {
        const char* file;
        const char* says;
    } cases[] = {
        {"missing.snapshot", "missing.snapshot: "},
        {"damaged.snapshot", "damaged"},
        {"other.snapshot", "image"},
    };
    for (const auto& c : cases) {
        write("start.yaml",
              std::string("name: start\nfrom: ") + c.file + "\nsteps:\n  - wait: 1ms\n");
        const Outcome e = run({"start.yaml"});
        EXPECT_EQ(e.status, 2) << c.file << ": " << e.output;
        EXPECT_NE(e.output.find("start.yaml:2:7: from: "), std::string::npos) << e.output;
        EXPECT_NE(e.output.find(c.says), std::string::npos) << c.file << ": " << e.output;
        EXPECT_EQ(e.output.find("1 scenario:"), std::string::npos) << "it ran: " << e.output;
    }
}

TEST_F(TestCommand, AFileThatDoesNotParseStopsTheRunBeforeAnyBoard)
{
    write("good.yaml", kPassing);
    write("bad.yaml", "steps:\n  - wait: 1s\n  - wiat: 2s\n");
    const Outcome r = run({"good.yaml", "bad.yaml"});
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_NE(r.output.find("bad.yaml:3:5: unknown step 'wiat'"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("pass "), std::string::npos) << r.output;
}

TEST_F(TestCommand, UsageErrorsExitWithTwo)
{
    write("good.yaml", kPassing);
    struct Case {
        std::vector<std::string> args;
        std::string firmware;
        const char* message;
    };
    const Case cases[] = {
        {{"--frobnicate", "good.yaml"}, KORVANA_ELF_PATH, "unknown option --frobnicate"},
        {{}, KORVANA_ELF_PATH, "no scenario files given"},
        {{"missing.yaml"}, KORVANA_ELF_PATH, "missing.yaml: cannot read the file"},
        {{"--filter", "nothing-like-it", "good.yaml"}, KORVANA_ELF_PATH, "no scenario matches"},
        {{"--jobs", "many", "good.yaml"}, KORVANA_ELF_PATH, "--jobs: 'many'"},
        {{"good.yaml"}, (dir_ / "good.yaml").string(), "good.yaml is not an ELF file"},
        {{"--junit", "./good.yaml", "good.yaml"},
         KORVANA_ELF_PATH,
         "would overwrite the scenario file"},
    };
    for (const auto& c : cases) {
        const Outcome r = run(c.args, c.firmware);
        EXPECT_EQ(r.status, 2) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    }
    EXPECT_EQ(read_file(dir_ / "good.yaml"), kPassing);
}

TEST_F(TestCommand, FilterRunsTheMatchingScenarios)
{
    write("one.yaml", kPassing);
    write("two.yaml", kFailing);
    const Outcome r = run({"--filter", "pass", "one.yaml", "two.yaml"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("1 scenario: 1 passed"), std::string::npos) << r.output;
}

// Each kind of step, expecting what the device does not do, says what it saw instead.
TEST_F(TestCommand, EachFailingStepSaysWhatItSaw)
{
    const auto file = write("wrong.yaml", R"(steps:
  - expect_host: {streaming: true, within: 100ms}
  - control: {request_type: 0x80, request: 8, length: 1, expect: stall}
  - control: {request_type: 0x80, request: 6, value: 0x0700, length: 9}
  - frame: {none_for: 200ms}
  - frame: {peak: 20, within: 200ms}
  - expect_led: {blinking: 100ms, within: 2s}
  - expect_led: {state: on, within: 100ms}
  - expect_uart: {text: "x", within: 100ms}
  - send_uart: "hi"
  - expect_port: {bytes: "68 69", absent_for: 300ms}
  - expect_watchmen: {stack_below: 16}
  - unplug
  - send_port: "late"
  - plug
  - plug
)");
    const Outcome r = run({file.filename().string()});
    EXPECT_EQ(r.status, 1) << r.output;
    const char* expected[] = {
        ":2: at 0.[0-9]+ s: expect_host: after 100 ms the host saw: attached, enumerated, "
        "configured, not streaming, not suspended",
        ":3: at [0-9.]+ s: control: it answered 01 instead of stalling",
        ":4: at [0-9.]+ s: control: the device stalled it",
        ":5: at [0-9.]+ s: frame: a frame came after [0-9]+(\\.[0-9])? ms",
        ":6: at [0-9.]+ s: frame: none of [0-9]+ frames in 200 ms had peak at bin 20; the last: "
        "peak at bin 0 \\([01]\\)",
        ":7: at [0-9.]+ s: expect_led: the LED changed 312.5 ms after its previous change, not "
        "100 ms",
        ":8: at [0-9.]+ s: expect_led: the LED stayed off for 100 ms",
        ":9: at [0-9.]+ s: expect_uart: 'x' did not come from the UART within 100 ms; nothing came",
        ":11: at [0-9.]+ s: expect_port: 68 69 came on the port \\(last bytes: 68 69\\)",
        ":12: at [0-9.]+ s: expect_watchmen: the stack's peak is [0-9]+ bytes, not below 16",
        ":14: at [0-9.]+ s: send_port: the device is unplugged",
        ":16: at [0-9.]+ s: plug: the device is plugged in already",
    };
    for (const char* line : expected)
        EXPECT_TRUE(std::regex_search(r.output, std::regex("wrong\\.yaml" + std::string(line))))
            << line << "\n"
            << r.output;
}

// A board that halts ends its scenario at once with the halt report, the registers indented
// below the failure line.
TEST_F(TestCommand, ABoardThatStopsEndsItsScenario)
{
    const auto file = write("halts.yaml", "steps:\n  - wait: 10ms\n  - expect_host: configured\n");
    const Outcome r = run({file.filename().string()}, KORVANA_LOCKUP_ELF);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(
        std::regex_search(r.output, std::regex("halts\\.yaml:2: at 0\\.0[0-9]+ s: wait: the "
                                               "board stopped: [^\n]*lock-up")))
        << r.output;
    EXPECT_TRUE(std::regex_search(r.output, std::regex("\n      [^\n]*r0"))) << r.output;
    EXPECT_EQ(r.output.find("halts.yaml:3"), std::string::npos) << r.output;
}

// What the host is told while the device is being enumerated again holds once it is configured:
// a sound stopped or started, the port closed or opened.
TEST_F(TestCommand, ChangesDuringAnEnumerationHoldOnceConfigured)
{
    const auto file = write("again.yaml", R"(steps:
  - expect_host: configured
  - play: tone:2000:2000
  - expect_host: streaming
  - bus_reset
  - expect_host: {configured: false, within: 5ms}
  - stop_sound
  - close_port
  - expect_host: {configured: true, within: 500ms}
  - expect_host: {streaming: false, for: 100ms}
  - frame: {none_for: 300ms}
  - bus_reset
  - expect_host: {configured: false, within: 5ms}
  - play: tone:4000:2000
  - open_port
  - expect_host: {configured: true, streaming: true, within: 500ms}
  - frame: {peak: 15, within: 500ms}
)");
    const Outcome r = run({file.filename().string()});
    EXPECT_EQ(r.status, 0) << r.output;
}

// The examples on all cores print what they print on one, in the same order.
TEST_F(TestCommand, JobsRunFilesInParallelWithTheSameResults)
{
    // Board times are the same on any number of cores; wall times are not.
    auto without_wall = [](const std::string& text) {
        return std::regex_replace(text, std::regex("[0-9.]+ s wall(, [0-9]+ jobs?)?"), "");
    };
    fs::copy(KORVANA_SCENARIOS, dir_ / "scenarios");
    const Outcome one = run({"--jobs", "1", "scenarios"});
    const Outcome all = run({"--jobs", "0", "scenarios"});
    EXPECT_EQ(one.status, 0) << one.output;
    EXPECT_EQ(without_wall(one.output), without_wall(all.output));
}

// An image whose frames are one bin late: the spectrum scenario fails at its tone's step and
// says where the peak is instead.
TEST_F(TestCommand, APlantedShiftOfOneBinFailsTheSpectrumScenario)
{
    ASSERT_TRUE(fs::exists(KORVANA_SHIFTED_ELF)) << KORVANA_SHIFTED_ELF << " not built";
    // A copy beside the others, so that the lines name it by a short path.
    const fs::path spectrum = dir_ / "spectrum.yaml";
    fs::copy_file(fs::path(KORVANA_SCENARIOS) / "spectrum.yaml", spectrum);
    const int line = line_of(spectrum, "peak: 7, bin: 9, above: 30");
    ASSERT_GT(line, 0);
    const Outcome r = run({spectrum.filename().string()}, KORVANA_SHIFTED_ELF);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("spectrum.yaml:" + std::to_string(line) + ": at 0.5"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("frames in 500 ms had peak at bin 7, bin 9 above 30; the last: peak "
                            "at bin 8"),
              std::string::npos)
        << r.output;
    // The same file passes on the real image.
    EXPECT_EQ(run({spectrum.filename().string()}).status, 0);
}

} // namespace
