// A snapshot of the board with the host model on its cable: the board, the host (with the
// sound source it plays from, if any) and whatever the caller keeps beside them, sealed with
// the image's flash hash.
#pragma once

#include "sim/board/board.h"
#include "sim/core/snapshot_file.h"
#include "sim/usbhost/usb_host.h"

#include <span>
#include <vector>

namespace sim {

struct BoardSnapshot {
    Board& board;
    UsbHost& host;
    SampleSource* source = nullptr;              // what the host plays from, described with it
    snapshot::Describe extra = {};               // the caller's own state, after host and board
    snapshot::Describe before = {};              // and what the caller checks before anything else
    std::vector<std::uint8_t>* backup = nullptr; // room for a load's backup, kept between loads

    void describe(Archive& a) const;
    // The whole file. Throws SnapshotError when the state cannot be saved now (see
    // UsbHost::describe).
    std::vector<std::uint8_t> save() const;
    // Loads a whole file, or throws SnapshotError and leaves everything as it was.
    void load(std::span<const std::uint8_t> file) const;
};

} // namespace sim
