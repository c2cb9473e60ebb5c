/*
 * Runs a board in slices of about a millisecond of its own time and polls the USB/IP server after
 * each, so that requests and completions move between slices. The engine drives the cable's port
 * if one is given, otherwise the board's own USB port.
 */
#include "sim/usbip/usbip_served_board.h"

#include "sim/models/usb_device.h"

#include <algorithm>

namespace sim::usbip {

ServedBoard::ServedBoard(std::unique_ptr<Board> board, const ListenAddress& address,
                         ServerLimits limits, usb::Port* cable)
    : board_(std::move(board)),
      engine_(*board_, cable != nullptr ? *cable : board_->usb(), kAddress, kBusnum),
      server_(engine_, address, limits)
{
}

void ServedBoard::advance(double seconds)
{
    constexpr double kSlice = 0.001; // one frame: URBs and completions move at least this often
    const double end = board_->seconds() + seconds;
    while (board_->seconds() < end && !board_->halted()) {
        // The cast drops fractions of a nanosecond; adding 1 keeps a tiny remainder from becoming
        // a run of 0 ns that would never reach the end. A full slice is thus about 1000001 ns.
        const auto ns =
            static_cast<std::uint64_t>(std::min(kSlice, end - board_->seconds()) * 1e9) + 1;
        if (log_) log_->ran(ns);
        const Stop stop = board_->run_for_ns(ns);
        if (log_)
            log_->run_ended(stop == Stop::Break ||
                            (board_->halted() && board_->executor().debugger_attached()));
        server_.poll(0);
        if (stop == Stop::Break) return;
    }
}

ServedBoardStatus ServedBoard::status() const
{
    ServedBoardStatus s;
    s.enumerated = engine_.enumerated();
    s.imported = server_.imported();
    s.configured = engine_.device().configuration_value != 0;
    const TransferStats& t = engine_.stats();
    s.urbs = t.urbs;
    s.iso_packets = t.iso_packets;
    s.unlinked = t.unlinked;
    return s;
}

} // namespace sim::usbip
