// Frames saved to a file and read back: CSV that a spreadsheet opens, one row per frame.
//
//   frame,time_s,utc,uart_hex,0 Hz,250 Hz,...,15750 Hz
//   1,0.031250,2026-12-21T18:30:00.031Z,68690a,0,0,...,63,...,0
//
// frame counts the frames from 1; time_s is the frame's arrival in seconds since saving
// began, utc the same moment as UTC (only for reading; playing uses time_s); uart_hex holds
// the bytes that came before the frame and were not part of one (the board's UART traffic)
// as hex; the 64 bin columns hold the frame's value bytes as sent, 0 to 255 (the views draw
// 129 to 255 as 0). A row with frame and bins empty holds bytes between frames alone: when
// many come without a frame, and those left over at the end.
#pragma once

#include "frame_reader.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "unique_fd.h"

namespace tonvista::term {

inline constexpr int kFrameFileColumns = 4 + tonvista::kFrameValues;

std::string FrameFileHeader();

// One row as written, newline included. Without bytes the row holds `between` alone.
std::string FormatFrameRow(std::uint64_t number, double seconds, std::string_view utc,
                           std::span<const std::uint8_t> between, const FrameBytes* bytes);

// A file that frames are saved to as they come.
class FrameRecorder {
public:
    using Clock = std::chrono::steady_clock;

    // An input the file must not be: its descriptor, and how to name it in a message.
    struct Input {
        int fd;
        std::string name;
    };

    // Opens (creates) the file; refuses one that is an input, a terminal, a pipe or a
    // socket. The message says why. Nothing is truncated before the checks.
    static std::variant<FrameRecorder, std::string> Create(const std::string& path,
                                                           std::span<const Input> inputs);

    void Frame(std::uint64_t number, Clock::time_point at, std::span<const std::uint8_t> between,
               const FrameBytes& bytes);
    void Bytes(Clock::time_point at, std::span<const std::uint8_t> between);
    // Writes what is left and closes; afterwards Failed() says whether all was saved.
    void Finish(Clock::time_point at, std::span<const std::uint8_t> between);

    bool Failed() const { return !m_error.empty(); }
    // "cannot write FILE: No space left on device; frames are no longer saved"
    const std::string& Error() const { return m_error; }
    const std::string& Path() const { return m_path; }

private:
    FrameRecorder(std::string path, posix::UniqueFd fd);
    void Write(Clock::time_point at, std::span<const std::uint8_t> between, const FrameBytes* bytes,
               std::uint64_t number);

    std::string m_path;
    posix::UniqueFd m_fd;
    Clock::time_point m_start;
    std::chrono::system_clock::time_point m_startUtc;
    bool m_headerWritten = false;
    std::string m_error;
};

struct PlayFrame {
    double time;
    FrameBytes bytes;
};

// A saved file read back: its frames, and what stopped the reading early, if anything.
struct Recording {
    // More frames than this are not kept (about nine hours at 30 frames a second).
    static constexpr std::size_t kMaxFrames = 1'000'000;
    std::vector<PlayFrame> frames;
    std::string problem; // "line 57: ...", "holds no frames", or empty
};

// Reads a recording line by line; the first bad line ends it with a problem.
class RecordingParser {
public:
    // The longest line a recording has: bytes between frames are written in pieces.
    static constexpr std::size_t kMaxLine = 2 * 2 * FrameReader::kBetweenLimit + 1024;

    // One line without its newline (a trailing carriage return is taken off); `complete` is
    // false for a last line that ended without one. False once reading has stopped.
    bool Line(std::string_view line, bool complete);
    // The recording; a file without a single line or frame gets a problem too.
    Recording Finish();

private:
    bool Stop(std::string problem);
    Recording m_recording;
    std::size_t m_line = 0;
    bool m_stopped = false;
};

Recording ParseRecording(std::string_view text);

// Opens and reads a recording; throws std::runtime_error ("FILE: no such file") when it
// cannot be read at all.
Recording LoadRecording(const std::string& path);

} // namespace tonvista::term
