// Sound that the host model plays into the board's speaker: 32 kHz, mono, signed 16-bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace desk {

inline constexpr int kSampleRate = 32000;

class AudioSource {
public:
    virtual ~AudioSource() = default;
    // Writes the next samples into `out` and returns how many it wrote; fewer than
    // out.size() only when the sound has ended (and 0 from then on).
    virtual std::size_t read(std::span<std::int16_t> out) = 0;
    // Short human-readable name for the status output, e.g. "tone 1000 Hz".
    virtual std::string description() const = 0;
};

class SilenceSource final : public AudioSource {
public:
    std::size_t read(std::span<std::int16_t> out) override;
    std::string description() const override { return "silence"; }
};

// round(amplitude * sin(2 pi hz n / 32000)), starting at phase 0 with sample n = 0.
class ToneSource final : public AudioSource {
public:
    ToneSource(double hz, int amplitude);
    std::size_t read(std::span<std::int16_t> out) override;
    std::string description() const override;

private:
    double hz_;
    int amplitude_;
    std::uint64_t n_ = 0;
};

// A sine whose frequency moves linearly from hz_from to hz_to over `seconds`; ends after
// one sweep, or starts again from hz_from when looping.
class SweepSource final : public AudioSource {
public:
    SweepSource(double hz_from, double hz_to, double seconds, int amplitude, bool loop);
    std::size_t read(std::span<std::int16_t> out) override;
    std::string description() const override;

private:
    double hz_from_, hz_to_;
    std::uint64_t length_; // samples per sweep
    int amplitude_;
    bool loop_;
    std::uint64_t n_ = 0; // sample index within the sweep
    double phase_ = 0.0;  // in cycles, kept in [0, 1)
};

// Uniform white noise from a fixed seed, so runs repeat exactly.
class NoiseSource final : public AudioSource {
public:
    explicit NoiseSource(int amplitude);
    std::size_t read(std::span<std::int16_t> out) override;
    std::string description() const override { return "noise"; }

private:
    int amplitude_;
    std::uint32_t state_ = 0x2545F491u;
};

// Raw 32 kHz mono s16le read from a file descriptor (standard input), blocking until the
// samples are there; ends at end of file, or when `wake_fd` (if not -1) becomes readable, so
// a stop request is not held up by a silent pipe. Owns neither descriptor.
class RawStreamSource final : public AudioSource {
public:
    explicit RawStreamSource(int fd, int wake_fd = -1) : fd_(fd), wake_fd_(wake_fd) {}
    std::size_t read(std::span<std::int16_t> out) override;
    std::string description() const override { return "raw samples from standard input"; }

private:
    int fd_;
    int wake_fd_;
    bool ended_ = false;
    bool has_odd_byte_ = false;
    unsigned char odd_byte_ = 0;
};

// A sound file in any format the sound file library reads, mixed down to mono and
// resampled to 32 kHz when it has another rate. With `loop`, it starts again at its end
// without a gap.
class FileSource final : public AudioSource {
public:
    FileSource(const std::string& path, bool loop);
    ~FileSource() override;
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    std::size_t read(std::span<std::int16_t> out) override;
    std::string description() const override { return description_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string description_;
};

// Builds the source an --audio value names: a sound file, "tone:HZ[:AMPLITUDE]",
// "sweep:HZ1-HZ2:SECONDS[:AMPLITUDE]", "noise[:AMPLITUDE]", "silence", or "-" for raw
// samples on standard input. Throws Error with a one-line message for anything unusable.
// `wake_fd` as for RawStreamSource.
std::unique_ptr<AudioSource> make_audio_source(std::string_view sound, bool loop, int stdin_fd = 0,
                                               int wake_fd = -1);

// Default peak amplitude of the generated sounds.
inline constexpr int kDefaultAmplitude = 8000;

} // namespace desk
