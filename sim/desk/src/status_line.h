// The one-line status that updates while the board runs, and the summary at the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace desk {

struct RunStatus {
    double board_seconds = 0;
    bool enumerated = false; // the host has read the descriptors and set an address
    bool configured = false;
    bool streaming = false; // audio interface at alternate setting 1
    bool port_open = false; // some program holds the virtual COM port open
    bool led = false;
    std::uint64_t frames_sent = 0;    // spectrum frames the host received
    std::uint64_t frames_dropped = 0; // frames the firmware computed but could not send
    std::uint64_t audio_packets = 0;
    std::uint64_t uart_bytes = 0; // bytes sent to the board's UART
    std::uint64_t port_bytes = 0; // bytes handed to the program on the virtual COM port
};

std::string format_status(const RunStatus& status);
std::string format_summary(const RunStatus& status, double wall_seconds);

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
    // Clears the line for good.
    void finish();

private:
    void clear();
    std::FILE* out_;
    bool live_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point last_draw_{};
};

} // namespace desk
