/*
 * Saves frames as comma-separated text and reads such files back for playing.
 * FrameRecorder::Create checks the target before emptying it; each frame, or run of bytes between
 * frames, then becomes one row, and Finish writes what is left and closes the file.
 * RecordingParser takes one line at a time, header first, and stops at the first problem while
 * keeping the frames read so far. FrameFileHeader serves both sides, so the writer and the parser
 * agree on the columns.
 */
#include "frame_file.h"

#include "fd_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace tonvista::term {

namespace {

constexpr int kHzPerBin = 250;
constexpr std::string_view kHexDigits = "0123456789abcdef";

std::string BinName(int bin)
{
    return std::to_string(bin * kHzPerBin) + " Hz";
}

std::string FormatUtc(std::chrono::system_clock::time_point at)
{
    using namespace std::chrono;
    // Split into whole seconds for gmtime_r and the rest for the fraction: 1500 ms gives
    // 1970-01-01T00:00:01.500Z.
    const auto ms = duration_cast<milliseconds>(at.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  static_cast<int>(ms % 1000));
    return text;
}

std::string_view Unquoted(std::string_view field)
{
    // A spreadsheet that saves the file again may quote its fields.
    if (field.size() >= 2 && field.front() == '"' && field.back() == '"')
        field = field.substr(1, field.size() - 2);
    return field;
}

// The fields are views into the line, so its text must outlive them. An empty line gives one empty
// field, and a comma at the end gives an empty last one.
std::vector<std::string_view> SplitFields(std::string_view line)
{
    std::vector<std::string_view> fields;
    while (true) {
        const auto comma = line.find(',');
        fields.push_back(Unquoted(line.substr(0, comma)));
        if (comma == std::string_view::npos) return fields;
        line.remove_prefix(comma + 1);
    }
}

template <class T>
bool ParseNumber(std::string_view text, T& value)
{
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // The whole field has to be the number: "12x" fails on ptr, and from_chars takes neither
    // leading blanks nor a plus sign.
    return ec == std::errc() && ptr == end && !text.empty();
}

bool ParseHex(std::string_view text)
{
    if (text.size() % 2 != 0) return false;
    for (const char c : text) {
        // Setting bit 0x20 turns A to F into lower case and leaves the digits as they are, so a
        // file re-saved with capitals still passes.
        if (kHexDigits.find(static_cast<char>(c | 0x20)) == std::string_view::npos) return false;
    }
    return true;
}

std::string Shown(std::string_view field)
{
    // Cuts a long field to its first 24 bytes, so a problem message stays short whatever the file
    // holds.
    constexpr std::size_t kShown = 24;
    if (field.size() <= kShown) return "\"" + std::string(field) + "\"";
    return "\"" + std::string(field.substr(0, kShown)) + "...\"";
}

} // namespace

std::string FrameFileHeader()
{
    std::string header = "frame,time_s,utc,uart_hex";
    for (int bin = 0; bin < tonvista::kFrameValues; ++bin)
        header += "," + BinName(bin);
    return header + "\n";
}

// A null bytes pointer makes a row for bytes that belong to no frame: its number and all 64 values
// stay empty, but the commas are written, so each row has the same number of fields.
std::string FormatFrameRow(std::uint64_t number, double seconds, std::string_view utc,
                           std::span<const std::uint8_t> between, const FrameBytes* bytes)
{
    std::string row;
    row.reserve(48 + between.size() * 2 + 4 * tonvista::kFrameValues);
    if (bytes) row += std::to_string(number);
    char time[32];
    std::snprintf(time, sizeof time, ",%.6f,", seconds);
    row += time;
    row += utc;
    row += ',';
    for (const std::uint8_t b : between) {
        row += kHexDigits[b >> 4];
        row += kHexDigits[b & 15];
    }
    for (int bin = 0; bin < tonvista::kFrameValues; ++bin) {
        row += ',';
        if (bytes) row += std::to_string((*bytes)[static_cast<std::size_t>(bin)]);
    }
    row += '\n';
    return row;
}

std::variant<FrameRecorder, std::string> FrameRecorder::Create(const std::string& path,
                                                               std::span<const Input> inputs)
{
    const std::string pipe =
        path + " is a pipe or socket, which could hold the viewer up; frames are saved to a file";
    // Looked at before opening, because a non-blocking open for writing fails on a pipe without a
    // reader, and the user would see that error instead of this message.
    struct stat before {};
    if (::stat(path.c_str(), &before) == 0 &&
        (S_ISFIFO(before.st_mode) || S_ISSOCK(before.st_mode)))
        return pipe;
    // Opened without truncating: the checks come first, so an input is never emptied.
    posix::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0666));
    if (!fd) return "cannot create " + path + ": " + std::strerror(errno);
    struct stat file {};
    if (::fstat(fd.get(), &file) != 0) return "cannot create " + path + ": " + std::strerror(errno);
    for (const Input& input : inputs) {
        struct stat other {};
        // Device and inode identify the file itself, so another path or a link to an input is
        // caught too.
        if (::fstat(input.fd, &other) == 0 && other.st_dev == file.st_dev &&
            other.st_ino == file.st_ino) {
            return path + " is " + input.name + "; frames are saved to a file of their own";
        }
    }
    if (::isatty(fd.get())) return path + " is a terminal; frames are saved to a file";
    // Checked again on the open descriptor, as the path may have come to name something else since
    // the stat.
    if (S_ISFIFO(file.st_mode) || S_ISSOCK(file.st_mode))
        return path +
               " is a pipe or socket, which could hold the viewer up; frames are saved to a file";
    // Just regular files are emptied; ftruncate would fail on a device such as /dev/null, which is
    // accepted as a target.
    if (S_ISREG(file.st_mode) && ::ftruncate(fd.get(), 0) != 0)
        return "cannot empty " + path + ": " + std::strerror(errno);
    return FrameRecorder(path, std::move(fd));
}

