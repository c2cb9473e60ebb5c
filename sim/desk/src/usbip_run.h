// The run served over USB/IP: a remote host's own drivers take the virtual COM port and the
// sound, so the desk only shows the session's events and state.
#pragma once

#include "run_mode.h"

#include "sim/usbip/usbip_served_board.h"

#include "instruments.h"
#include "sim/desk/run_options.h"

#include <filesystem>
#include <string>

namespace sim::desk {

class UsbipRun final : public RunMode {
public:
    // Serves at options.usbip. Throws Error or std::runtime_error with a message.
    UsbipRun(const RunOptions& options, const std::filesystem::path& firmware);

    std::vector<std::string> describe() const override;
    double seconds() const override { return session_.board().seconds(); }
    // A remote host's requests are served within the pass, so passes stay short.
    double slice() const override { return 0.001; }
    void advance(double seconds) override { session_.advance(seconds); }
    void exchange() override {}
    std::vector<std::string> take_messages() override;
    RunStatus status() const override;
    bool held() override;
    bool end_requested() const override { return instruments_.kill_requested(); }
    std::string failure() const override { return instruments_.failure(); }
    void finish() override { instruments_.finish(); }

private:
    std::unique_ptr<sim::Board> loaded_; // until the session takes it
    Instruments instruments_;            // outlives the board, which uses it
    sim::usbip::ServedBoard session_;
    bool quiet_;
};

} // namespace sim::desk
