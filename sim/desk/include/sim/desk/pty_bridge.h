// The bridge between the board's virtual COM port and a pseudo-terminal, standing in for
// the host's serial driver and its tty:
// moves bytes between bulk IN/OUT and the pty, reads bulk IN only while a program holds the
// port open and has room, and turns the program's line settings into class requests.
#pragma once

#include "sim/desk/desk_board.h"
#include "sim/desk/pty_port.h"

#include <chrono>
#include <cstdint>
#include <vector>

namespace sim::desk {

class PtyBridge {
public:
    PtyBridge(PtyPort& port, DeskBoard& board);

    // Once per slice of board time.
    void poll();
    // At the end of a run, the board stopped: the program gets `grace` to read what is on
    // its way to it; what it has not read by then is lost and not counted as handed over.
    void wind_down(std::chrono::milliseconds grace);

    bool port_open() const { return open_; }
    // Open, and the line coding unchanged for a moment: bytes sent to the board's UART now
    // are received at the rate they were sent with and reach the program.
    bool listening() const;
    std::uint64_t bytes_to_program() const { return bytes_to_program_; }

    // Bytes from bulk IN waiting for the program before the host stops reading.
    static constexpr std::size_t kHighWater = 256;
    // Bytes from the program queued for bulk OUT before the host stops taking more: what the
    // device can take in one pass of the run (64 bytes per 100 us slot, passes of 10 ms).
    static constexpr std::size_t kOutQueued = 8192;

private:
    void probe();
    void opened();
    void closed();
    void follow_line_settings();
    void move_bytes();
    void send_coding(const LineCoding& coding);

    PtyPort& port_;
    DeskBoard& board_;
    bool probed_ = false;
    bool open_ = false;
    TerminalLine line_;            // the pty's settings when last looked at
    LineCoding sent_coding_;       // what the board was last told
    double coding_changed_at_ = 0; // board seconds
    std::vector<std::uint8_t> pending_;
    std::uint64_t bytes_to_program_ = 0;
};

} // namespace sim::desk
