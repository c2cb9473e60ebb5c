// A full-speed host controller on the virtual clock: 1 ms frames with a start-of-frame token,
// transfers cut into transactions on a usb::Port, data toggles, retries, and a record of every
// way the device breaks the protocol as the host sees it.
#pragma once

#include "sim/core/peripheral.h"
#include "sim/models/usb_bus.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim {
class Archive;
}

namespace sim::usb {

enum class TransferType : std::uint8_t { Control, Bulk, Interrupt, Isochronous };
enum class TransferStatus : std::uint8_t {
    Completed,
    Stalled,
    Timeout,   // three transactions in a row without an answer
    Babble,    // the device sent more than the packet or the transfer allows
    Cancelled, // cancelled, or ended by a bus reset
};
std::string_view name(TransferStatus s);

struct Transfer {
    std::uint8_t address = 0;
    std::uint8_t endpoint = 0; // endpoint address, bit 7 set for IN (control: 0x00)
    TransferType type = TransferType::Bulk;
    std::uint16_t max_packet = 64;
    std::uint8_t interval = 1;            // interrupt: frames between polls
    SetupBytes setup{};                   // control: direction and wLength come from here
    std::vector<std::uint8_t> out;        // data to send (control data stage, bulk, interrupt, iso)
    std::size_t in_length = 0;            // IN: room for data (control: taken from wLength)
    bool zero_packet = false;             // OUT: end a whole number of full packets with a ZLP
    std::vector<std::size_t> iso_lengths; // isochronous: one packet per frame, these lengths

    bool is_in() const;
    void describe(Archive& a);
};

struct PacketInfo {
    Cycles at = 0;
    std::size_t length = 0;
};

struct TransferResult {
    TransferStatus status = TransferStatus::Completed;
    std::vector<std::uint8_t> data;  // what the device sent (IN)
    std::vector<PacketInfo> packets; // the IN data packets it came in
    std::size_t actual = 0;          // bytes moved in the data stage
    std::uint64_t frame = 0;         // host frame count when it ended

    void describe(Archive& a);
};

using TransferDone = std::function<void(const TransferResult&)>;
using TransferId = std::uint64_t;

// Completions a snapshot can name: a driver registers its handler once under its kind and
// submits by kind with a number of its own (`tag`), so that a queued transfer saved with its
// kind finds its handler again on load.
enum class Completion : std::uint8_t {
    None,
    SerialRead,
    SerialPoll,
    SerialWrite,
    HostControl,
    UsbipUrb, // a URB of a USB/IP client (tag: its seqnum)
};
using CompletionHandler = std::function<void(const TransferResult&, std::uint64_t tag)>;

// One transaction as it went over the bus, for traces (its data valid during the call).
struct Transaction {
    Cycles at = 0;
    TransferId transfer = 0; // the transfer it belongs to
    char token = 'S';        // 'S' SETUP, 'O' OUT, 'I' IN
    std::uint8_t address = 0;
    std::uint8_t endpoint = 0;
    Handshake handshake = Handshake::Timeout;
    Toggle toggle = Toggle::Data0;
    std::span<const std::uint8_t> data;
};

class HostController {
public:
    HostController(Machine& machine, Port& port);
    ~HostController();
    HostController(const HostController&) = delete;
    HostController& operator=(const HostController&) = delete;

    // Start-of-frame tokens every millisecond while frames run; suspend is stopping them.
    void start_frames();
    void stop_frames();
    bool frames_running() const { return frame_event_.has_value(); }
    std::uint64_t frames() const { return frames_; }
    // Called at every start of frame, before that frame's transactions.
    void on_frame(std::function<void(std::uint64_t frame)> hook) { frame_hook_ = std::move(hook); }

    // Drives a bus reset for `ms` milliseconds: every transfer ends as Cancelled, all data
    // toggles return to DATA0, and frames run again once the reset is over.
    void bus_reset(std::function<void()> done, unsigned ms = 10);
    bool resetting() const { return resetting_; }

    TransferId submit(Transfer transfer, TransferDone done);
    void add_completion(Completion kind, CompletionHandler handler);
    TransferId submit(Transfer transfer, Completion kind, std::uint64_t tag = 0);
    bool cancel(TransferId id);
    void cancel_all();
    bool idle() const { return pipes_.empty(); }
    // Transfers submitted and not yet ended.
    std::size_t queued() const { return queued_; }

