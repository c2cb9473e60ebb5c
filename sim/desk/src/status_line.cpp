#include "status_line.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace desk {

namespace {

const char* usb_state(const RunStatus& s)
{
    if (s.streaming) return "streaming";
    if (s.configured) return "configured";
    if (s.enumerated) return "enumerated";
    return "attaching";
}

} // namespace

std::string format_status(const RunStatus& s)
{
    char text[256];
    std::snprintf(
        text, sizeof text,
        "%.1f s  USB %s  LED %s  port %s  frames %llu sent, %llu dropped  audio %llu  UART %llu",
        s.board_seconds, usb_state(s), s.led ? "on" : "off", s.port_open ? "open" : "closed",
        static_cast<unsigned long long>(s.frames_sent),
        static_cast<unsigned long long>(s.frames_dropped),
        static_cast<unsigned long long>(s.audio_packets),
        static_cast<unsigned long long>(s.uart_bytes));
    return text;
}

std::string format_summary(const RunStatus& s, double wall_seconds)
{
    char text[512];
    std::snprintf(
        text, sizeof text,
        "ran %.3f s of board time in %.3f s (%.2fx); USB %s; frames: %llu sent, %llu dropped; "
        "audio packets: %llu; UART bytes: %llu; bytes to the port: %llu",
        s.board_seconds, wall_seconds, wall_seconds > 0 ? s.board_seconds / wall_seconds : 0.0,
        usb_state(s), static_cast<unsigned long long>(s.frames_sent),
        static_cast<unsigned long long>(s.frames_dropped),
        static_cast<unsigned long long>(s.audio_packets),
        static_cast<unsigned long long>(s.uart_bytes),
        static_cast<unsigned long long>(s.port_bytes));
    return text;
}

StatusLine::StatusLine(std::FILE* out, bool enabled)
    : out_(out), live_(enabled && ::isatty(::fileno(out)))
{
}

StatusLine::~StatusLine()
{
    finish();
}

void StatusLine::clear()
{
    if (drawn_) {
        std::fputs("\r\033[K", out_);
        drawn_ = false;
    }
}

void StatusLine::update(const RunStatus& status)
{
    if (!live_) return;
    auto now = std::chrono::steady_clock::now();
    if (drawn_ && now - last_draw_ < std::chrono::milliseconds(200)) return;
    last_draw_ = now;
    std::string line = format_status(status);
    winsize size{};
    // A line longer than the terminal would wrap, and the next update could not erase it.
    if (::ioctl(::fileno(out_), TIOCGWINSZ, &size) == 0 && size.ws_col > 1 &&
        line.size() >= size.ws_col)
        line.resize(size.ws_col - 1u);
    std::fputs("\r\033[K", out_);
    std::fputs(line.c_str(), out_);
    std::fflush(out_);
    drawn_ = true;
}

void StatusLine::message(const std::string& text)
{
    clear();
    std::fprintf(out_, "%s\n", text.c_str());
    std::fflush(out_);
}

void StatusLine::finish()
{
    clear();
    std::fflush(out_);
}

} // namespace desk
