// The developer's instruments on a desk run: the GDB server, the USB capture and the cycle
// profile. Each exists only when its option asks for it; without them the board runs as if
// this did not exist.
#pragma once

#include "sim/desk/desk_board.h"
#include "sim/desk/run_options.h"
#include "unique_fd.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim {
class Board;
class Coverage;
class LineTable;
class Profile;
namespace gdb {
class Server;
}
namespace usb {
class Port;
class PcapWriter;
class CapturePort;
} // namespace usb
} // namespace sim

namespace sim::desk {

class Instruments {
public:
    // Opens the capture and profile files and the GDB socket; `firmware` is the image the
    // board runs (its line table goes into the profile). Throws Error.
    Instruments(sim::Board& board, const RunOptions& options,
                const std::filesystem::path& firmware);
    ~Instruments();
    Instruments(const Instruments&) = delete;
    Instruments& operator=(const Instruments&) = delete;

    // What the host model plugs into: the device, or the capture in front of it.
    sim::usb::Port& cable();
    // Lines for the user about what is on, once at the start.
    std::vector<std::string> describe() const;

    // Between slices of board time: serves GDB; true while it holds the board (whose time must
    // then not advance), after waiting up to `wait_ms` for it.
    bool held(int wait_ms);
    bool kill_requested() const;
    // The GDB server, if --gdb asked for one.
    sim::gdb::Server* gdb() { return gdb_.get(); }
    // The board runs again through a stretch the instruments have seen: they leave it out
    // (no capture, profile or coverage of it) and go on where they were once it is back at
    // the furthest point; a run that went another way they take up where it is.
    void re_execution(ReExecution what);
    // What ends the run as a failure (a capture that cannot be written); empty while none.
    const std::string& failure() const { return failure_; }
    std::vector<std::string> take_events();

    // Gives the capture a moment to drain and writes the profile (once), while the board
    // still exists. Throws Error when the profile cannot be written.
    // The board must go before the instruments do (it holds the profile and the capture).
    void finish();

private:
    void open_capture(sim::Board& board, const std::filesystem::path& path, bool sof);
    void watch_capture();
    void add_monitor_commands();
    void switch_profile(bool on);

    sim::Board& board_;
    std::unique_ptr<sim::LineTable> lines_;
    std::unique_ptr<sim::Coverage> coverage_;
    std::ofstream coverage_file_;
    std::filesystem::path coverage_path_;
    std::unique_ptr<sim::Profile> profile_;
    bool profiling_ = false;
    std::ofstream profile_file_;
    std::filesystem::path profile_path_;
    std::string command_;
    bool finished_ = false;
    posix::UniqueFd capture_fd_;
    std::string capture_name_;
    std::unique_ptr<sim::usb::PcapWriter> writer_;
    std::unique_ptr<sim::usb::CapturePort> capture_;
    bool capture_stopped_ = false;
    std::uint64_t dropped_told_ = 0;
    std::chrono::steady_clock::time_point dropped_told_at_{};
    std::string failure_;
    std::unique_ptr<sim::gdb::Server> gdb_;
    std::vector<std::string> events_;
    // Re-executing: where the instruments left off, and a profile switch asked for meanwhile.
    struct Left {
        std::uint32_t pc;
        std::uint64_t cycle, instructions;
    };
    std::optional<Left> left_;
    std::optional<bool> profile_wanted_;
};

} // namespace sim::desk
