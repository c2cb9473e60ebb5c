// A record of a run served over USB/IP run again without a client: the board runs as the
// server's loop ran it and each command reaches the transfers at the cycle it did; the
// replies the board gives are checked against the record's hashes on the way and at the end.
#pragma once

#include "run_mode.h"

#include "instruments.h"
#include "replay_run.h"
#include "sim/desk/served_session.h"
#include "sim/desk/record.h"
#include "sim/desk/run_options.h"

#include "sim/usbip/usbip_transfers.h"

#include <filesystem>
#include <memory>

namespace sim::desk {

class UsbipReplayRun final : public Replay {
public:
    // Throws Error for a record that cannot be replayed here.
    UsbipReplayRun(const RunOptions& options, const std::filesystem::path& firmware,
                   std::unique_ptr<sim::Board> board, record::Record record);

    std::vector<std::string> describe() const override;
    double seconds() const override { return board_->seconds(); }
    double slice() const override { return 0.001; }
    std::vector<std::string> take_messages() override;
    RunStatus status() const override;
    // Compares the end with the record's. Throws Divergence.
    void finish() override;

private:
    void replay(const record::Entry& e, std::vector<std::uint8_t>& replies) override
    {
        session_.replay(e, replies);
    }

    std::unique_ptr<sim::Board> loaded_; // until board_ takes it
    Instruments instruments_;            // outlives the board, which uses it
    std::unique_ptr<sim::Board> board_;
    sim::usbip::TransferEngine engine_;
    ServedSession session_;
};

} // namespace sim::desk
