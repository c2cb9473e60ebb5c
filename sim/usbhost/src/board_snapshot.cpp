/*
 * Saves and restores a board with its USB host through one describe routine, so both directions
 * visit the same state in the same order.
 */
#include "sim/usbhost/board_snapshot.h"

namespace sim {

void BoardSnapshot::describe(Archive& a) const
{
    if (before) before(a);
    board.describe(a);
    host.describe(a, source);
    if (extra) extra(a);
    a.section("end");
    board.check_events(a);
}

std::vector<std::uint8_t> BoardSnapshot::save() const
{
    return snapshot::seal(
        snapshot::kSnapshot, [this](Archive& a) { describe(a); }, board.flash_hash());
}

void BoardSnapshot::load(std::span<const std::uint8_t> file) const
{
    // Used when the caller supplied no backup buffer; gone once load returns.
    std::vector<std::uint8_t> own;
    snapshot::load(
        snapshot::unseal(snapshot::kSnapshot, file, board.flash_hash()),
        [this](Archive& a) { describe(a); }, backup != nullptr ? *backup : own);
}

} // namespace sim
