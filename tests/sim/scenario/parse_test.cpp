// Files that do not make a scenario: each gets one message with the position of what is wrong.
#include "sim/scenario/scenario.h"

#include <gtest/gtest.h>

#include <sndfile.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <variant>

namespace sim::scenario {
namespace {

// One row of the table: a file's text and the error parse_scenario() must throw for it. The
// parameterised test runs once per row and checks position and message, while the description
// labels failures and, with its punctuation replaced, names the test.
struct BadFile {
    const char* what;
    const char* text;
    // Both count from 1: in "  - frame: {peek: 8}" the dash is at column 3 and peek at column 13.
    int line, column;
    const char* message; // a part of the message
};

// The position is that of the narrowest thing at fault: the key for an unknown or repeated
// setting, the value for a bad one, the opening brace when settings contradict each other or one
// is lacking. In the binary row "\x7f" and "ELF" are separate literals because a hex escape
// swallows every hex digit after it, and E is one.
const BadFile kBadFiles[] = {
    {"not YAML", "steps: [wait: 1s\n", 2, 1, "not YAML"},
    {"a byte that is no character", "steps:\n  - wait: \"\\\xff\"\n", 2, 14, "escape character: ?"},
    {"binary bytes",
     "\x7f"
     "ELF\x01\x01\x01",
     1, 1, "expected a scenario"},
    {"not a map", "- wait: 1s\n", 1, 1, "expected a scenario"},
    {"nested too deeply",
     "steps: [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["
     "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["
     "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["
     "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["
     "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["
     "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["
     "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["
     "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[",
     1, 1, "nested 500 levels deep"},
    {"no steps", "name: x\n", 1, 1, "has no 'steps'"},
    {"empty steps", "steps: []\n", 1, 8, "expected a list of steps"},
    {"unknown top-level key", "stpes: []\n", 1, 1, "unknown setting 'stpes'"},
    {"unknown step", "steps:\n  - plya: tone:1000\n", 2, 5, "unknown step 'plya'"},
    {"a step that is a list", "steps:\n  - [wait, 1s]\n", 2, 5, "expected a step"},
    {"settings not indented", "steps:\n  - frame:\n    peak: 8\n", 2, 5, "not indented under it"},
    {"two steps in one item", "steps:\n  - wait: 1s\n    play: tone:1000\n", 2, 5,
     "one name with its settings"},
    {"wrong type", "steps:\n  - wait: [1, 2]\n", 2, 11, "wait: expected a value, got a list"},
    {"not a time", "steps:\n  - wait: 5 parsecs\n", 2, 11, "expected a time"},
    {"negative time", "steps:\n  - wait: -1s\n", 2, 11, "expected a time"},
    {"too long a time", "steps:\n  - wait: 2h\n", 2, 11, "expected a time"},
    {"unknown setting", "steps:\n  - frame: {peek: 8}\n", 2, 13, "unknown setting 'peek'"},
    {"setting given twice", "steps:\n  - frame: {peak: 8, peak: 9}\n", 2, 22, "given twice"},
    {"bin out of range", "steps:\n  - frame: {bin: 64, above: 3}\n", 2, 18, "from 0 to 63"},
    {"level above the top", "steps:\n  - frame: {bin: 8, above: 128}\n", 2, 28,
     "no level is above"},
    {"empty range", "steps:\n  - frame: {bin: 3, above: 10, below: 11}\n", 2, 12,
     "no level is above 10 and below 11"},
    {"bin above all_below", "steps:\n  - frame: {all_below: 5, bin: 2, above: 9}\n", 2, 12,
     "cannot be above 9"},
    {"below 0", "steps:\n  - frame: {all_below: 0}\n", 2, 24, "below 0"},
    {"no condition", "steps:\n  - frame: {within: 1s}\n", 2, 12, "at least one condition"},
    {"none_for with more", "steps:\n  - frame: {none_for: 1s, peak: 3}\n", 2, 12, "stands alone"},
    {"IN without length", "steps:\n  - control: {request_type: 0x80, request: 6}\n", 2, 14,
     "needs its length"},
    {"answer from an OUT request",
     "steps:\n  - control: {request_type: 0x00, request: 9, value: 1, expect: [1]}\n", 2, 65,
     "answers no bytes"},
    {"answer longer than wLength",
     "steps:\n  - control: {request_type: 0x80, request: 0, length: 1, expect: [0, 0]}\n", 2, 66,
     "cannot come back for a length of 1"},
    {"data on an IN request",
     "steps:\n  - control: {request_type: 0x80, request: 0, length: 2, data: [1]}\n", 2, 64,
     "has no data to send"},
    {"byte too large", "steps:\n  - send_port: {bytes: [0x100]}\n", 2, 25, "from 0 to 255"},
    {"a bare number as bytes", "steps:\n  - send_port: {bytes: 10}\n", 2, 24, "ambiguous"},
    {"not hex", "steps:\n  - send_port: {bytes: \"ff zz\"}\n", 2, 24, "hex pairs"},
    {"volume too large", "steps:\n  - volume: 0x10000\n", 2, 13, "from 0 to 65535"},
    {"not a boolean", "steps:\n  - mute: maybe\n", 2, 11, "expected true or false"},
    {"standard input", "steps:\n  - play: \"-\"\n", 2, 11, "a live pipe cannot be played"},
    {"bad tone", "steps:\n  - play: tone:99999\n", 2, 11, "not a frequency"},
    {"missing sound file", "steps:\n  - play: {sound: no-such.wav}\n", 2, 19,
     "cannot read sound file"},
    {"blinking watched too briefly", "steps:\n  - expect_led: {blinking: 300ms, within: 500ms}\n",
     2, 17, "three changes"},
    {"unknown LED state", "steps:\n  - expect_led: dim\n", 2, 17, "expected on or off"},
    {"contradictory host", "steps:\n  - expect_host: {attached: false, configured: true}\n", 2, 18,
     "cannot be enumerated"},
    {"within and for", "steps:\n  - expect_host: {configured: true, within: 1s, for: 1s}\n", 2, 18,
     "within or for, not both"},
    {"bad parity", "steps:\n  - line_coding: {parity: purple}\n", 2, 27, "expected none, odd"},
    {"stack beyond SRAM", "steps:\n  - expect_watchmen: {stack_below: 5000}\n", 2, 36,
     "4096 bytes of SRAM"},
    {"argument to a bare step", "steps:\n  - suspend: now\n", 2, 14, "takes no settings"},
    {"zero limit", "limit: 0\nsteps:\n  - wait: 1s\n", 1, 8, "needs some time"},
    {"rate on the port", "steps:\n  - send_port: {text: a, rate: 9600}\n", 2, 26,
     "unknown setting 'rate'"},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BadFile. Without it, failures would print the row as raw bytes.
void PrintTo(const BadFile& bad, std::ostream* out)
{
    *out << bad.what;
}

class BadFileTest : public testing::TestWithParam<BadFile> {};

TEST_P(BadFileTest, IsRefusedWithItsPosition)
{
    const BadFile& bad = GetParam();
    try {
        parse_scenario(bad.text, "dir/bad.yaml");
        // Reached only if nothing was thrown. FAIL() returns from the test, so a file that parses
        // is reported here and not passed over.
        FAIL() << bad.what << ": parsed";
    } catch (const ParseError& e) {
        EXPECT_EQ(e.line(), bad.line) << e.what();
        EXPECT_EQ(e.column(), bad.column) << e.what();
        // Only a part is compared, so the wording around it may change without touching the table.
        EXPECT_NE(std::string(e.what()).find(bad.message), std::string::npos) << e.what();
        // The message has to begin with the file name as it was passed in and the line, for
        // example dir/bad.yaml:2: for an error in the second line.
        EXPECT_TRUE(
            std::string(e.what()).starts_with("dir/bad.yaml:" + std::to_string(bad.line) + ":"))
            << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(Files, BadFileTest, testing::ValuesIn(kBadFiles),
                         [](const auto& param_info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so "IN without length" becomes IN_without_length. The
                             // results must be unique: two descriptions that differ only in
                             // punctuation would clash.
                             std::string name;
                             // The cast matters because std::isalnum is undefined for a negative
                             // char.
                             for (const char* c = param_info.param.what; *c; ++c)
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return name;
                         });

TEST(ScenarioFile, ReadsEveryFormOfItsValues)
{
    const auto s = parse_scenario(R"(name: forms
limit: 2.5s
open_port: false
steps:
  - wait: 250ms
  - wait: 1.5
  - send_uart: {bytes: "ff 00 41", rate: 115200}
  - send_port: {bytes: [0x41, 66]}
  - control: {request_type: 0xA1, request: 0x81, value: 0x0200, index: 0x0200, expect: "00 01"}
  - line_coding: {rate: 115200, data_bits: 7, parity: even, stop_bits: 1.5}
  - expect_led: {blinking: 312.5ms, tolerance: 2ms}
  - bus_reset: {enumerate: false}
  - unplug
)",
                                  "forms.yaml");
    EXPECT_EQ(s.name, "forms");
    // Times are held in nanoseconds: 2.5 s is 2 500 000 000.
    EXPECT_EQ(s.limit, 2'500'000'000u);
    EXPECT_FALSE(s.open_port);
    ASSERT_EQ(s.steps.size(), 9u);
    EXPECT_EQ(std::get<step::Wait>(s.steps[0].action).ns, 250'000'000u);
    // A time without a unit is taken as seconds.
    EXPECT_EQ(std::get<step::Wait>(s.steps[1].action).ns, 1'500'000'000u);
    const auto& uart = std::get<step::Send>(s.steps[2].action);
    EXPECT_EQ(uart.bytes, (Bytes{0xFF, 0x00, 0x41}));
    EXPECT_EQ(uart.rate, 115200u);
    // A list may mix hexadecimal and decimal: 66 is 0x42.
    EXPECT_EQ(std::get<step::Send>(s.steps[3].action).bytes, (Bytes{0x41, 0x42}));
    const auto& c = std::get<step::Control>(s.steps[4].action);
    EXPECT_EQ(c.setup.length, 2u); // from the answer
    EXPECT_EQ(c.answer, (Bytes{0x00, 0x01}));
    const auto& coding = std::get<step::LineCoding>(s.steps[5].action).coding;
    // The fields are in the order of the USB CDC line coding: rate, stop bits, parity, data bits.
    // There 1 stands for 1.5 stop bits and 2 for even parity.
    EXPECT_EQ(coding, (usb::LineCoding{115200, 1, 2, 7}));
    const auto& led = std::get<step::ExpectLed>(s.steps[6].action);
    // A fraction of a millisecond survives, as 312.5 ms is a whole number of nanoseconds.
    EXPECT_EQ(led.period, 312'500'000u);
    EXPECT_EQ(led.tolerance, 2'000'000u);
    EXPECT_FALSE(std::get<step::Bus>(s.steps[7].action).enumerate);
    // A step remembers the line it came from: four header lines and eight steps stand before this
    // one.
    EXPECT_EQ(s.steps[8].line, 13);
}

// Every example of the format in sim/README.md reads as it stands (the step lists wrapped in a
// scenario), with the sound file it names beside it.
TEST(ScenarioFile, TheReadmeExamplesParse)
{
    std::ifstream readme(KORVANA_README);
    ASSERT_TRUE(readme) << KORVANA_README;
    // The process id keeps test runs going on at the same time out of each other's directory.
    const auto dir =
        std::filesystem::temp_directory_path() / ("korvana-readme-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "sounds");
    SF_INFO info{};
    info.samplerate = 32000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* wav = sf_open((dir / "sounds" / "chirp.wav").c_str(), SFM_WRITE, &info);
    ASSERT_NE(wav, nullptr);
    // 320 samples at 32 kHz are 10 ms of silence; the examples only need a sound file that can be
    // read.
    short samples[320] = {};
    sf_write_short(wav, samples, 320);
    // Closing completes the file, which has to happen before the parser looks at it.
    sf_close(wav);

    bool in_section = false, in_block = false;
    std::string block, line;
    int blocks = 0;
    while (std::getline(readme, line)) {
        // Each second-level heading opens or closes the section. A "### " heading does not match,
        // since its third character is no space, so subsections stay within it.
        if (line.starts_with("## "))
            in_section = line.find("korvana-sim test") != std::string::npos;
        if (!in_section) continue;
        if (line == "```yaml") {
            in_block = true;
            block.clear();
        } else if (in_block && line == "```") {
            in_block = false;
            ++blocks;
            // A block that is only a list of steps gets the key it lacks. YAML allows the list to
            // stand unindented under it, so the block needs no other change.
            const std::string text = block.starts_with("- ") ? "steps:\n" + block : block;
            try {
                // The file named here is never written. Its path gives error messages a name and
                // places the scenario in the directory that holds sounds/chirp.wav.
                parse_scenario(text, dir / "readme.yaml");
            } catch (const ParseError& e) {
                // Unlike FAIL(), this carries on, so one run reports every example that does not
                // parse and still reaches the clean-up.
                ADD_FAILURE() << e.what() << "\n" << block;
            }
        } else if (in_block) {
            block += line + "\n";
        }
    }
    std::filesystem::remove_all(dir);
    // Guards against passing with nothing tested: if the section heading or the fence style
    // changed, the loop would find no blocks and no error either.
    EXPECT_GE(blocks, 8);
}

} // namespace
} // namespace sim::scenario
