// The spectrum stream on 0x83 as the host receives it: what the frames hold, how often they
// come, how UART bytes mix in, and what a host that stops reading or resets the bus sees.
#include "usb_bench.h"
#include "usb_reference.h"

#include <algorithm>
#include <array>

namespace korvana_test {
namespace {

using namespace sim::usb;

// The bytes of 0x83 split into spectrum frames and UART packets.
struct Split {
    std::vector<Bytes> frames;
    Bytes uart;
    std::size_t largest_uart_packet = 0;
};

Split split(const sim::UsbHost& host)
{
    Split s;
    const auto& packets = host.port_packets();
    const auto& bytes = host.port_bytes();
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const auto& p = packets[i];
        const auto begin = bytes.begin() + long(p.offset);
        if (i + 1 < packets.size() &&
            sim::frames::opens_frame(std::span(bytes).subspan(p.offset, p.length),
                                     packets[i + 1].length)) {
            s.frames.emplace_back(begin, begin + 66);
            ++i;
            continue;
        }
        s.uart.insert(s.uart.end(), begin, begin + long(p.length));
        s.largest_uart_packet = std::max(s.largest_uart_packet, p.length);
    }
    return s;
}

Bytes frame_of(std::uint8_t first, std::uint8_t rest = 0x00)
{
    Bytes f(66, rest);
    f[0] = f[1] = 0xFF;
    f[2] = first;
    return f;
}

class Stream : public UsbBench {
protected:
    void SetUp() override
    {
        configure();
        host().read_port(true);
    }
    std::uint64_t usb_interrupts() { return board().interrupt_count(sim::memory_map::kUsb.irq); }
    Bytes latest_frame()
    {
        const auto f = frames();
        return f.empty() ? Bytes{} : f.back().bytes;
    }
    // Counts USB interrupts between the arrivals of `n` + 1 frames.
    std::vector<std::uint64_t> interrupts_per_frame(unsigned n, double limit_ms)
    {
        std::vector<std::uint64_t> at;
        for (std::size_t seen = frames().size(); at.size() <= n; ++seen) {
            if (!run_until([&] { return frames().size() > seen; }, limit_ms)) break;
            at.push_back(usb_interrupts());
        }
        std::vector<std::uint64_t> gaps;
        for (std::size_t i = 1; i < at.size(); ++i)
            gaps.push_back(at[i] - at[i - 1]);
        return gaps;
    }
    static std::uint64_t sum(const std::vector<std::uint64_t>& v)
    {
        std::uint64_t s = 0;
        for (auto x : v)
            s += x;
        return s;
    }
};

TEST_F(Stream, BeforeAnyAudioEveryFrameIsSilence)
{
    ASSERT_TRUE(run_until_frames(3, 300));
    for (const auto& f : frames())
        EXPECT_EQ(f.bytes, frame_of(0x00));
    expect_no_problems();
}

TEST_F(Stream, FramesOfConstantInputsAndOfATone)
{
    ReferenceTransform transform;
    ToneSource tone_for_reference(2000, 8000);
    std::array<std::int16_t, 64> tone_block{};
    tone_for_reference.fill(tone_block);

    ConstantSource constant(0);
    ToneSource tone(2000, 8000);
    struct Case {
        const char* what;
        sim::SampleSource* source;
        std::int16_t value;
        Bytes frame;
    };
    const Case cases[] = {
        {"1000", &constant, 1000, frame_of(0x3E)},
        {"-1000", &constant, -1000, frame_of(0xC1)},
        {"4096 wraps to 0x00", &constant, 4096, frame_of(0x00)},
        {"32767", &constant, 32767, frame_of(0xFF)},
        {"3 is shifted away", &constant, 3, frame_of(0x00)},
        {"-1 stays -1", &constant, -1, frame_of(0xFF)},
        {"2 kHz tone", &tone, 0, transform.frame(tone_block)},
    };
    EXPECT_EQ(cases[6].frame[2 + 7], 0xA4);
    EXPECT_EQ(cases[6].frame[2 + 9], 0x6F);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        constant.set(c.value);
        host().start_audio(*c.source);
        EXPECT_TRUE(run_until([&] { return latest_frame() == c.frame; }, 400));
    }
    // Once the stream stops the ring keeps its last samples, and so do the frames.
    host().stop_audio();
    const auto stopped = frames().size();
    ASSERT_TRUE(run_until_frames(stopped + 3, 400));
    for (std::size_t i = stopped; i < frames().size(); ++i)
        EXPECT_EQ(frames()[i].bytes, cases[6].frame);
    expect_no_problems();
}

