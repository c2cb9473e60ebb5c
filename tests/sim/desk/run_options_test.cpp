/*
 * Checks the parser of the run command by handing it argument lists and looking at the options
 * that come back. Faulty lists must end in a UsageError whose text names the fault. The help text
 * is searched for option names.
 */
#include "sim/desk/error.h"
#include "sim/desk/run_options.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

sim::desk::RunOptions parse(std::vector<std::string_view> args)
{
    return sim::desk::parse_run_options(args);
}

TEST(RunOptions, DefaultsAndEveryOptionInBothSpellings)
{
    auto d = parse({});
    EXPECT_FALSE(d.firmware);
    EXPECT_EQ(d.port_link, "ttyKorvana");
    // Options that weren't given stay empty or false, so one combined test covers them.
    EXPECT_FALSE(d.audio || d.fast || d.loop || d.quiet || d.duration || d.uart_link);

    // Mixes a value as the next argument with a value after an equals sign, so both spellings pass
    // through one call.
    auto o = parse({"--firmware", "fw.elf", "--port=/tmp/p", "--uart", "/tmp/u",
                    "--uart-baud=115200", "--uart-file", "bytes.bin", "--audio", "tone:1000",
                    "--loop", "--fast", "--duration=2.5", "--quiet"});
    EXPECT_EQ(*o.firmware, "fw.elf");
    EXPECT_EQ(o.port_link, "/tmp/p");
    EXPECT_EQ(*o.uart_link, "/tmp/u");
    EXPECT_EQ(*o.uart_baud, 115200u);
    EXPECT_EQ(*o.uart_file, "bytes.bin");
    EXPECT_EQ(*o.audio, "tone:1000");
    EXPECT_TRUE(o.loop && o.fast && o.quiet);
    EXPECT_DOUBLE_EQ(*o.duration, 2.5);
    // A value that looks like an option is still the value.
    EXPECT_EQ(*parse({"--audio", "-"}).audio, "-");
}

TEST(RunOptions, BadCommandLinesNameTheirFault)
{
    struct Case {
        std::vector<std::string_view> args;
        std::string says;
    };
    // Bad values are matched by the option name alone, which leaves their wording free. The
    // --uart-baud values come with --uart, since its absence is a fault of its own. The last case
    // gives no --port: ./ttyKorvana must be recognised as the default ttyKorvana although the
    // spellings differ.
    const Case cases[] = {
        {{"--frobnicate"}, "unknown option --frobnicate"},
        {{"fw.elf"}, "unexpected argument 'fw.elf'"},
        {{"-q"}, "unexpected argument '-q'"},
        {{"--"}, "unexpected argument '--'"},
        {{"--audio"}, "--audio needs a value"},
        {{"--audio="}, "--audio needs a sound"},
        {{"--port="}, "--port needs a path"},
        {{"--fast=yes"}, "--fast takes no value"},
        {{"--duration", "0"}, "--duration"},
        {{"--duration", "-1"}, "--duration"},
        {{"--duration", "10s"}, "--duration"},
        {{"--duration", "inf"}, "--duration"},
        {{"--uart", "u", "--uart-baud", "fast"}, "--uart-baud"},
        {{"--uart", "u", "--uart-baud", "0"}, "--uart-baud"},
        {{"--uart-baud", "9600"}, "--uart-baud needs --uart"},
        {{"--loop"}, "--loop needs --audio"},
        {{"--uart", "./ttyKorvana"}, "--uart and --port name the same path"},
    };
    for (const auto& c : cases) {
        try {
            parse(c.args);
            // Not fatal, so the remaining cases are still tried.
            ADD_FAILURE() << c.says << ": accepted";
        } catch (const sim::desk::UsageError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
}

TEST(RunOptions, HelpListsEveryOption)
{
    auto usage = sim::desk::run_usage();
    for (const char* name : {"--firmware", "--port", "--uart", "--uart-baud", "--uart-file",
                             "--audio", "--loop", "--fast", "--duration", "--quiet", "--help"})
        EXPECT_NE(usage.find(name), std::string::npos) << name;
}

} // namespace
