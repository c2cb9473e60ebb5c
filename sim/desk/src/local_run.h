// The run with the built-in USB host model: the virtual COM port on a pseudo-terminal, the
// sound the host plays, and optionally a second pseudo-terminal into the board's UART.
#pragma once

#include "run_mode.h"

#include "sim/desk/audio_source.h"
#include "sim/desk/desk_board.h"
#include "sim/desk/pty_port.h"
#include "sim/desk/record.h"
#include "sim/desk/run_options.h"
#include "sim/desk/pty_bridge.h"
#include "sim/desk/virtual_board.h"
#include "sim/desk/uart_feeder.h"

#include "instruments.h"
#include "run_keeper.h"
#include "run_history.h"

#include <filesystem>
#include <memory>
#include <optional>

namespace sim::desk {

// What the status line shows of the board (the port's side left to the caller).
RunStatus board_status(const DeskBoard& board);

// The hash a record keeps of a sound file's contents (0: the sound is no file).
std::uint64_t sound_file_hash(const std::string& sound);

class LocalRun final : public RunMode {
public:
    // Throws Error.
    LocalRun(const RunOptions& options, const std::filesystem::path& firmware);

    std::vector<std::string> describe() const override;
    double seconds() const override { return board_->seconds(); }
    // Long passes: the board ends one early as soon as bytes for the port are ready, and they
    // go out once the wall clock has reached them, so frames leave within a millisecond of
    // their board time while the loop wakes about a hundred times a second, not a thousand.
    // Short ones while a live input plays, whose samples would otherwise wait a long pass.
    double slice() const override
    {
        return audio_ && audio_->live() ? kLivePassSeconds : kPassSeconds;
    }
    // Ends a pass at the snapshot's time; a fault leaves the record of the last minutes behind.
    void advance(double seconds) override;
    void exchange() override;
    void wind_down() override { serial_.wind_down(std::chrono::milliseconds(250)); }
    std::vector<std::string> take_messages() override;
    RunStatus status() const override;
    bool held() override
    {
        const bool now = instruments_.held(20);
        if (now && !was_held_) board_->debugger_stopped();
        was_held_ = now;
        return now;
    }
    bool end_requested() const override { return instruments_.kill_requested(); }
    bool re_executing() const override { return board_->re_executing(); }
    std::string failure() const override { return instruments_.failure(); }
    void finish() override;
    void request() override;

private:
    std::unique_ptr<AudioSource> audio_;
    PtyPort port_;
    LinkGuard port_link_;
    struct UartInput {
        explicit UartInput(const std::filesystem::path& path)
            : port(PtyPort::Mode::Raw), link(path, port.slave_path())
        {
        }
        PtyPort port;
        LinkGuard link;
    };
    std::unique_ptr<UartInput> uart_input_; // none without --uart-link
    std::unique_ptr<sim::Board> loaded_;    // until the session takes it
    std::uint64_t flash_hash_;
    Instruments instruments_; // outlives the board, which uses it
    std::unique_ptr<DeskBoard> board_;
    std::unique_ptr<RunKeeper> keeper_;   // snapshot, record, the last minutes
    std::unique_ptr<RunHistory> history_; // GDB's way back, with --gdb
    std::vector<std::string> messages_;
    bool was_held_ = false;
    PtyBridge serial_;
    UartFeeder uart_;
};

} // namespace sim::desk