// The frame holds the 64 oldest samples of the ring: the two oldest of the last eight packets.
TEST_F(Stream, EachFrameIsTheTransformOfTheOldestSamplesTheHostSent)
{
    ReferenceTransform transform;
    NoiseSource noise;
    host().start_audio(noise);
    run_ms(50);
    for (std::size_t n = frames().size(), checked = 0; checked < 8; ++n, ++checked) {
        ASSERT_TRUE(run_until([&] { return frames().size() > n; }, 200));
        const Bytes frame = frames().back().bytes;
        const auto& sent = host().sent_samples();
        const std::size_t packets = sent.size() / 32;
        std::optional<std::size_t> oldest;
        for (std::size_t k = packets >= 16 ? packets - 16 : 0; k + 2 <= packets; ++k)
            if (transform.frame(std::span<const std::int16_t, 64>(sent.data() + 32 * k, 64)) ==
                frame)
                oldest = k;
        ASSERT_TRUE(oldest.has_value()) << "frame matches no block of two packets the host sent";
        const auto age = packets - *oldest;
        EXPECT_GE(age, 8u) << "the block is newer than the oldest in the ring";
        EXPECT_LE(age, 11u) << "the block is older than the ring";
    }
    expect_no_problems();
}

TEST_F(Stream, FramesComeEvery66UsbInterrupts)
{
    const auto idle = interrupts_per_frame(5, 300);
    ASSERT_EQ(idle.size(), 5u);
    EXPECT_NEAR(double(sum(idle)), 5 * 66.0, 2.0);

    // Streaming adds the isochronous completions: about two interrupts per millisecond.
    ConstantSource quiet(0);
    host().start_audio(quiet);
    run_ms(20);
    const auto start = machine().now();
    const auto streaming = interrupts_per_frame(5, 300);
    ASSERT_EQ(streaming.size(), 5u);
    const double ms_per_frame = double(machine().now() - start) / double(ms(1)) / 5;
    for (auto gap : streaming)
        EXPECT_TRUE((gap >= 64 && gap <= 68) || (gap >= 130 && gap <= 134)) << gap;
    RecordProperty("ms_per_frame_streaming", std::to_string(ms_per_frame));
    EXPECT_LT(ms_per_frame, 60.0);
    expect_no_problems();
}

// Short bulk OUT packets back to back, 20 us apart: the device takes the USB interrupt at most
// twice a frame (the rest waits, NAKed, for the next frame's), so the count keeps its pace and
// frames stay 66 interrupts apart.
TEST_F(Stream, AHostKeepingThePortBusyGetsTwoInterruptsAFrame)
{
    ConstantSource quiet(0);
    host().start_audio(quiet);
    host().controller().set_slot_spacing_us(20);
    Transfer burden;
    burden.address = host().address();
    burden.endpoint = 0x03;
    burden.max_packet = 8;
    burden.out = Bytes(8 * 20000, 0x55);
    host().controller().submit(std::move(burden), {});
    run_ms(20);
    const auto interrupts = usb_interrupts();
    const auto frames_before = host().controller().frames();
    const auto gaps = interrupts_per_frame(8, 400);
    ASSERT_EQ(gaps.size(), 8u);
    EXPECT_NEAR(double(sum(gaps)) / 8, 66.0, 2.0) << ::testing::PrintToString(gaps);
    const auto host_frames = host().controller().frames() - frames_before;
    EXPECT_LE(usb_interrupts() - interrupts, 2 * (host_frames + 1));
    expect_no_problems();
}