FrameRecorder::FrameRecorder(std::string path, posix::UniqueFd fd)
    : m_path(std::move(path)), m_fd(std::move(fd)), m_start(Clock::now()),
      m_startUtc(std::chrono::system_clock::now())
{
}

void FrameRecorder::Frame(std::uint64_t number, Clock::time_point at,
                          std::span<const std::uint8_t> between, const FrameBytes& bytes)
{
    Write(at, between, &bytes, number);
}

void FrameRecorder::Bytes(Clock::time_point at, std::span<const std::uint8_t> between)
{
    // No bytes, no row; a frame is written even when nothing came before it.
    if (!between.empty()) Write(at, between, nullptr, 0);
}

void FrameRecorder::Write(Clock::time_point at, std::span<const std::uint8_t> between,
                          const FrameBytes* bytes, std::uint64_t number)
{
    // After the first failed write nothing more is written, so no row follows a gap or a
    // half-written one.
    if (Failed() || !m_fd) return;
    const auto since = at - m_start;
    const double seconds = std::chrono::duration<double>(since).count();
    std::string text = m_headerWritten ? std::string() : FrameFileHeader();
    // Both time columns come from the same elapsed time, with UTC counted from the start of the
    // recording, so they can't drift apart within a file.
    text += FormatFrameRow(
        number, seconds,
        FormatUtc(m_startUtc +
                  std::chrono::duration_cast<std::chrono::system_clock::duration>(since)),
        between, bytes);
    // One write per row: a row is never left half written by the viewer itself.
    if (const int error = WriteAllTo(m_fd.get(), text); error != 0) {
        m_error =
            "cannot write " + m_path + ": " + std::strerror(error) + "; frames are no longer saved";
        return;
    }
    // Set after a successful write only. The header goes out together with the first row, so until
    // then the file stays empty.
    m_headerWritten = true;
}

void FrameRecorder::Finish(Clock::time_point at, std::span<const std::uint8_t> between)
{
    Bytes(at, between);
    if (!m_fd) return;
    // A recording without rows still gets its header, so the parser reports that it holds no
    // frames rather than that it is no frames file.
    if (!Failed() && !m_headerWritten) {
        if (const int error = WriteAllTo(m_fd.get(), FrameFileHeader()); error != 0)
            m_error = "cannot write " + m_path + ": " + std::strerror(error);
    }
    // Close can report a write error that came late, so its result counts too, but it doesn't
    // replace an earlier message. Releasing the descriptor first keeps m_fd from closing it a
    // second time.
    if (::close(m_fd.release()) != 0 && !Failed())
        m_error = "cannot write " + m_path + ": " + std::strerror(errno);
}

// Returns false so that Line can return the result directly. Frames already collected stay in the
// recording beside the problem.
bool RecordingParser::Stop(std::string problem)
{
    m_recording.problem = "line " + std::to_string(m_line) + ": " + problem;
    m_stopped = true;
    return false;
}

