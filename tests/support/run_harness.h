// Runs `korvana-sim run` as a child process and talks to its ports the way any serial
// program would: open the path, set the line with termios, read and write bytes.
#pragma once

#include "sim/frames/frame_finder.h"

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace desk_test {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

std::string sim_program();    // korvana-sim
std::string firmware_image(); // the ELF the tests run

class TempDir {
public:
    TempDir();
    ~TempDir();
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// As the standard input of a SimProcess: none at all, the descriptor closed.
inline const std::string kClosedInput = "<closed>";

class SimProcess {
public:
    // Starts korvana-sim with `args` (after the program name), output kept in `dir`; with
    // `fd_limit`, the program may hold at most that many file descriptors.
    // `stderr_file` instead of a file in `dir` takes its standard error.
    SimProcess(const TempDir& dir, std::vector<std::string> args,
               const std::string& stdin_file = "", unsigned fd_limit = 0,
               const std::string& stderr_file = "");
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // Waits for `link` to appear (true) or the process to end first (false).
    bool wait_for_link(const std::filesystem::path& link, Millis limit = 10s);
    // The same for a regular file.
    bool wait_for_file(const std::filesystem::path& path, Millis limit = 10s);
    void signal(int number);
    // Exit status, or nullopt when it has not ended within `limit` (it is then killed).
    std::optional<int> wait(Millis limit);
    std::string error_output() const; // standard error
    std::string output() const;       // standard output
    // While it runs: the most memory it has held so far, in MB (0 once it has ended).
    double peak_rss_mb() const;
    // Once ended: the board speed its summary gave.
    std::optional<double> summary_speed() const;

private:
    bool wait_for(const std::function<bool()>& there, Millis limit);
    void reap(int status);
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path out_, err_;
};

// A serial port opened as a serial program opens it.
class SerialPort {
public:
    explicit SerialPort(const std::filesystem::path& path);
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Raw mode, no flow control, no echo, at `speed` with the given extra c_cflag bits.
    void set_line(speed_t speed, tcflag_t cflag = 0);
    void write(const std::string& bytes);
    // Appends what arrives within `limit`; returns early once `enough` bytes are there or
    // the port has gone away (the run ended).
    void read_for(Millis limit, std::vector<std::uint8_t>& into, std::size_t enough = SIZE_MAX);
    void close();

private:
    int fd_ = -1;
};

using Frame = sim::frames::Frame;
// Finds frames as a reader of the port does.
using FrameReader = sim::frames::FrameFinder;

// The "frames: N sent, M dropped" figures of the summary line.
struct Summary {
    std::uint64_t sent = 0, dropped = 0, audio_packets = 0, uart_bytes = 0;
};
std::optional<Summary> parse_summary(const std::string& text);

bool contains(const std::vector<std::uint8_t>& haystack, const std::string& needle);

} // namespace desk_test
