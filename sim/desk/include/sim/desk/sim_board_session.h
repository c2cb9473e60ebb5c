// The BoardSession of the real virtual board: the firmware image on the emulated
// microcontroller, driven by the USB host model.
#pragma once

#include "sim/desk/audio_source.h"
#include "sim/desk/board_session.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

namespace sim {
class Board;
class UsbHost;
namespace usb {
class Port;
}
} // namespace sim

namespace desk {

class SourceFeed;

// Board time per pass of the desk run with the built-in host. Long passes let the loop wake
// about a hundred times a second; but a live input's samples wait in their pipe for the pass
// after the one during which they came, so while one plays the passes are short.
inline constexpr double kPassSeconds = 0.010;
inline constexpr double kLivePassSeconds = 0.002;

// The board in the desk's own mode: a firmware misuse is reported and the board goes on, as
// hardware would. Throws Error when the image cannot be loaded.
// With `boot_check`, an image a boot ROM would not start (vector checksum not 0) is refused.
std::unique_ptr<sim::Board> load_board(const std::filesystem::path& firmware, bool boot_check);

// Starts the board with the host model plugged into `cable` (the board's device, or something
// in front of it that outlives the session). With `audio` (which must outlive the session)
// the host plays it once the device is configured, and goes back to alternate setting 0 when
// it ends.
std::unique_ptr<BoardSession> open_board_session(std::unique_ptr<sim::Board> board,
                                                 sim::usb::Port& cable, AudioSource* audio);

// Snapshots of a board and host driven outside a session (the scenario bench) in the form a
// desk run writes (`run --snapshot`) and goes on from (`run --from`); `feed` is what the host
// plays from. Saving gives the session's own part as a session opened on them now would have
// it; loading reads it and lets it go. Both throw sim::SnapshotError (load: nothing changed).
std::vector<std::uint8_t> save_desk_snapshot(sim::Board& board, sim::UsbHost& host,
                                             SourceFeed* feed);
void load_desk_snapshot(sim::Board& board, sim::UsbHost& host, SourceFeed* feed,
                        std::span<const std::uint8_t> file, std::vector<std::uint8_t>& backup);

} // namespace desk
