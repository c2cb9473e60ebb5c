// The one-line status that updates while the board runs, and the summary at the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "unique_fd.h"

namespace sim::desk {

using posix::UniqueFd;

struct RunStatus {
    double board_seconds = 0;
    bool halted = false;     // a debugger holds the board
    bool enumerated = false; // the host has read the descriptors and set an address
    bool configured = false;
    bool streaming = false; // audio interface at alternate setting 1
    bool port_open = false; // some program holds the virtual COM port open
    bool led = false;
    std::uint64_t frames_sent = 0;    // spectrum frames the host received
    std::uint64_t frames_dropped = 0; // frames the firmware computed but could not send
    std::uint64_t audio_packets = 0;
    std::uint64_t underruns = 0;  // the sound input ran dry, the stream paused
    std::uint64_t uart_bytes = 0; // bytes sent to the board's UART
    std::uint64_t port_bytes = 0; // bytes handed to the program on the virtual COM port
};

std::string format_status(const RunStatus& status);
// `wall_seconds` the board ran for, `held_seconds` a debugger held it besides (not part of
// the speed).
std::string format_summary(const RunStatus& status, double wall_seconds, double held_seconds = 0);

// Writes never block the run: the output is a descriptor of its own, non-blocking, so a
// paused terminal (Ctrl-S, a stopped pager) or a full pipe only delays what it shows. While
// it cannot take more, status updates are left out (the next one says it all) and messages
// wait in a bounded queue; what does not fit is counted and said once output flows again.
class StatusLine {
public:
    // The line is drawn only when enabled and `out` is a terminal; messages are always shown.
    StatusLine(std::FILE* out, bool enabled);
    ~StatusLine();
    StatusLine(const StatusLine&) = delete;
    StatusLine& operator=(const StatusLine&) = delete;

    // Redraws the line, at most a few times per second.
    void update(const RunStatus& status);
    // A message on a line of its own, above the status line.
    void message(const std::string& text);
    // Clears the line for good and gives what is queued a short time to get out.
    void finish();

    static constexpr std::size_t kQueued = 64 * 1024;

private:
    void clear();
    bool flush();
    int fd_;
    UniqueFd own_; // the output opened afresh, non-blocking, when it is a terminal or pipe
    bool live_;
    bool drawn_ = false;
    std::string pending_;
    std::uint64_t dropped_ = 0; // messages that did not fit
    std::chrono::steady_clock::time_point last_draw_{};
};

} // namespace sim::desk