TEST_F(Stream, UartBytesArriveWholeBetweenFramesAndNeverInsideOne)
{
    ASSERT_EQ(control(set_line_coding(), LineCoding{115200, 0, 0, 8}.bytes()).status,
              TransferStatus::Completed);
    // Bursts at odd moments, each small enough for the UART ring to hold until a frame's
    // completion collects it (bytes beyond the ring would be overwritten, by design).
    Bytes sent;
    for (int burst = 0; burst < 12; ++burst) {
        Bytes bytes;
        for (int i = 0; i < 20 + burst * 9; ++i)
            bytes.push_back(static_cast<std::uint8_t>(i % 7 == 0 ? 0xFF : (burst * 31 + i) & 0x7F));
        uart_send(bytes);
        sent.insert(sent.end(), bytes.begin(), bytes.end());
        run_ms(61 + burst * 3);
    }
    run_ms(100);
    const auto s = split(host());
    ASSERT_EQ(s.uart.size(), sent.size());
    EXPECT_TRUE(s.uart == sent) << "first difference at byte "
                                << std::mismatch(s.uart.begin(), s.uart.end(), sent.begin()).first -
                                       s.uart.begin();
    EXPECT_LE(s.largest_uart_packet, 64u);
    EXPECT_GE(s.frames.size(), 5u);
    for (const auto& f : s.frames)
        EXPECT_EQ(f, frame_of(0x00));
    expect_no_problems();
}

// More than a packet's worth of UART bytes waiting: they go out in packets of at most 64.
TEST_F(Stream, UartBytesPiledUpWhileTheHostDoesNotReadGoOutInPacketsOf64)
{
    ASSERT_EQ(control(set_line_coding(), LineCoding{115200, 0, 0, 8}.bytes()).status,
              TransferStatus::Completed);
    ASSERT_TRUE(run_until_frames(1, 200));
    host().read_port(false);
    run_ms(100); // a frame is now waiting in the endpoint
    Bytes sent(100);
    for (std::size_t i = 0; i < sent.size(); ++i)
        sent[i] = static_cast<std::uint8_t>(i + 1);
    uart_send(sent);
    run_ms(20);
    const auto before = host().port_packets().size();
    host().read_port(true);
    run_ms(10);
    std::vector<std::size_t> sizes;
    for (std::size_t i = before; i < host().port_packets().size() && sizes.size() < 4; ++i)
        sizes.push_back(host().port_packets()[i].length);
    EXPECT_EQ(sizes, (std::vector<std::size_t>{64, 2, 64, 36}))
        << "the waiting frame, then the UART bytes";
    EXPECT_EQ(split(host()).uart, sent);
    expect_no_problems();
}

// Bytes the host writes are all taken, 64 and 36, and kept in a ring of 64 that nothing reads;
// none reach the UART's transmitter. The notification endpoint never has anything to say.
TEST_F(Stream, BytesWrittenToThePortAreTakenAndGoNowhere)
{
    Bytes written(100);
    for (std::size_t i = 0; i < written.size(); ++i)
        written[i] = static_cast<std::uint8_t>(i);
    host().write_port(written);
    ASSERT_TRUE(run_until([&] { return host().bytes_written() == 100; }, 20));
    run_ms(1);
    const auto ring = board().address_of("CDC_OutBuf");
    EXPECT_EQ(board().read32(ring + 64), 100u) << "write index";
    const auto kept = board().read_bytes(ring, 64);
    for (std::size_t i = 36; i < 100; ++i)
        EXPECT_EQ(kept[i % 64], written[i]);
    EXPECT_EQ(device().stats().toggle_repeats, 0u) << "the device took a packet for a repeat";
    run_ms(100);
    EXPECT_TRUE(board().uart().transmitted().empty());
    EXPECT_TRUE(host().notifications().empty());
    expect_no_problems();
}

