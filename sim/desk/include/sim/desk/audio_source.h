// Sound that the host model plays into the board's speaker: 32 kHz, mono, signed 16-bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "unique_fd.h"

namespace sim::desk {

using posix::UniqueFd;

inline constexpr int kSampleRate = 32000;

class AudioSource {
public:
    virtual ~AudioSource() = default;
    // Writes the next samples into `out` and returns how many it wrote; fewer than
    // out.size() only when the sound has ended (and 0 from then on), or, for a live input,
    // when no more samples have arrived yet (ended() tells which).
    virtual std::size_t read(std::span<std::int16_t> out) = 0;
    // A live input hands out what has arrived and never waits for more.
    virtual bool live() const { return false; }
    virtual bool ended() const { return false; } // a live input: its end has been read
    // Short human-readable name for the status output, e.g. "tone 1000 Hz".
    virtual std::string description() const = 0;
    // Back to the first sample, for a snapshot taken earlier; false for a live input.
    virtual bool restart() { return false; }
    // Straight to sample `n` of the sound, where that costs nothing (a generated one); false:
    // the caller reads its way there.
    virtual bool seek(std::uint64_t /*n*/) { return false; }
};

class SilenceSource final : public AudioSource {
public:
    std::size_t read(std::span<std::int16_t> out) override;
    std::string description() const override { return "silence"; }
    bool restart() override { return true; }
    bool seek(std::uint64_t) override { return true; }
};

// round(amplitude * sin(2 pi hz n / 32000)), starting at phase 0 with sample n = 0.
class ToneSource final : public AudioSource {
public:
    ToneSource(double hz, int amplitude);
    std::size_t read(std::span<std::int16_t> out) override;
    std::string description() const override;
    bool seek(std::uint64_t n) override
    {
        n_ = n;
        return true;
    }
    bool restart() override
    {
        n_ = 0;
        return true;
    }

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
    bool restart() override
    {
        n_ = 0;
        phase_ = 0.0;
        return true;
    }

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
    bool restart() override
    {
        state_ = kSeed;
        return true;
    }

private:
    static constexpr std::uint32_t kSeed = 0x2545F491u;
    int amplitude_;
    std::uint32_t state_ = kSeed;
};

// Raw 32 kHz mono s16le read from a file descriptor (standard input, a named pipe) as the
// samples arrive, without waiting. With `ends_at_eof` the end of the input ends the sound;
// a named pipe instead stays open for the next writer. Owns `owned` if given.
class RawStreamSource final : public AudioSource {
public:
    RawStreamSource(int fd, bool ends_at_eof, std::string description, UniqueFd owned = {})
        : fd_(fd), ends_at_eof_(ends_at_eof), description_(std::move(description)),
          owned_(std::move(owned))
    {
    }
    std::size_t read(std::span<std::int16_t> out) override;
    std::string description() const override { return description_; }
    bool live() const override { return true; }
    bool ended() const override { return ended_; }

private:
    int fd_;
    bool ends_at_eof_;
    std::string description_;
    UniqueFd owned_;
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
    bool restart() override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string description_;
};

// Builds the source an --audio value names: a sound file, "tone:HZ[:AMPLITUDE]",
// "sweep:HZ1-HZ2:SECONDS[:AMPLITUDE]", "noise[:AMPLITUDE]", "silence", or "-" for raw
// samples on standard input (`stdin_fd`); a named pipe is read as raw samples too. Throws
// Error with a one-line message for anything unusable.
std::unique_ptr<AudioSource> make_audio_source(std::string_view sound, bool loop, int stdin_fd = 0);

// Default peak amplitude of the generated sounds.
inline constexpr int kDefaultAmplitude = 8000;

} // namespace sim::desk
