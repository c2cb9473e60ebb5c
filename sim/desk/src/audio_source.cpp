/*
 * Turns the text of an --audio option into a source of signed 16-bit samples and produces those
 * samples on demand. make_audio_source picks the source, and the small parsers before it check
 * each field and throw Error quoting the whole option. Each source keeps its own position, so
 * successive reads continue the sound wherever the last one stopped. Tone, noise and silence fill
 * whatever they are given; a sweep or a raw stream may return fewer samples, and for a raw stream
 * that can mean either the end or merely nothing waiting.
 */
#include "sim/desk/audio_source.h"

#include "sim/desk/error.h"
#include "sim/desk/numbers.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <numbers>
#include <vector>

namespace sim::desk {

namespace {

// The message in parse_frequency spells this limit out as 16000, so the two must change together.
constexpr double kNyquist = kSampleRate / 2.0;

// The phase is in whole cycles, so 0.25 gives the positive peak. An amplitude of at most 32767
// keeps the rounded result within 16 bits.
std::int16_t sine_sample(int amplitude, double phase_cycles)
{
    return static_cast<std::int16_t>(
        std::lround(amplitude * std::sin(2.0 * std::numbers::pi * phase_cycles)));
}

std::string format_hz(double hz)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g Hz", hz);
    return text;
}

// Empty fields are kept, so "tone:" gives "tone" and "", and the result has at least one part,
// which lets make_audio_source call front() unchecked. The parts are views into `text` and must
// not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    for (;;) {
        auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

double parse_frequency(std::string_view text, std::string_view sound)
{
    auto hz = parse_double(text);
    if (!hz || *hz <= 0 || *hz > kNyquist)
        throw Error("--audio " + std::string(sound) + ": '" + std::string(text) +
                    "' is not a frequency above 0 and at most 16000 Hz");
    return *hz;
}

int parse_amplitude(std::string_view text, std::string_view sound)
{
    auto value = parse_unsigned(text);
    if (!value || *value > 32767)
        throw Error("--audio " + std::string(sound) + ": amplitude '" + std::string(text) +
                    "' is not a whole number from 0 to 32767");
    return static_cast<int>(*value);
}

// The default applies only when the field is absent; an empty one, as in "tone:440:", still goes
// to parse_amplitude.
int optional_amplitude(const std::vector<std::string_view>& parts, std::size_t index,
                       std::string_view sound)
{
    return parts.size() > index ? parse_amplitude(parts[index], sound) : kDefaultAmplitude;
}

// The counts include the kind itself: "tone:440" has two fields.
void require_fields(const std::vector<std::string_view>& parts, std::size_t least, std::size_t most,
                    std::string_view sound, std::string_view form)
{
    if (parts.size() < least || parts.size() > most)
        throw Error("--audio " + std::string(sound) + ": expected " + std::string(form));
}

} // namespace

std::size_t SilenceSource::read(std::span<std::int16_t> out)
{
    std::fill(out.begin(), out.end(), std::int16_t{0});
    return out.size();
}

ToneSource::ToneSource(double hz, int amplitude) : hz_(hz), amplitude_(amplitude) {}

std::size_t ToneSource::read(std::span<std::int16_t> out)
{
    for (auto& sample : out) {
        // The phase is taken from the sample index each time, so it does not drift.
        double cycles = std::fmod(static_cast<double>(n_) * hz_, static_cast<double>(kSampleRate)) /
                        kSampleRate;
        // For 440 Hz at sample 100, 44000 modulo 32000 leaves 12000, which is 0.375 of a cycle.
        sample = sine_sample(amplitude_, cycles);
        ++n_;
    }
    return out.size();
}

std::string ToneSource::description() const
{
    return "tone " + format_hz(hz_);
}

// The length is at least one sample: a duration that rounds to 0 would otherwise make a looping
// sweep divide 0 by 0 in read().
SweepSource::SweepSource(double hz_from, double hz_to, double seconds, int amplitude, bool loop)
    : hz_from_(hz_from), hz_to_(hz_to),
      length_(std::max<std::uint64_t>(
          1, static_cast<std::uint64_t>(std::llround(seconds * kSampleRate)))),
      amplitude_(amplitude), loop_(loop)
{
}

std::size_t SweepSource::read(std::span<std::int16_t> out)
{
    std::size_t written = 0;
    while (written < out.size()) {
        // Tested before a sample is made, so a finished sweep without loop returns 0 from then on,
        // while a looping one restarts at phase 0 within the same call.
        if (n_ == length_) {
            if (!loop_) break;
            n_ = 0;
            phase_ = 0.0;
        }
        out[written++] = sine_sample(amplitude_, phase_);
        // Linear in the sample index: from 100 to 1100 Hz over 32000 samples, sample 16000 has 600
        // Hz. The end frequency is approached but not reached.
        double hz =
            hz_from_ + (hz_to_ - hz_from_) * static_cast<double>(n_) / static_cast<double>(length_);
        // The phase is accumulated rather than computed from the index, because the frequency
        // changes with each sample and the wave must stay continuous. Only the fraction is kept,
        // so precision does not fade.
        phase_ += hz / kSampleRate;
        phase_ -= std::floor(phase_);
        ++n_;
    }
    return written;
}

