// The board served over USB/IP: the firmware on the virtual board, the host controller that
// carries out the client's URBs, and the listening socket. Whoever drives it advances the
// board in small steps (1 ms of board time) and paces them to the wall clock, because the
// client has no frame clock of its own and isochronous audio runs at the board's pace.
#pragma once

#include "sim/board/board.h"
#include "sim/usbip/usbip_server.h"
#include "sim/usbip/usbip_transfers.h"

#include <memory>
#include <string>
#include <vector>

namespace sim::usbip {

struct ServedBoardStatus {
    bool enumerated = false; // addressed and described, ready to be imported
    bool imported = false;   // a client has attached it
    bool configured = false; // the client has set a configuration
    std::uint64_t urbs = 0, iso_packets = 0, unlinked = 0;
};

class ServedBoard {
public:
    // The device's bus number and address as the device list and vhci-hcd show them.
    static constexpr std::uint32_t kBusnum = 1;
    static constexpr std::uint8_t kAddress = 2;

    // Throws std::runtime_error (bad image, unusable address) with a message for the user.
    // `cable`, if given, is what the transfers go through instead of the board's device (a
    // capture in front of it); it must outlive the session.
    ServedBoard(std::unique_ptr<Board> board, const ListenAddress& address,
                ServerLimits limits = {}, usb::Port* cable = nullptr);

    // Runs the board for `seconds` of board time, serving the socket every millisecond; a
    // debugger's stop ends it early.
    void advance(double seconds);

    // Serves the socket without running the board (while a debugger holds it).
    void serve() { server_.poll(0); }

    // Each run of the board and each command that reaches it go to `log` (null: none).
    void set_log(ServedLog* log)
    {
        log_ = log;
        server_.set_log(log);
    }

    Board& board() { return *board_; }
    const Board& board() const { return *board_; }
    TransferEngine& engine() { return engine_; }
    const TransferEngine& engine() const { return engine_; }
    Server& server() { return server_; }
    const Server& server() const { return server_; }
    ServedBoardStatus status() const;
    // Connections, imports, detaches and enumeration results, for the user.
    std::vector<std::string> take_events() { return server_.take_events(); }

private:
    std::unique_ptr<Board> board_;
    TransferEngine engine_;
    Server server_;
    ServedLog* log_ = nullptr;
};

} // namespace sim::usbip
