// Feeds the board's UART receive line from a pseudo-terminal and/or a file.
#pragma once

#include "sim/desk/desk_board.h"
#include "sim/desk/pty_port.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace sim::desk {

class UartFeeder {
public:
    // `rate`: the sender's bit rate; none: the rate the firmware has programmed.
    UartFeeder(DeskBoard& board, std::optional<std::uint32_t> rate);

    // Bytes a program writes into this pty go to the UART. The pty must outlive the feeder.
    void attach(PtyPort& port) { port_ = &port; }
    // The whole file goes to the UART once the host listens on the virtual COM port (before
    // that the board would have nowhere to send it). Throws Error when it cannot be read.
    void send_file(const std::filesystem::path& path);

    // Once per slice of board time; `host_listening` as PtyBridge::listening().
    void poll(bool host_listening);

    // Bytes kept in the wire's queue; more wait here, so a file goes out at line speed.
    static constexpr std::size_t kQueued = 256;

private:
    DeskBoard& board_;
    std::optional<std::uint32_t> rate_;
    PtyPort* port_ = nullptr;
    std::vector<std::uint8_t> waiting_;
    std::size_t waiting_at_ = 0;
    std::vector<std::uint8_t> file_;
    bool file_sent_ = false;
};

} // namespace sim::desk