std::string SweepSource::description() const
{
    return "sweep " + format_hz(hz_from_) + " to " + format_hz(hz_to_);
}

NoiseSource::NoiseSource(int amplitude) : amplitude_(amplitude) {}

std::size_t NoiseSource::read(std::span<std::int16_t> out)
{
    for (auto& sample : out) {
        // A xorshift step. A state of 0 would stay 0 for good, so the initial state must not be 0.
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        // Map the 32-bit value onto [-amplitude, amplitude].
        auto span = static_cast<std::uint64_t>(2 * amplitude_ + 1);
        // With amplitude 1 the span is 3: the state's lowest third gives -1, the middle 0 and the
        // highest 1. The 64-bit span keeps the product from overflowing.
        sample = static_cast<std::int16_t>(static_cast<std::int64_t>((state_ * span) >> 32) -
                                           amplitude_);
    }
    return out.size();
}

std::size_t RawStreamSource::read(std::span<std::int16_t> out)
{
    std::size_t written = 0;
    unsigned char bytes[4096];
    while (written < out.size() && !ended_) {
        // Only what is there now: a pipe whose writer pauses is a player that has run dry.
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, 0) <= 0) break;
        // At most the bytes that fit in `out`, counting a held odd byte. With room for one sample
        // this is 2, so at least one byte is still requested; a request for 0 would look like end
        // of input.
        std::size_t want = std::min(sizeof bytes - 1, (out.size() - written) * 2);
        std::size_t have = 0;
        if (has_odd_byte_) bytes[have++] = odd_byte_;
        ssize_t got = ::read(fd_, bytes + have, want - have);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) break;
        if (got <= 0) {
            // End of input, or one that cannot be read any more; a named pipe waits for the
            // next writer.
            if (ends_at_eof_ || got < 0) ended_ = true;
            break;
        }
        // Cleared only after a successful read, so an interrupted or empty attempt leaves the held
        // byte for the next one.
        has_odd_byte_ = false;
        have += static_cast<std::size_t>(got);
        std::size_t i = 0;
        // Samples are little-endian: bytes 34 12 (hex) become 0x1234. Of five bytes, four make two
        // samples and the fifth is held for the next read.
        for (; i + 1 < have; i += 2)
            out[written++] = static_cast<std::int16_t>(bytes[i] | (bytes[i + 1] << 8));
        if (i < have) {
            odd_byte_ = bytes[i];
            has_odd_byte_ = true;
        }
    }
    return written;
}

std::unique_ptr<AudioSource> make_audio_source(std::string_view sound, bool loop, int stdin_fd)
{
    if (sound.empty())
        throw Error("--audio needs a sound file or one of tone:HZ, sweep:HZ1-HZ2:SECONDS, noise, "
                    "silence, -");
    if (sound == "-") {
        if (loop) throw Error("--loop cannot replay standard input");
        return std::make_unique<RawStreamSource>(stdin_fd, true, "raw samples from standard input");
    }
    const std::string path(sound);
    struct stat st {};
    // Checked before the generator names, so a named pipe wins even if it is called "noise". A
    // regular file of that name needs a path such as "./noise".
    if (::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
        // Opened without waiting for a writer; the board runs (the player dry) until one comes.
        if (loop) throw Error("--loop cannot replay the named pipe " + path);
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (!fd) throw Error(system_message("--audio: cannot open " + path, errno));
        const int raw = fd.get();
        return std::make_unique<RawStreamSource>(raw, false, "raw samples from the pipe " + path,
                                                 std::move(fd));
    }
    auto parts = split(sound, ':');
    const auto kind = parts.front();
    if (kind == "silence") {
        require_fields(parts, 1, 1, sound, "silence");
        return std::make_unique<SilenceSource>();
    }
    if (kind == "tone") {
        require_fields(parts, 2, 3, sound, "tone:HZ[:AMPLITUDE]");
        return std::make_unique<ToneSource>(parse_frequency(parts[1], sound),
                                            optional_amplitude(parts, 2, sound));
    }
    if (kind == "noise") {
        require_fields(parts, 1, 2, sound, "noise[:AMPLITUDE]");
        return std::make_unique<NoiseSource>(optional_amplitude(parts, 1, sound));
    }
    if (kind == "sweep") {
        require_fields(parts, 3, 4, sound, "sweep:HZ1-HZ2:SECONDS[:AMPLITUDE]");
        // Every '-' separates, so an exponent such as "1e-3" makes three parts and is refused.
        // Either frequency may be the higher one.
        auto range = split(parts[1], '-');
        if (range.size() != 2)
            throw Error("--audio " + std::string(sound) +
                        ": expected sweep:HZ1-HZ2:SECONDS[:AMPLITUDE]");
        auto seconds = parse_double(parts[2]);
        if (!seconds || *seconds <= 0 || *seconds > 1e6)
            throw Error("--audio " + std::string(sound) + ": '" + std::string(parts[2]) +
                        "' is not a positive number of seconds");
        return std::make_unique<SweepSource>(parse_frequency(range[0], sound),
                                             parse_frequency(range[1], sound), *seconds,
                                             optional_amplitude(parts, 3, sound), loop);
    }
    // Any unknown kind is taken as a file name, colons included, so a misspelt generator name ends
    // up here too.
    return std::make_unique<FileSource>(std::string(sound), loop);
}

} // namespace sim::desk