    // Host-side data toggles of bulk and interrupt pipes (SET_CONFIGURATION, SET_INTERFACE and
    // CLEAR_FEATURE(ENDPOINT_HALT) restart them at DATA0).
    void reset_toggle(std::uint8_t address, std::uint8_t endpoint);
    void reset_toggles(std::uint8_t address);

    // Whatever the host saw the device do against the protocol, oldest first; the host reports
    // its own findings here too, so there is one list in the order things happened.
    const std::vector<std::string>& problems() const { return problems_; }
    void report(const std::string& problem);

    // Transactions go out in slots this far apart within a frame (100 us unless set); each
    // pipe gets at most one transaction per slot.
    void set_slot_spacing_us(unsigned us);

    void on_transaction(std::function<void(const Transaction&)> trace)
    {
        trace_ = std::move(trace);
    }
    Port& port() { return port_; }
    Cycles cycles_per_ms() const;

    // Frames, queued transfers, toggles and problems. Transfers must end in named completions
    // or none; a bus reset under way or a completion of another kind cannot be saved.
    void describe(Archive& a);

private:
    enum class Stage : std::uint8_t { Setup, DataIn, DataOut, StatusIn, StatusOut, Data };
    struct Active {
        TransferId id = 0;
        Transfer t;
        TransferDone done;
        Completion kind = Completion::None; // done is the handler of this kind (None: ad hoc)
        std::uint64_t tag = 0;
        Stage stage = Stage::Data;
        Toggle toggle = Toggle::Data0; // control transfers keep their own
        std::size_t sent = 0;          // OUT bytes acknowledged
        std::size_t packets = 0;       // isochronous packets done
        bool zlp_sent = false;
        unsigned errors = 0;
        std::uint64_t next_frame = 0; // interrupt: next frame it may be polled in
        TransferResult result;
        void describe(Archive& a);
    };
    using Key = std::uint16_t;
    static Key key(std::uint8_t address, std::uint8_t endpoint)
    {
        return Key(address << 8 | endpoint);
    }

    void frame();
    void slot(unsigned index);
    void schedule_slot(unsigned index);
    bool has_async_work() const;
    bool has_periodic_work() const;
    // One transaction for `a`; true when the transfer has ended.
    bool step(Active& a);
    bool step_control(Active& a);
    bool step_in(Active& a, Toggle& toggle);
    bool step_out(Active& a, Toggle& toggle);
    bool step_iso(Active& a);
    bool take_in_packet(Active& a, const InAnswer& answer, Toggle& toggle, std::size_t limit,
                        bool& ended);
    bool timeout(Active& a);
    std::optional<bool> settle(Active& a, Handshake h);
    void finish(Active& a, TransferStatus status);
    void record(char token, const Active& a, Handshake h, Toggle toggle,
                std::span<const std::uint8_t> data);
    std::string where(const Active& a) const;

    Machine& machine_;
    Port& port_;
    // Each pipe's transfers in order; only the oldest of a pipe can move, so the work of a
    // slot depends on the number of pipes, not on how many transfers wait behind them.
    using Pipes = std::map<Key, std::deque<Active>>;
    Pipes pipes_;
    std::map<TransferId, Key> pipe_of_;
    std::size_t queued_ = 0;
    std::vector<Pipes::node_type> spare_pipes_;
    std::vector<std::map<TransferId, Key>::node_type> spare_ids_;
    std::vector<std::pair<TransferId, Key>> heads_; // a slot's pipes in order
    static Key pipe_key(const Transfer& t);
    Pipes::iterator open(Key k);
    void close(Pipes::iterator pipe);
    void note_pipe(TransferId id, Key k);
    void forget(std::map<TransferId, Key>::iterator entry);
    void erase_head(Pipes::iterator pipe);
    void run_finished();
    std::vector<std::pair<TransferDone, TransferResult>> finished_;
    std::map<Key, Toggle> toggles_;
    std::optional<Machine::EventId> frame_event_;
    std::optional<Machine::EventId> slot_event_;
    std::optional<Machine::EventId> reset_event_;
    unsigned slot_index_ = 0; // of the slot event
    std::map<Completion, CompletionHandler> completions_;
    TransferDone completion(Completion kind, std::uint64_t tag);
    unsigned slots() const;

    Cycles frame_start_ = 0;
    unsigned slot_us_ = 100;
    unsigned next_slot_ = 1000; // no frame has started
    std::uint64_t frames_ = 0;
    TransferId next_id_ = 1;
    bool resetting_ = false;
    std::function<void(std::uint64_t)> frame_hook_;
    std::function<void(const Transaction&)> trace_;
    std::vector<std::string> problems_;
};

} // namespace sim::usb
