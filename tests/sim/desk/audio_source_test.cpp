/*
 * Checks the desk's sound sources, which turn a short text such as "tone:2000:8000" or a file path
 * into 16-bit mono samples at 32 kHz. The sources with a definite content are mostly drained
 * through take(), which stops at the first read that yields nothing, so the length of its result
 * shows where a source ended. The pipe tests call read() themselves, because there an empty read
 * can also mean "nothing yet" and ended() has to tell the two apart. Sound files are written by
 * write_wav() into a TempDir that goes away with the test.
 */
#include "sim/desk/audio_source.h"
#include "sim/desk/error.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <vector>

namespace {

using sim::desk::AudioSource;

// Collects up to count samples in reads of at most chunk. The last read is cut to what is still
// wanted: 1000 samples by 7 are 142 reads of 7 and one of 6. A shorter result means that the
// source gave out.
std::vector<std::int16_t> take(AudioSource& source, std::size_t count, std::size_t chunk = 32)
{
    std::vector<std::int16_t> samples;
    std::vector<std::int16_t> buffer(chunk);
    while (samples.size() < count) {
        std::size_t n =
            source.read(std::span(buffer).first(std::min(chunk, count - samples.size())));
        samples.insert(samples.end(), buffer.begin(),
                       buffer.begin() + static_cast<std::ptrdiff_t>(n));
        // Without this a finished source would keep the loop going forever, as samples no longer
        // grows.
        if (n == 0) break;
    }
    return samples;
}

class TempDir {
public:
    TempDir()
    {
        // mkdtemp writes the generated name over the X's, so this has to be a writable array and
        // not a pointer to a literal.
        char name[] = "/tmp/desk-audio-XXXXXX";
        path_ = ::mkdtemp(name);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// The samples of one frame, one per channel, stand next to each other in interleaved, so its size
// must be a multiple of channels. The function returns void because ASSERT_NE needs that; a
// failure leaves this helper only, and the calling test goes on.
void write_wav(const std::string& path, int rate, int channels,
               const std::vector<std::int16_t>& interleaved)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    // The count is in frames, not samples: 200 samples in two channels are 100 frames.
    sf_writef_short(file, interleaved.data(),
                    static_cast<sf_count_t>(interleaved.size()) / channels);
    // Closing completes the WAV header, so it has to happen before a source opens the file.
    sf_close(file);
}

TEST(ToneSource, RoundedSineFromPhaseZeroWhateverTheReadSizes)
{
    // 2000 Hz at 32 kHz repeats every 16 samples; reads of odd sizes must not shift it.
    auto tone = sim::desk::make_audio_source("tone:2000:8000", false);
    // 7 does not divide the period of 16, so the reads start at ever different phases. A source
    // that restarted its phase with each read would fail at sample 7.
    auto samples = take(*tone, 1000, 7);
    ASSERT_EQ(samples.size(), 1000u);
    for (std::size_t n = 0; n < samples.size(); ++n)
        ASSERT_EQ(samples[n],
                  std::lround(8000 * std::sin(2 * std::numbers::pi * 2000 * double(n) / 32000)))
            << n;
}

TEST(ToneSource, DefaultAmplitudeAndNoDriftOverMinutes)
{
    // At 1000 Hz a cycle is 32 samples and sample 8 falls exactly on the crest, so the peak must
    // equal the amplitude with no tolerance.
    sim::desk::ToneSource tone(1000, sim::desk::kDefaultAmplitude);
    std::vector<std::int16_t> block(32000 * 60);
    tone.read(block);
    std::int16_t peak = 0;
    for (auto s : block)
        peak = std::max(peak, s);
    EXPECT_EQ(peak, sim::desk::kDefaultAmplitude);
    std::vector<std::int16_t> later(32);
    tone.read(later); // a minute later: 1000 Hz is a whole number of cycles, same phase
    EXPECT_TRUE(std::equal(later.begin(), later.end(), block.begin()));
}

TEST(SweepSource, EndsAfterItsLengthOrStartsAgainWhenLooping)
{
    // Half a second is 16000 samples; asking for far more shows that the source stops by itself.
    auto once = sim::desk::make_audio_source("sweep:100-4000:0.5", false);
    EXPECT_EQ(take(*once, 100000, 1000).size(), 16000u);
    std::vector<std::int16_t> more(10);
    EXPECT_EQ(once->read(more), 0u);

    auto looped = sim::desk::make_audio_source("sweep:100-4000:0.5", true);
    // 40000 samples are two and a half passes. 16000 is not a multiple of 333, so the wrap falls
    // inside a requested block, and sample 16000 must again be the first of the sweep.
    auto samples = take(*looped, 40000, 333);
    ASSERT_EQ(samples.size(), 40000u);
    EXPECT_TRUE(std::equal(samples.begin(), samples.begin() + 8000, samples.begin() + 16000));
}

TEST(SweepSource, FrequencyRises)
{
    // Count zero crossings in the first and last tenth of a 200 -> 3200 Hz sweep.
    auto sweep = sim::desk::make_audio_source("sweep:200-3200:1", false);
    auto s = take(*sweep, 32000);
    // Counts sign changes over 3200 samples, a tenth of a second, with zero taken as positive. A
    // sine changes sign twice a cycle, so a mean of 350 Hz gives about 70.
    auto crossings = [&](std::size_t from) {
        int count = 0;
        for (std::size_t i = from + 1; i < from + 3200; ++i)
            count += (s[i - 1] < 0) != (s[i] < 0);
        return count;
    };
    EXPECT_NEAR(crossings(0), 2 * 0.1 * 350, 10);      // mean 350 Hz over the first tenth
    EXPECT_NEAR(crossings(28800), 2 * 0.1 * 3050, 20); // mean 3050 Hz over the last
}

TEST(NoiseSource, BoundedRepeatableAndNotConstant)
{
    auto a = sim::desk::make_audio_source("noise:1000", false);
    auto b = sim::desk::make_audio_source("noise:1000", false);
    auto sa = take(*a, 32000), sb = take(*b, 32000);
    EXPECT_EQ(sa, sb);
    long long sum = 0;
    int lowest = 0, highest = 0;
    for (auto v : sa) {
        sum += v;
        lowest = std::min<int>(lowest, v);
        highest = std::max<int>(highest, v);
    }
    EXPECT_GE(lowest, -1000);
    EXPECT_LE(highest, 1000);
    // The bounds alone would also pass for near silence; the noise must come close to both limits
    // as well.
    EXPECT_LT(lowest, -900);
    EXPECT_GT(highest, 900);
    EXPECT_NEAR(double(sum) / 32000, 0, 30);
}

TEST(SilenceSource, Zeros)
{
    auto silence = sim::desk::make_audio_source("silence", false);
    // Filled with 7 so that a read which reports 100 samples without writing them is noticed.
    std::vector<std::int16_t> s(100, 7);
    EXPECT_EQ(silence->read(s), 100u);
    EXPECT_EQ(s, std::vector<std::int16_t>(100, 0));
}

TEST(RawStreamSource, LittleEndianSamplesSplitAcrossWritesEndAtEof)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto source = sim::desk::make_audio_source("-", false, fds[0]);
    const unsigned char first[] = {0x01, 0x02, 0xFF};
    const unsigned char second[] = {0x7F, 0x00, 0x80, 0x55}; // 0x7FFF, -32768, then a lone byte
    ASSERT_EQ(::write(fds[1], first, sizeof first), 3);
    ASSERT_EQ(::write(fds[1], second, sizeof second), 4);
    ::close(fds[1]);
    // The write end is closed by now, so the source finds seven bytes and then the end: three
    // whole samples, the second of them split between the two writes. The lone 0x55 never becomes
    // a sample.
    std::vector<std::int16_t> s(8);
    EXPECT_EQ(source->read(s), 3u);
    EXPECT_EQ(s[0], 0x0201);
    EXPECT_EQ(s[1], 0x7FFF);
    EXPECT_EQ(s[2], -32768);
    EXPECT_EQ(source->read(s), 0u);
    ::close(fds[0]);
}

TEST(RawStreamSource, ASilentPipeGivesNothingAtOnceAndANamedPipeOutlivesItsWriter)
{
    int data[2];
    ASSERT_EQ(::pipe(data), 0);
    auto source = sim::desk::make_audio_source("-", false, data[0]);
    std::vector<std::int16_t> s(32);
    EXPECT_EQ(source->read(s), 0u); // returns instead of waiting for samples
    EXPECT_FALSE(source->ended());
    ::close(data[1]);
    // Only a read can discover that the writer has gone, so it comes before the check of ended().
    EXPECT_EQ(source->read(s), 0u);
    EXPECT_TRUE(source->ended());
    ::close(data[0]);

    TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto named = sim::desk::make_audio_source(fifo, false); // no writer yet: opens all the same
    EXPECT_EQ(named->read(s), 0u);
    for (int round = 0; round < 2; ++round) {
        // Opening a pipe for writing blocks until it has a reader. The source must therefore still
        // hold its end in the second round, or the test would hang here.
        const int writer = ::open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(writer, 0);
        ASSERT_EQ(::write(writer, "\x01\x02", 2), 2);
        ::close(writer);
        EXPECT_EQ(named->read(s), 1u) << "round " << round;
        EXPECT_EQ(s[0], 0x0201);
        EXPECT_FALSE(named->ended());
    }
}

TEST(FileSource, A32kMonoFileComesBackSampleForSample)
{
    TempDir dir;
    std::vector<std::int16_t> written;
    // 7919 is odd, so the 5000 values are all different modulo 65536 and a lost, repeated or
    // swapped sample shows. They start at -32768, then -24849.
    for (int n = 0; n < 5000; ++n)
        written.push_back(static_cast<std::int16_t>((n * 7919) % 65536 - 32768));
    write_wav(dir.file("a.wav"), 32000, 1, written);
    auto source = sim::desk::make_audio_source(dir.file("a.wav"), false);
    EXPECT_EQ(source->description(), "a.wav");
    EXPECT_EQ(take(*source, 10000, 100), written);
}

TEST(FileSource, StereoIsMixedToMono)
{
    TempDir dir;
    std::vector<std::int16_t> written;
    // The average is 2000; taking one channel would give 1000 or 3000, adding them 4000.
    for (int n = 0; n < 100; ++n) {
        written.push_back(1000);
        written.push_back(3000);
    }
    write_wav(dir.file("s.wav"), 32000, 2, written);
    auto source = sim::desk::make_audio_source(dir.file("s.wav"), false);
    EXPECT_EQ(take(*source, 1000), std::vector<std::int16_t>(100, 2000));
}

TEST(FileSource, A48kFileIsResampledTo32kKeepingPitchAndLevel)
{
    TempDir dir;
    std::vector<std::int16_t> written;
    for (int n = 0; n < 48000; ++n)
        written.push_back(static_cast<std::int16_t>(
            std::lround(10000 * std::sin(2 * std::numbers::pi * 1000 * n / 48000.0))));
    write_wav(dir.file("r.wav"), 48000, 1, written);
    auto source = sim::desk::make_audio_source(dir.file("r.wav"), false);
    auto s = take(*source, 100000, 512);
    EXPECT_NEAR(double(s.size()), 32000, 40);
    // Away from the edges the result is the same 1 kHz sine at 32 kHz, up to a delay.
    double best = 0;
    // A cycle is 32 samples, so these shifts try every whole-sample delay. dot / norm is the
    // amplitude of the reference contained in the result. A delay of half a sample between two
    // shifts still gives 10000 * cos(pi / 32), about 9952, inside the tolerance.
    for (int shift = 0; shift < 32; ++shift) {
        double dot = 0, norm = 0;
        for (std::size_t n = 1000; n < 31000; ++n) {
            double ref =
                std::sin(2 * std::numbers::pi * 1000 * double(n + std::size_t(shift)) / 32000.0);
            dot += s[n] * ref;
            norm += ref * ref;
        }
        best = std::max(best, dot / norm);
    }
    EXPECT_NEAR(best, 10000, 100);
}

TEST(FileSource, LoopsWithoutGapAndAnEmptyFileEndsInsteadOfSpinning)
{
    TempDir dir;
    std::vector<std::int16_t> written{1, 2, 3, 4, 5};
    write_wav(dir.file("l.wav"), 32000, 1, written);
    auto looped = sim::desk::make_audio_source(dir.file("l.wav"), true);
    EXPECT_EQ(take(*looped, 12, 5),
              (std::vector<std::int16_t>{1, 2, 3, 4, 5, 1, 2, 3, 4, 5, 1, 2}));

    write_wav(dir.file("e.wav"), 32000, 1, {});
    // Looping over no samples could never fill the buffer, so the read has to give up with 0.
    auto empty = sim::desk::make_audio_source(dir.file("e.wav"), true);
    std::vector<std::int16_t> s(10);
    EXPECT_EQ(empty->read(s), 0u);
}

TEST(AudioSound, UnusableSoundsGiveOneClearLine)
{
    TempDir dir;
    std::ofstream(dir.file("text.wav")) << "this is not a sound\n";
    struct Case {
        std::string sound;
        bool loop;
        std::string says;
    };
    // Each text in says must occur in the message. 16001 is just above half the sample rate, 40000
    // does not fit 16 bits, and dir.file("") names the directory itself.
    const Case cases[] = {
        {"tone", false, "tone:HZ"},
        {"tone:", false, "frequency"},
        {"tone:abc", false, "frequency"},
        {"tone:0", false, "frequency"},
        {"tone:-5", false, "frequency"},
        {"tone:16001", false, "frequency"},
        {"tone:1000:40000", false, "amplitude"},
        {"tone:1000:-1", false, "amplitude"},
        {"tone:1000:1:2", false, "tone:HZ"},
        {"sweep:100:1", false, "sweep:HZ1-HZ2"},
        {"sweep:100-200", false, "sweep:HZ1-HZ2"},
        {"sweep:100-200:0", false, "seconds"},
        {"sweep:100-x:1", false, "frequency"},
        {"noise:loud", false, "amplitude"},
        {"silence:3", false, "silence"},
        {"-", true, "standard input"},
        {dir.file("missing.wav"), false, "cannot read sound file"},
        {dir.file("text.wav"), false, "cannot read sound file"},
        {dir.file(""), false, "cannot read sound file"},
    };
    for (const auto& c : cases) {
        try {
            sim::desk::make_audio_source(c.sound, c.loop);
            ADD_FAILURE() << c.sound << " was accepted";
        } catch (const sim::desk::Error& e) {
            std::string message = e.what();
            EXPECT_NE(message.find(c.says), std::string::npos) << c.sound << ": " << message;
            EXPECT_EQ(message.find('\n'), std::string::npos) << c.sound;
        }
    }
}

} // namespace
