/*
 * Formats the figures of a run and sends them out through a queue. Text is appended to pending_,
 * and flush() writes what the descriptor accepts and keeps the rest for a later call. drawn_ tells
 * whether a status line has been queued and not yet erased, so message() can remove it before
 * adding its own text; the next update() draws it again.
 */
#include "status_line.h"

#include "non_blocking_output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace sim::desk {

namespace {

const char* usb_state(const RunStatus& s)
{
    // Tested from the furthest state down, because the earlier flags can be set at the same time.
    if (s.streaming) return "streaming";
    if (s.configured) return "configured";
    if (s.enumerated) return "enumerated";
    return "attaching";
}

} // namespace

std::string format_status(const RunStatus& s)
{
    char text[256];
    // The temporary string with the underruns lives until the end of this whole statement, so its
    // c_str() stays valid during the call.
    std::snprintf(text, sizeof text,
                  "%.1f s  %sUSB %s  LED %s  port %s  frames %llu sent, %llu dropped  audio %llu%s "
                  " UART %llu",
                  s.board_seconds, s.halted ? "halted  " : "", usb_state(s), s.led ? "on" : "off",
                  s.port_open ? "open" : "closed", static_cast<unsigned long long>(s.frames_sent),
                  static_cast<unsigned long long>(s.frames_dropped),
                  static_cast<unsigned long long>(s.audio_packets),
                  s.underruns ? (" (" + std::to_string(s.underruns) + " underruns)").c_str() : "",
                  static_cast<unsigned long long>(s.uart_bytes));
    return text;
}

std::string format_summary(const RunStatus& s, double wall_seconds, double held_seconds)
{
    char held[64] = "";
    if (held_seconds > 0)
        std::snprintf(held, sizeof held, ", besides %.3f s held by the debugger", held_seconds);
    char text[512];
    std::snprintf(
        text, sizeof text,
        "ran %.3f s of board time in %.3f s (%.2fx)%s; USB %s; frames: %llu sent, %llu dropped; "
        "audio packets: %llu; UART bytes: %llu; bytes to the port: %llu; audio underruns: %llu",
        s.board_seconds, wall_seconds, wall_seconds > 0 ? s.board_seconds / wall_seconds : 0.0,
        held, usb_state(s), static_cast<unsigned long long>(s.frames_sent),
        static_cast<unsigned long long>(s.frames_dropped),
        static_cast<unsigned long long>(s.audio_packets),
        static_cast<unsigned long long>(s.uart_bytes),
        static_cast<unsigned long long>(s.port_bytes),
        static_cast<unsigned long long>(s.underruns));
    return text;
}

StatusLine::StatusLine(std::FILE* out, bool enabled)
    : fd_(::fileno(out)), own_(posix::reopen_non_blocking(fd_)), live_(enabled && ::isatty(fd_))
{
    // Text already buffered in the stream has to go out before anything is written straight to the
    // descriptor.
    std::fflush(out);
    if (own_) fd_ = own_.get();
}

StatusLine::~StatusLine()
{
    finish();
}

// True means the queue is empty. A blocked output returns false with the text kept, a failed one
// false with it discarded; finish() tells the two apart by pending_.
bool StatusLine::flush()
{
    while (!pending_.empty()) {
        const ssize_t n = ::write(fd_, pending_.data(), pending_.size());
        if (n > 0) {
            pending_.erase(0, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) pending_.clear(); // the output has gone
        return false;
    }
    return true;
}

void StatusLine::clear()
{
    if (drawn_) {
        pending_ += "\r\033[K";
        drawn_ = false;
    }
}

void StatusLine::update(const RunStatus& status)
{
    if (!live_) return;
    auto now = std::chrono::steady_clock::now();
    // The limit holds only while a line is drawn: after a message has erased it, the next update
    // may redraw at once.
    if (drawn_ && now - last_draw_ < std::chrono::milliseconds(200)) return;
    if (!flush()) return; // the terminal takes nothing now; a later update says it all
    last_draw_ = now;
    std::string line = format_status(status);
    // On 80 columns, 80 or more characters are cut to 79. If the size cannot be read, the line
    // stays whole.
    winsize size{};
    // A line longer than the terminal would wrap, and the next update could not erase it.
    if (::ioctl(fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 && line.size() >= size.ws_col)
        line.resize(size.ws_col - 1u);
    pending_ += "\r\033[K" + line;
    drawn_ = true;
    flush();
}

void StatusLine::message(const std::string& text)
{
    // A text of 65,536 bytes or more does not fit even into an empty queue.
    if (pending_.size() + text.size() >= kQueued) {
        ++dropped_;
        flush();
        return;
    }
    clear();
    if (dropped_ > 0) {
        pending_ +=
            "(" + std::to_string(dropped_) + " lines left out while the output was blocked)\n";
        dropped_ = 0;
    }
    pending_ += text + "\n";
    flush();
}

void StatusLine::finish()
{
    clear();
    // A terminal that stays paused keeps the rest: the run ends all the same, and with the
    // wind-down of the port a stop still comes within half a second.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    // The remaining time is worked out anew in each round, so repeated polls together keep to the
    // 200 ms.
    while (!flush() && !pending_.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              until - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) break;
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(left));
    }
    // Leaves nothing for a second call, such as the destructor's after an explicit finish().
    pending_.clear();
}

} // namespace sim::desk
