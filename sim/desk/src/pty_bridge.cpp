#include "sim/desk/pty_bridge.h"

#include <algorithm>
#include <thread>

namespace sim::desk {

PtyBridge::PtyBridge(PtyPort& port, DeskBoard& board) : port_(port), board_(board)
{
    port_.read_line(line_);
}

void PtyBridge::poll()
{
    // Before configuration there is no serial function on the host side yet.
    if (!board_.usb().configured) {
        if (open_) closed();
        probed_ = false;
        return;
    }
    if (!probed_) probe();
    bool now_open = port_.slave_open();
    if (now_open && !open_) opened();
    // Settings are followed also while closed: a program such as stty may open the port,
    // change it and close it again between two looks.
    follow_line_settings();
    if (!now_open && open_) closed();
    if (open_) move_bytes();
}

void PtyBridge::probe()
{
    // The driver sets its default line coding when it binds to the device.
    probed_ = true;
    send_coding(LineCoding{});
    board_.set_port_reading(false);
}

void PtyBridge::opened()
{
    open_ = true;
    pending_.clear();
    port_.read_line(line_);
    board_.set_control_line_state(line_.hangup ? 0 : kControlDtr | kControlRts);
    if (line_.coding != sent_coding_) send_coding(line_.coding);
    board_.set_port_reading(true);
}

void PtyBridge::closed()
{
    open_ = false;
    board_.set_port_reading(false);
    board_.set_control_line_state(0);
    // What was on its way to the program is lost with the closed tty, as with a real driver.
    std::vector<std::uint8_t> lost;
    board_.take_port_input(lost);
    pending_.clear();
}

void PtyBridge::follow_line_settings()
{
    TerminalLine now = line_;
    port_.read_line(now);
    if (now == line_) return;
    if (now.coding != sent_coding_) send_coding(now.coding);
    if (open_ && now.hangup != line_.hangup)
        board_.set_control_line_state(now.hangup ? 0 : kControlDtr | kControlRts);
    line_ = now;
}

void PtyBridge::send_coding(const LineCoding& coding)
{
    sent_coding_ = coding;
    coding_changed_at_ = board_.seconds();
    board_.set_line_coding(coding);
}

bool PtyBridge::listening() const
{
    // The firmware empties its UART rings when it applies a new coding.
    return open_ && board_.seconds() - coding_changed_at_ >= 0.05;
}

void PtyBridge::move_bytes()
{
    board_.take_port_input(pending_);
    std::size_t written = port_.write_some(pending_);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(written));
    bytes_to_program_ += written;
    board_.set_port_reading(pending_.size() < kHighWater);

    // Only what the device takes: while bulk OUT has its fill, the bytes stay in the tty and
    // the program's writes block there, as with a real port.
    std::uint8_t from_program[kOutQueued];
    for (std::size_t queued; (queued = board_.port_output_queued()) < kOutQueued;) {
        const std::size_t n = port_.read_some(std::span(from_program, kOutQueued - queued));
        if (n == 0) break;
        board_.send_port_output(std::span(from_program, n));
    }
}

void PtyBridge::wind_down(std::chrono::milliseconds grace)
{
    if (!open_ || !port_.slave_open()) return;
    board_.take_port_input(pending_);
    const UniqueFd slave = port_.watch_slave();
    if (!slave) return;
    const auto until = std::chrono::steady_clock::now() + grace;
    for (;;) {
        const std::size_t written = port_.write_some(pending_);
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(written));
        bytes_to_program_ += written;
        if (pending_.empty() && PtyPort::unread(slave.get()) == 0) break;
        if (std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    bytes_to_program_ -=
        std::min(bytes_to_program_, std::uint64_t{PtyPort::take_unread(slave.get())});
    pending_.clear();
}

} // namespace sim::desk