TEST_F(Stream, AHostThatStopsReadingGetsAnOldFrameThenTheStreamAgain)
{
    NoiseSource noise;
    host().start_audio(noise);
    ASSERT_TRUE(run_until_frames(2, 300));
    host().read_port(false);
    run_ms(1000);
    const auto before = frames().size();
    host().read_port(true);
    ASSERT_TRUE(run_until_frames(before + 1, 5))
        << "the frame waiting in the endpoint did not come at once";
    ASSERT_TRUE(run_until_frames(before + 4, 300));
    const auto f = frames();
    EXPECT_NE(f[before].bytes, f[before + 3].bytes) << "no fresh frames after reading again";
    expect_no_problems();
}

// A bus reset while a frame waits on 0x83: once configured again, frames flow.
TEST_F(Stream, ABusResetWhileAFrameIsPendingLeavesTheStreamWorking)
{
    ASSERT_TRUE(run_until_frames(1, 200));
    host().read_port(false);
    run_ms(100);
    host().bus_reset();
    run_ms(15);
    // Until configured again, the bulk endpoints are disabled: no answer at all.
    EXPECT_EQ(device().in(0, 3).handshake, Handshake::Timeout);
    EXPECT_EQ(device().out(0, 3, Toggle::Data0, Bytes{1}), Handshake::Timeout);
    host().enumerate();
    configure();
    host().read_port(true);
    const auto before = frames().size();
    EXPECT_TRUE(run_until_frames(before + 2, 300));
    expect_no_problems();
}

TEST_F(Stream, ABusResetInTheMiddleOfAControlReadIsRecoveredFrom)
{
    std::optional<TransferResult> result;
    host().control(get_descriptor(kConfigurationDescriptor, 0, 255), {},
                   [&](const TransferResult& r) { result = r; });
    run_ms(0.25); // the SETUP and the first data packet have gone
    host().bus_reset();
    run_ms(15);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->status, TransferStatus::Cancelled);
    host().enumerate();
    configure();
    host().read_port(true);
    EXPECT_TRUE(run_until_frames(frames().size() + 1, 200));
    expect_no_problems();
}

TEST_F(Stream, HaltOf0x83StopsTheStreamAndClearingItSendsWhatWaited)
{
    ASSERT_EQ(control(set_line_coding(), LineCoding{115200, 0, 0, 8}.bytes()).status,
              TransferStatus::Completed);
    ASSERT_TRUE(run_until_frames(2, 300));
    uart_send(Bytes(10, 0x41)); // one packet more, so that the toggle reset shows
    ASSERT_TRUE(run_until([&] { return split(host()).uart.size() == 10; }, 200));
    ASSERT_EQ(device().toggle(7), Toggle::Data1);
    ASSERT_EQ(control(set_feature(kOutEndpoint, kEndpointHalt, 0x83)).status,
              TransferStatus::Completed);
    ASSERT_EQ(control(get_status(kInEndpoint, 0x83)).data, (Bytes{0x01, 0x00}));
    run_ms(200);
    const auto& log = host().log();
    EXPECT_NE(std::find(log.begin(), log.end(), "bulk IN 0x83 ended stalled"), log.end());
    const auto before = frames().size();
    ASSERT_EQ(control(clear_feature(kOutEndpoint, kEndpointHalt, 0x83)).status,
              TransferStatus::Completed);
    ASSERT_EQ(control(get_status(kInEndpoint, 0x83)).data, (Bytes{0x00, 0x00}));
    host().read_port(true);
    EXPECT_TRUE(run_until_frames(before + 1, 5)) << "the frame written while halted was not sent";
    EXPECT_TRUE(run_until_frames(before + 3, 300));
    expect_no_problems(); // the toggle restarted at DATA0 on both sides
}

