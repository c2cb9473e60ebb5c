// What the desk run needs from the virtual board and the USB host model that drives it.
#pragma once

#include "sim/desk/error.h"
#include "sim/desk/line_coding.h"
#include "sim/desk/record.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim::gdb {
class Replay;
}

namespace sim::desk {

// Re-executing a stretch run before (the debugger went back): it begins at the furthest point
// the run has reached, and ends there again (caught up) or elsewhere, when the run has gone
// another way (the debugger changed the board, or a state older than the inputs kept).
enum class ReExecution : std::uint8_t { Begins, CaughtUp, Abandoned };

struct UsbState {
    bool attached = false;   // the device's pull-up is on
    bool enumerated = false; // the host has given it an address
    bool configured = false; // SET_CONFIGURATION(1) done
    bool streaming = false;  // audio interface at alternate setting 1
};

struct BoardCounters {
    std::uint64_t frames_sent = 0;     // spectrum frames the host received on bulk IN
    std::uint64_t frames_dropped = 0;  // frames the firmware computed while the endpoint was busy
    std::uint64_t audio_packets = 0;   // isochronous packets the host sent
    std::uint64_t audio_underruns = 0; // times the sound input ran dry and the stream paused
    std::uint64_t uart_bytes = 0;      // bytes that have gone over the UART's receive line
};

class DeskBoard {
public:
    virtual ~DeskBoard() = default;

    virtual double seconds() const = 0; // board time since reset
    // Runs board and host for that long, or less: it may end a millisecond after bulk IN has
    // delivered new bytes.
    virtual void advance(double seconds) = 0;

    virtual bool led() const = 0;
    virtual UsbState usb() const = 0;
    virtual BoardCounters counters() const = 0;
    // Misuses of the hardware by the firmware and protocol breaches the host saw since the
    // last call, one line each.
    virtual std::vector<std::string> take_reports() = 0;

    // The virtual COM port as the host's serial driver sees it.
    // While `reading` is false the host leaves bulk IN alone, as when no program has the
    // port open (or the program's buffer is full).
    virtual void set_port_reading(bool reading) = 0;
    // Appends the bytes bulk IN has delivered since the last call.
    virtual void take_port_input(std::vector<std::uint8_t>& bytes) = 0;
    // Queues bytes for bulk OUT.
    virtual void send_port_output(std::span<const std::uint8_t> bytes) = 0;
    // Bytes queued for bulk OUT that the device has not taken yet.
    virtual std::size_t port_output_queued() const = 0;
    virtual void set_line_coding(const LineCoding& coding) = 0;
    virtual void set_control_line_state(std::uint16_t bits) = 0;

    // The wire into the board's UART receive pin: bytes go out back to back in the frame
    // format the firmware has programmed, at `rate` or, without one, at the firmware's rate.
    virtual void uart_write(std::span<const std::uint8_t> bytes,
                            std::optional<std::uint32_t> rate) = 0;
    // Bytes written but not yet on the wire.
    virtual std::size_t uart_pending() const = 0;

    // Snapshots of the board with the host and what the session keeps beside them. Saving
    // throws Error while the state cannot be saved (the host enumerating, say); loading throws
    // Error for a file it refuses and leaves the run as it was.
    virtual std::vector<std::uint8_t> save_snapshot() = 0;
    virtual void load_snapshot(std::span<const std::uint8_t> file) = 0;

    // Records: from now on every input goes to `log` with its board cycle (null: no more).
    virtual void record_to(record::Writer*) {}
    // Replays one input of a record, appending the port bytes it hands on to `port`; throws
    // Divergence when the board is not where the record says it was.
    virtual void replay(const record::Entry&, std::vector<std::uint8_t>& /*port*/)
    {
        throw Error("this board replays nothing");
    }
    // A debugger has stopped the board (a record notes it).
    virtual void debugger_stopped() {}
    // Inputs so far, as a record counts its entries (a snapshot keeps the count, so that a
    // replay can start from it).
    virtual std::uint64_t inputs() const { return 0; }

    // The debugger's way back: from now on the inputs are kept (as the returned Replay is told
    // to let them go), to be fed again at the points they came when the board re-executes
    // from a state `go_back` loads, up to the furthest point it had reached. Meanwhile
    // re_executing() holds, nothing is taken from the desk, and `listener` hears of each
    // change. Null: this board cannot.
    virtual sim::gdb::Replay* keep_inputs() { return nullptr; }
    virtual void go_back(std::span<const std::uint8_t> state) { load_snapshot(state); }
    virtual bool re_executing() const { return false; }
    virtual void on_re_execution(std::function<void(ReExecution)> /*listener*/) {}
    // Where the run stands, as a record's end has it.
    virtual record::End totals() const { return {}; }
    // The same at the furthest point the run has reached (re-executing, where it had come to
    // before the debugger went back): what its record ends with.
    virtual record::End furthest() const { return totals(); }
};

// A replay that has left the record: where, and what differed.
class Divergence : public Error {
public:
    using Error::Error;
};

} // namespace sim::desk