// Returns whether to go on with the next line. `complete` says that a newline ended this one;
// without it, missing fields are reported as a line cut short. Nothing keeps a view of the line
// after the call, so the caller may reuse its buffer.
bool RecordingParser::Line(std::string_view line, bool complete)
{
    if (m_stopped) return false;
    ++m_line;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > kMaxLine) return Stop("longer than any line of a frames file");
    // Some spreadsheets start the file they save with a byte order mark.
    if (m_line == 1 && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
    const auto fields = SplitFields(line);
    if (m_line == 1) {
        const std::string header = FrameFileHeader();
        // Compared field by field without the final newline, so a header whose names were put in
        // quotes still matches.
        if (SplitFields(std::string_view(header).substr(0, header.size() - 1)) != fields)
            return Stop("not the header of a frames file (frame,time_s,utc,uart_hex,0 Hz,...)");
        return true;
    }
    if (line.empty() && complete) return true; // a blank line
    if (fields.size() != static_cast<std::size_t>(kFrameFileColumns)) {
        const std::string counted =
            std::to_string(fields.size()) + " of " + std::to_string(kFrameFileColumns) + " fields";
        return Stop(complete ? "has " + counted : "is cut short (" + counted + ")");
    }
    // Needs a name of its own: the column names used in messages are views into this string.
    const std::string header(FrameFileHeader());
    const auto names = SplitFields(std::string_view(header).substr(0, header.size() - 1));
    auto bad = [&](std::size_t column, const std::string& why) {
        return Stop("column " + std::string(names[column]) + ": " + Shown(fields[column]) + " " +
                    why);
    };

    // The values start at column 4, after frame, time_s, utc and uart_hex. All filled is a frame
    // and all empty is a row of bytes between frames; a mixture is an error, and the loop below
    // finds the first empty column to name.
    bool anyBin = false, allBins = true;
    for (std::size_t c = 4; c < fields.size(); ++c) {
        anyBin = anyBin || !fields[c].empty();
        allBins = allBins && !fields[c].empty();
    }
    if (anyBin && !allBins) {
        for (std::size_t c = 4; c < fields.size(); ++c) {
            if (fields[c].empty()) return bad(c, "is empty; a frame has all 64 values");
        }
    }
    std::uint64_t number = 0;
    if (anyBin && !ParseNumber(fields[0], number)) return bad(0, "is not a frame number");
    if (!anyBin && !fields[0].empty()) return bad(0, "stands on a row without values");
    double time = 0;
    // from_chars also reads "inf" and "nan", which would upset the comparison of times below.
    if (!ParseNumber(fields[1], time) || !std::isfinite(time) || time < 0)
        return bad(1, "is not a time in seconds");
    // The last frame's time, or 0 before the first. Rows without values aren't kept, so their
    // times set no limit for later rows. Equal times are allowed.
    const double previous = m_recording.frames.empty() ? 0.0 : m_recording.frames.back().time;
    if (time < previous) {
        char text[64];
        std::snprintf(text, sizeof text, "is earlier than the frame before (%.6f)", previous);
        return bad(1, text);
    }
    if (!ParseHex(fields[3])) return bad(3, "is not bytes in hex");
    // A row without values has been checked like the others but adds nothing to play.
    if (!anyBin) return true;

    PlayFrame frame{time, {}};
    for (int bin = 0; bin < tonvista::kFrameValues; ++bin) {
        const std::size_t c = 4 + static_cast<std::size_t>(bin);
        unsigned value = 0;
        // Read into a wider type so that 256 parses and is then refused by range; a minus sign
        // already fails for an unsigned type.
        if (!ParseNumber(fields[c], value) || value > 255)
            return bad(c, "is not a value byte (0 to 255)");
        frame.bytes[static_cast<std::size_t>(bin)] = static_cast<std::uint8_t>(value);
    }
    // Tested once the row has proved to be a good frame, so a file with exactly kMaxFrames frames
    // passes, even with rows of bytes after them.
    if (m_recording.frames.size() == Recording::kMaxFrames) {
        return Stop("more than " + std::to_string(Recording::kMaxFrames) +
                    " frames; only those are played");
    }
    m_recording.frames.push_back(frame);
    return true;
}

Recording RecordingParser::Finish()
{
    if (!m_stopped && m_line == 0) {
        m_recording.problem = "empty, not a frames file";
    } else if (!m_stopped && m_recording.frames.empty()) {
        m_recording.problem = "holds no frames";
    }
    // Moves the result out, so the parser is finished with after this call.
    return std::move(m_recording);
}

Recording ParseRecording(std::string_view text)
{
    RecordingParser parser;
    while (!text.empty()) {
        const auto end = text.find('\n');
        if (!parser.Line(text.substr(0, end), end != std::string_view::npos)) break;
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return parser.Finish();
}

// Throws when the file can't be opened or read or isn't a regular file; trouble with its content
// comes back in the recording's problem instead, beside the frames read before it.
Recording LoadRecording(const std::string& path)
{
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a pipe, which the check
    // below then refuses.
    posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd) throw std::runtime_error(path + ": " + std::strerror(errno));
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        throw std::runtime_error(path + ": not a file of saved frames");
    RecordingParser parser;
    std::string pending;
    std::vector<char> chunk(1 << 16);
    bool going = true;
    while (going) {
        const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
        }
        if (n == 0) break;
        pending.append(chunk.data(), static_cast<std::size_t>(n));
        std::size_t start = 0;
        // Hands over each finished line in the buffer. `start` ends up behind the last newline, so
        // a line split between two reads stays in `pending` until the rest arrives.
        for (std::size_t end; going && (end = pending.find('\n', start)) != std::string::npos;
             start = end + 1) {
            going = parser.Line(std::string_view(pending).substr(start, end - start), true);
        }
        pending.erase(0, start);
        // A line longer than any the viewer writes is not gathered further.
        if (going && pending.size() > RecordingParser::kMaxLine) going = parser.Line(pending, true);
    }
    // What is left had no newline at the end of the file; it is still used if it has all its
    // fields.
    if (going && !pending.empty()) parser.Line(pending, false);
    return parser.Finish();
}

} // namespace tonvista::term