// Configuring again restarts the data toggles on both sides; the stream goes on, also when a
// frame was waiting in the endpoint.
TEST_F(Stream, ConfiguringAgainKeepsTheStreamAndTheToggles)
{
    ASSERT_EQ(control(set_line_coding(), LineCoding{115200, 0, 0, 8}.bytes()).status,
              TransferStatus::Completed);
    ASSERT_TRUE(run_until_frames(2, 300));
    uart_send(Bytes(10, 0x41)); // one packet more, so that 0x83's toggle stands at DATA1
    ASSERT_TRUE(run_until([&] { return split(host()).uart.size() == 10; }, 200));
    ASSERT_EQ(device().toggle(7), Toggle::Data1);
    ASSERT_EQ(control(set_configuration(1)).status, TransferStatus::Completed);
    EXPECT_TRUE(run_until_frames(frames().size() + 2, 300));
    host().read_port(false);
    run_ms(100);
    ASSERT_EQ(control(set_configuration(1)).status, TransferStatus::Completed);
    host().read_port(true);
    EXPECT_TRUE(run_until_frames(frames().size() + 3, 300));
    expect_no_problems();
}

// Halting 0x83 while a frame waits in it, then clearing the halt, must not end the stream.
TEST_F(Stream, HaltAndClearWhileAFrameWaitsDoNotEndTheStream)
{
    ASSERT_TRUE(run_until_frames(1, 200));
    host().read_port(false);
    run_ms(100);
    ASSERT_EQ(control(set_feature(kOutEndpoint, kEndpointHalt, 0x83)).status,
              TransferStatus::Completed);
    ASSERT_EQ(control(clear_feature(kOutEndpoint, kEndpointHalt, 0x83)).status,
              TransferStatus::Completed);
    host().read_port(true);
    const auto before = frames().size();
    EXPECT_TRUE(run_until_frames(before + 2, 500));
    expect_no_problems();
}

// No start-of-frame interrupts while the bus is suspended: the count stands still and no
// frames come; a token on the suspended bus wakes the device without being served, in an
// interrupt of its own, and the frames come back once the host resumes.
TEST_F(Stream, SuspendHoldsTheFramesAndResumeBringsThemBack)
{
    ASSERT_TRUE(run_until_frames(1, 200));
    host().suspend();
    run_ms(10);
    ASSERT_TRUE(device().suspended());
    const auto count = read_symbol<std::int32_t>("count");
    const auto before = frames().size();
    run_ms(200);
    EXPECT_EQ(read_symbol<std::int32_t>("count"), count) << "USB interrupts while suspended";
    EXPECT_EQ(frames().size(), before);
    EXPECT_EQ(device().setup(host().address(), 0, get_configuration().bytes()), Handshake::Timeout);
    EXPECT_FALSE(device().suspended());
    run_ms(1);
    host().resume();
    EXPECT_TRUE(run_until_frames(before + 2, 300));
    EXPECT_EQ(control(get_configuration()).data, Bytes{0x01});
    expect_no_problems();
}

TEST_F(Stream, PlayoutStartsAtHalfFullAndStopsAtAMissingPacket)
{
    const auto run = [&] { return read_symbol<std::uint8_t>("DataRun"); };
    const auto in = [&] { return read_symbol<std::uint16_t>("DataIn"); };
    const auto out = [&] { return read_symbol<std::uint16_t>("DataOut"); };
    ConstantSource quiet(0);
    host().start_audio(quiet);
    ASSERT_TRUE(run_until([&] { return run() == 1; }, 100));
    EXPECT_EQ(in(), 128) << "playout did not start after exactly four packets";
    run_ms(50);
    EXPECT_EQ(run(), 1);
    host().skip_audio_packets(1);
    ASSERT_TRUE(run_until([&] { return run() == 0; }, 5));
    EXPECT_EQ(out(), in()) << "the ring does not count as empty after the stop";
    const auto stopped_at = in();
    ASSERT_TRUE(run_until([&] { return run() == 1; }, 100));
    EXPECT_EQ(std::uint16_t((in() - stopped_at) & 0xFF), 128)
        << "restart after other than four packets";
}

class Led : public UsbBench {
protected:
    Led() : UsbBench(sim::UsbHost::Options{.enumerate_on_attach = false}) {}
};

