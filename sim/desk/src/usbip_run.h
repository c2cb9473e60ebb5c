// The run served over USB/IP: a remote host's own drivers take the virtual COM port and the
// sound, so the desk only shows the session's events and state, and keeps what reaches the
// board (the client's commands) for a record, snapshots and the record of the last minutes.
#pragma once

#include "run_mode.h"

#include "sim/usbip/usbip_served_board.h"

#include "instruments.h"
#include "run_history.h"
#include "run_keeper.h"
#include "sim/desk/served_session.h"
#include "sim/desk/run_options.h"

#include <filesystem>
#include <memory>
#include <string>

namespace sim::desk {

// What the status line shows of a served board.
RunStatus served_status(const sim::Board& board, const sim::usbip::TransferEngine& engine);

class UsbipRun final : public RunMode {
public:
    // Serves at options.usbip. Throws Error or std::runtime_error with a message.
    UsbipRun(const RunOptions& options, const std::filesystem::path& firmware);

    std::vector<std::string> describe() const override;
    double seconds() const override { return served_.board().seconds(); }
    // A remote host's requests are served within the pass, so passes stay short.
    double slice() const override { return 0.001; }
    // Ends a pass at the snapshot's time; a fault leaves the record of the last minutes behind.
    void advance(double seconds) override;
    void exchange() override {}
    std::vector<std::string> take_messages() override;
    RunStatus status() const override;
    bool held() override;
    bool end_requested() const override { return instruments_.kill_requested(); }
    std::string failure() const override { return instruments_.failure(); }
    bool re_executing() const override { return session_.re_executing(); }
    void finish() override;
    void request() override { keeper_->request(); }

private:
    void go_on_from(const std::filesystem::path& from, std::vector<std::uint8_t>& file);
    // Goes on from the snapshot `file` (monitor load).
    void load(std::span<const std::uint8_t> file);
    // The connection cannot come along to a state loaded: the client attached (and one the
    // state had) is let go as at a disconnect, with its URBs in flight; the line that says so
    // (empty: there was none).
    std::string leave_client_behind();

    std::unique_ptr<sim::Board> loaded_; // until the session takes it
    std::uint64_t flash_hash_;
    Instruments instruments_; // outlives the board, which uses it
    sim::usbip::ServedBoard served_;
    ServedSession session_;
    std::unique_ptr<RunKeeper> keeper_;
    std::unique_ptr<RunHistory> history_; // GDB's way back, with --gdb
    std::vector<std::string> messages_;
    bool was_held_ = false;
    bool quiet_;
};

} // namespace sim::desk
