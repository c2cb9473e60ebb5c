// GDB's way back in a live run and the monitor commands that go with it (history, save,
// load): checkpoints of the whole state every so much board time while the board runs, and
// re-execution through the run's Replay. The run with the built-in host and the one served
// over USB/IP are seen through `Run`, so that both go back alike.
#pragma once

#include "sim/desk/record.h"

#include "sim/gdb/gdb_server.h"
#include "sim/gdb/history.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace sim::desk {

class RunHistory {
public:
    struct Run {
        std::function<std::vector<std::uint8_t>()> save;            // throws Error
        std::function<void(std::span<const std::uint8_t>)> go_back; // throws Error
        // Goes on from the contents of a snapshot file; throws Error and leaves the run as it
        // was.
        std::function<void(std::span<const std::uint8_t>)> load;
        std::function<record::End()> totals;
        std::function<std::uint64_t()> inputs;
        std::function<double()> seconds;
        // Once the run from a loaded snapshot has begun: what else the user is to hear (empty:
        // nothing; no function: nothing to do).
        std::function<std::string()> loaded = {};
        // What a file is to the run already (empty: nothing), so `save` never overwrites it.
        std::function<std::string(const std::filesystem::path&)> taken = {};
    };
    // The history is the server's from now on (both must outlive each other's use: the run
    // holds them together).
    RunHistory(sim::gdb::Server& gdb, sim::gdb::Replay* replay, Run run);

    // After each pass of the board: a checkpoint once its time has come (also when the
    // debugger has taken the board back before the last one).
    void passed();

private:
    // Checkpoints every so much board time (64 MB of them, at about 40 KB each, reach some
    // 16 s back).
    static constexpr double kCheckpointSeconds = 0.01;

    Run run_;
    sim::gdb::History history_;
    double next_checkpoint_ = 0;
};

} // namespace sim::desk