TEST_F(Led, HeldHighUntilConfiguredThenTogglesEvery312_5ms)
{
    run_ms(200);
    const auto& trace = board().led_trace();
    ASSERT_FALSE(trace.empty());
    EXPECT_TRUE(trace.back().high) << "LED not high while waiting for configuration";
    const auto waiting_changes = trace.size();
    run_ms(500);
    EXPECT_EQ(board().led_trace().size(), waiting_changes) << "LED moved while waiting";
    host().enumerate();
    configure();
    const auto configured_at = machine().now();
    run_ms(1400);
    const auto& after = board().led_trace();
    ASSERT_GE(after.size(), waiting_changes + 4);
    // 10 001 timer interrupts at 32 kHz; the pin is written a few cycles into each handler run.
    const double period = 10001 * 1500.0;
    // More than 10 000 timer interrupts have passed, so the first change comes with the
    // configuration.
    EXPECT_FALSE(after[waiting_changes].high);
    EXPECT_NEAR(double(after[waiting_changes].at), double(configured_at), double(ms(1)));
    for (std::size_t i = waiting_changes + 1; i < after.size(); ++i) {
        EXPECT_NEAR(double(after[i].at - after[i - 1].at), period, 20.0) << "change " << i;
        EXPECT_NE(after[i].high, after[i - 1].high);
    }
}

// However long the wait for configuration, the LED blinks once configured.
TEST_F(Led, ALongWaitForConfigurationDoesNotStopTheBlinking)
{
    run_ms(50);
    write_symbol32("led_count", 0x7FFFFFF0); // as after 18 hours of waiting
    run_ms(50);
    host().enumerate();
    configure();
    const auto changes = board().led_trace().size();
    run_ms(700);
    EXPECT_GE(board().led_trace().size(), changes + 2);
}

} // namespace
} // namespace korvana_test

namespace korvana_test {
namespace {

// A long-running reader forgets what it has taken; the frames that follow still split cleanly.
TEST_F(Stream, ForgottenPortHistoryLeavesTheRestWhole)
{
    ASSERT_TRUE(run_until_frames(3, 400));
    const auto packets = host().port_packets().size();
    const auto bytes = host().port_bytes().size();
    EXPECT_EQ(host().forget_port_packets(packets), bytes);
    EXPECT_TRUE(host().port_packets().empty());
    EXPECT_TRUE(host().port_bytes().empty());
    ASSERT_TRUE(run_until_frames(2, 400));
    const auto& kept = host().port_packets();
    EXPECT_EQ(kept.front().offset, 0u);
    EXPECT_EQ(host().forget_port_packets(2), 66u); // one whole frame: 64 + 2 bytes
    EXPECT_EQ(host().port_packets().front().offset, 0u);
    EXPECT_EQ(split(host()).frames.size(), 1u);
}

// SET_CONFIGURATION and SET_INTERFACE lift a halt as CLEAR_FEATURE does, so the frame that was
// waiting in 0x83 when the halt came, or was written while it held, goes out afterwards.
TEST_F(Stream, ReconfiguringAfterAHaltBringsTheStreamBack)
{
    const struct {
        const char* what;
        Request lift;
    } cases[] = {
        {"SET_CONFIGURATION(1)", set_configuration(1)},
        {"SET_INTERFACE(3, 0)", set_interface(3, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        host().read_port(true);
        ASSERT_TRUE(run_until_frames(frames().size() + 1, 300));
        host().read_port(false);
        run_ms(100);
        ASSERT_EQ(control(set_feature(kOutEndpoint, kEndpointHalt, 0x83)).status,
                  TransferStatus::Completed);
        run_ms(100);
        ASSERT_EQ(control(c.lift).status, TransferStatus::Completed);
        host().read_port(true);
        const auto before = frames().size();
        EXPECT_TRUE(run_until_frames(before + 2, 500)) << "no frames after the halt was lifted";
    }
    expect_no_problems();
}

} // namespace
} // namespace korvana_test
