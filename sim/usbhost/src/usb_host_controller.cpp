/*
 * Carries out USB transfers against a device port in one-millisecond frames. frame() sends the
 * start of frame, runs the frame hook and plans the slots, and in each slot the oldest transfer of
 * each pipe may make one transaction. step() and its helpers run that transaction and return true
 * once the transfer is over, after finish() has put its result aside. Callbacks run from
 * run_finished() only when the queues are consistent again, so they may submit and cancel freely.
 * No pipe in pipes_ has an empty queue, and pipe_of_ and queued_ cover the same transfers as the
 * queues.
 */
#include "sim/usbhost/usb_host_controller.h"

#include "sim/core/archive.h"

#include <algorithm>
#include <cstdio>

namespace sim::usb {

namespace {

// Transactions go out in slots 100 us apart, the first one 100 us after the start of frame, so
// that the device has taken its start-of-frame interrupt before the periodic packets come.
constexpr unsigned kFirstSlotUs = 100;
constexpr unsigned kStrikes = 3; // transactions without an answer before a transfer fails

std::string hex2(unsigned v)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", v & 0xFF);
    return text;
}

} // namespace

std::string_view name(TransferStatus s)
{
    switch (s) {
    case TransferStatus::Completed: return "completed";
    case TransferStatus::Stalled: return "stalled";
    case TransferStatus::Timeout: return "no answer";
    case TransferStatus::Babble: return "babble";
    case TransferStatus::Cancelled: return "cancelled";
    }
    return "?";
}

bool Transfer::is_in() const
{
    // A control transfer uses one endpoint for both directions, so the direction comes from the
    // top bit of the first setup byte: 0x80 reads and 0x00 writes.
    if (type == TransferType::Control) return (setup[0] & 0x80) != 0;
    return (endpoint & 0x80) != 0;
}

HostController::HostController(Machine& machine, Port& port) : machine_(machine), port_(port) {}

HostController::~HostController()
{
    // The events hold a pointer to this object and must not outlive it. Transfers still queued are
    // dropped without a callback.
    for (auto* e : {&frame_event_, &slot_event_, &reset_event_})
        if (*e) machine_.cancel(**e);
}

Cycles HostController::cycles_per_ms() const
{
    return machine_.cycles_in_ns(1'000'000);
}

void HostController::report(const std::string& problem)
{
    constexpr std::size_t kKept = 1000; // a device that keeps failing does not fill the memory
    // The list stops at 1001 entries: a thousand problems and one closing note. After that neither
    // branch applies.
    if (problems_.size() < kKept)
        problems_.push_back("frame " + std::to_string(frames_) + ": " + problem);
    else if (problems_.size() == kKept)
        problems_.push_back("more problems follow; only the first " + std::to_string(kKept) +
                            " are kept");
}

// --- frames ----------------------------------------------------------------------------------

void HostController::set_slot_spacing_us(unsigned us)
{
    // The bounds keep at least one slot in a frame: a spacing of 900 us gives (1000 - 100) / 900 =
    // 1, and 10 us gives 90.
    slot_us_ = std::clamp(us, 10u, 900u);
}

unsigned HostController::slots() const
{
    return (1000 - kFirstSlotUs) / slot_us_;
}

void HostController::start_frames()
{
    // A second call while frames run, or a call during a reset, does nothing; the end of the reset
    // starts the frames itself.
    if (frame_event_ || resetting_) return;
    frame_event_ = machine_.schedule(machine_.now(), [this] { frame(); });
}

void HostController::stop_frames()
{
    next_slot_ = slots(); // nothing goes out until the next start of frame
    for (auto* e : {&frame_event_, &slot_event_}) {
        if (*e) machine_.cancel(**e);
        e->reset();
    }
}

void HostController::frame()
{
    frame_start_ = machine_.now();
    // The next frame is counted from this one's start, so the period does not drift. Being planned
    // this early, it also tells submit() that frames are running when the hook below hands in
    // transfers.
    frame_event_ = machine_.schedule(frame_start_ + cycles_per_ms(), [this] { frame(); });
    ++frames_;
    next_slot_ = 0;
    // The frame number on the bus has 11 bits, so frame 2048 goes out as 0, while frames_ itself
    // goes on counting.
    port_.start_of_frame(static_cast<std::uint16_t>(frames_ & 0x7FF));
    // The hook runs before the first slot is planned, so a periodic packet submitted in it still
    // goes out in this frame.
    if (frame_hook_) frame_hook_(frames_);
    // A control or bulk transfer submitted in the hook has already planned a slot, and a second
    // event would overwrite its handle. Periodic ones rely on this line.
    if (!slot_event_ && (has_async_work() || has_periodic_work())) schedule_slot(0);
}

// The first slot from `index` on that still lies ahead in the current frame; none when the
// frame's slots have all passed (the next start of frame takes the work up).
void HostController::schedule_slot(unsigned index)
{
    for (; index < slots(); ++index) {
        // With slots 100 us apart, slot 3 lies 400 us into the frame. Work that arrives at 450 us
        // skips slots 0 to 3 and gets slot 4, at 500 us.
        const Cycles at =
            frame_start_ + machine_.cycles_in_ns((kFirstSlotUs + slot_us_ * index) * 1000);
        if (at >= machine_.now()) {
            // The index is kept in a member, not in the callback, so that a loaded snapshot can
            // plan the same slot again.
            slot_index_ = index;
            slot_event_ = machine_.schedule(at, [this] { slot(slot_index_); });
            return;
        }
    }
    next_slot_ = slots();
}

bool HostController::has_async_work() const
{
    return std::any_of(pipes_.begin(), pipes_.end(), [this](const auto& pipe) {
        // Only the head of a queue can run, and front() is allowed because an emptied pipe is
        // closed at once. A bulk head that waits for the next frame does not count, so it keeps no
        // slots going.
        const Active& a = pipe.second.front();
        return a.t.type == TransferType::Control ||
               (a.t.type == TransferType::Bulk && a.next_frame <= frames_);
    });
}

bool HostController::has_periodic_work() const
{
    return std::any_of(pipes_.begin(), pipes_.end(), [this](const auto& pipe) {
        const Active& a = pipe.second.front();
        return a.t.type == TransferType::Isochronous ||
               (a.t.type == TransferType::Interrupt && a.next_frame <= frames_);
    });
}

void HostController::slot(unsigned index)
{
    slot_event_.reset();
    // This is set before any transaction, so that work submitted by a callback in this slot is
    // planned for a later one.
    next_slot_ = index + 1;
    // One transaction per pipe and slot, the pipes in the order their oldest transfers came.
    auto& heads = heads_; // kept between slots: no slot runs inside another
    heads.clear();
    for (const auto& [k, queue] : pipes_)
        heads.emplace_back(queue.front().id, k);
    // Identifiers are handed out in rising order, so sorting by them puts the oldest transfer
    // first.
    std::sort(heads.begin(), heads.end());
    for (const auto& [id, k] : heads) {
        const auto pipe = pipes_.find(k);
        // The list holds keys and identifiers instead of iterators, so a pipe that has closed or
        // has a new head since then is passed over.
        if (pipe == pipes_.end() || pipe->second.front().id != id) continue;
        Active& a = pipe->second.front();
        const bool periodic =
            a.t.type == TransferType::Interrupt || a.t.type == TransferType::Isochronous;
        // Periodic transfers run only in slot 0, which gives them at most one packet a frame
        // however many slots follow.
        if (a.next_frame > frames_ || (periodic && index != 0)) continue;
        if (step(a)) erase_head(pipe);
    }
    run_finished();
    // The callbacks just run may have planned a slot or stopped the frames, so both are checked
    // again here.
    if (!slot_event_ && next_slot_ < slots() && frame_event_ && has_async_work())
        schedule_slot(next_slot_);
}

HostController::Key HostController::pipe_key(const Transfer& t)
{
    // Dropping the direction bit puts control reads and writes to one endpoint in the same queue.
    // Other types keep it, so 0x81 and 0x01 are separate pipes.
    return t.type == TransferType::Control ? key(t.address, t.endpoint & 0x0F)
                                           : key(t.address, t.endpoint);
}

void HostController::erase_head(Pipes::iterator pipe)
{
    // The identifier is read from the head, so this must come before the head is removed.
    forget(pipe_of_.find(pipe->second.front().id));
    pipe->second.pop_front();
    --queued_;
    if (pipe->second.empty()) close(pipe);
}

// An idle pipe's node (with its queue's storage) and a finished transfer's entry are kept for
// the next ones: a transfer then allocates nothing of the controller's own.
HostController::Pipes::iterator HostController::open(Key k)
{
    if (const auto pipe = pipes_.find(k); pipe != pipes_.end()) return pipe;
    if (spare_pipes_.empty()) return pipes_.try_emplace(k).first;
    auto node = std::move(spare_pipes_.back());
    spare_pipes_.pop_back();
    // The key of a map node may be changed only while the node is outside the map, so this happens
    // before the insertion.
    node.key() = k;
    return pipes_.insert(std::move(node)).position;
}

void HostController::close(Pipes::iterator pipe)
{
    // The queue must be empty here, because open() hands the node to another pipe with whatever it
    // still holds.
    spare_pipes_.push_back(pipes_.extract(pipe));
}

void HostController::note_pipe(TransferId id, Key k)
{
    if (spare_ids_.empty()) {
        pipe_of_[id] = k;
        return;
    }
    auto node = std::move(spare_ids_.back());
    spare_ids_.pop_back();
    node.key() = id;
    node.mapped() = k;
    pipe_of_.insert(std::move(node));
}

void HostController::forget(std::map<TransferId, Key>::iterator entry)
{
    if (entry != pipe_of_.end()) spare_ids_.push_back(pipe_of_.extract(entry));
}

void HostController::run_finished()
{
    // The list is moved out first, because a callback may cancel a transfer, and that adds to
    // finished_ and comes back into this function. Such nested results are delivered inside the
    // running callback.
    auto done = std::move(finished_);
    finished_.clear();
    for (auto& [callback, result] : done)
        if (callback) callback(result);
}

// --- transfers -------------------------------------------------------------------------------

TransferId HostController::submit(Transfer transfer, TransferDone done)
{
    Active a;
    a.id = next_id_++;
    a.t = std::move(transfer);
    a.done = std::move(done);
    if (a.t.type == TransferType::Control) {
        // For control transfers the setup packet decides the length, whatever the caller set:
        // bytes 12 00 allow 18 bytes.
        a.t.in_length = static_cast<std::size_t>(a.t.setup[6] | a.t.setup[7] << 8);
        a.stage = Stage::Setup;
    }
    // The transfer is due from the current frame on, with no interval to wait for its first try.
    a.next_frame = frames_;
    const TransferId id = a.id;
    const bool async = a.t.type == TransferType::Control || a.t.type == TransferType::Bulk;
    const Key k = pipe_key(a.t);
    open(k)->second.push_back(std::move(a));
    note_pipe(id, k);
    ++queued_;
    // A control or bulk transfer may still use a later slot of this frame. A periodic one waits
    // for frame() to plan slot 0.
    if (async && frame_event_ && !slot_event_ && next_slot_ < slots()) schedule_slot(next_slot_);
    return id;
}

void HostController::add_completion(Completion kind, CompletionHandler handler)
{
    completions_[kind] = std::move(handler);
}

TransferDone HostController::completion(Completion kind, std::uint64_t tag)
{
    if (kind == Completion::None) return {};
    // The kind must have been registered before, since at() throws for an unknown one. The
    // callback keeps a pointer to the stored handler, not a copy.
    const CompletionHandler* handler = &completions_.at(kind);
    return [handler, tag](const TransferResult& r) { (*handler)(r, tag); };
}

TransferId HostController::submit(Transfer transfer, Completion kind, std::uint64_t tag)
{
    const TransferId id = submit(std::move(transfer), completion(kind, tag));
    // submit() appends the transfer and runs nothing, so it is still the last in its pipe. Kind
    // and tag are what lets a loaded snapshot rebuild the callback.
    Active& a = pipes_[pipe_of_[id]].back();
    a.kind = kind;
    a.tag = tag;
    return id;
}

bool HostController::cancel(TransferId id)
{
    const auto where = pipe_of_.find(id);
    // False means that the transfer has ended or never existed, and no callback is run for it.
    if (where == pipe_of_.end()) return false;
    const auto pipe = pipes_.find(where->second);
    auto& queue = pipe->second;
    const auto it =
        std::find_if(queue.begin(), queue.end(), [id](const Active& a) { return a.id == id; });
    // This moves the result out of the entry, so it must come before the erase. Data received so
    // far goes to the callback with the Cancelled status.
    finish(*it, TransferStatus::Cancelled);
    forget(where);
    queue.erase(it);
    --queued_;
    if (queue.empty()) close(pipe);
    // The callback has run by the time cancel() returns.
    run_finished();
    return true;
}

void HostController::cancel_all()
{
    // Each turn looks at the map afresh, so transfers that a callback submits meanwhile are
    // cancelled too. A callback must therefore not answer each cancellation with a new transfer,
    // or the loop would not end.
    while (!pipes_.empty())
        cancel(pipes_.begin()->second.front().id);
}

void HostController::reset_toggle(std::uint8_t address, std::uint8_t endpoint)
{
    // Without an entry the endpoint is back at DATA0, because step() creates a missing toggle with
    // that value.
    toggles_.erase(key(address, endpoint));
}

void HostController::reset_toggles(std::uint8_t address)
{
    // The key holds the device address above the low eight bits, so the shift compares all
    // endpoints of the device at once.
    std::erase_if(toggles_, [address](const auto& entry) { return (entry.first >> 8) == address; });
}

void HostController::bus_reset(std::function<void()> done, unsigned ms)
{
    stop_frames();
    // A new reset replaces one that is still running, and the callback of the earlier one is never
    // called.
    if (reset_event_) machine_.cancel(*reset_event_);
    // Set before the cancellations, so that a callback among them cannot start the frames in the
    // middle of the reset.
    resetting_ = true;
    cancel_all();
    toggles_.clear();
    port_.bus_reset();
    reset_event_ =
        machine_.schedule(machine_.now() + ms * cycles_per_ms(), [this, done = std::move(done)] {
            reset_event_.reset();
            // start_frames() refuses to work while this flag is set, so it is cleared first; the
            // callback comes last and finds the frames running.
            resetting_ = false;
            start_frames();
            if (done) done();
        });
}

void HostController::finish(Active& a, TransferStatus status)
{
    a.result.status = status;
    a.result.frame = frames_;
    // The callback and result are moved out, so the transfer must not be stepped again; whoever
    // called removes it from its queue.
    finished_.emplace_back(std::move(a.done), std::move(a.result));
}

bool HostController::timeout(Active& a)
{
    // The first two silences in a row return false and the same transaction is tried again; the
    // third ends the transfer. An answer in between sets the count back to 0.
    if (++a.errors < kStrikes) return false;
    report(where(a) + ": no answer " + std::to_string(kStrikes) + " times in a row");
    finish(a, TransferStatus::Timeout);
    return true;
}

std::string HostController::where(const Active& a) const
{
    return "device " + std::to_string(a.t.address) + " endpoint " + hex2(a.t.endpoint);
}

void HostController::record(char token, const Active& a, Handshake h, Toggle toggle,
                            std::span<const std::uint8_t> data)
{
    if (trace_)
        trace_(
            Transaction{machine_.now(), a.id, token, a.t.address, a.t.endpoint, h, toggle, data});
}

// The answers that move no data: NAK waits, STALL ends the transfer, silence counts a strike.
// Empty when the handshake was ACK and the caller goes on.
std::optional<bool> HostController::settle(Active& a, Handshake h)
{
    switch (h) {
    // The frame in which the transfer is due stays as it is, so a control transfer is tried again
    // in the next slot and does not wait for the next frame.
    case Handshake::Nak: a.errors = 0; return false;
    case Handshake::Stall: finish(a, TransferStatus::Stalled); return true;
    case Handshake::None:
    case Handshake::Timeout: return timeout(a);
    case Handshake::Ack: a.errors = 0; return std::nullopt;
    }
    return true;
}

bool HostController::step(Active& a)
{
    switch (a.t.type) {
    case TransferType::Control: return step_control(a);
    case TransferType::Isochronous: return step_iso(a);
    case TransferType::Bulk:
    case TransferType::Interrupt: {
        // The toggle belongs to the endpoint and not to the transfer: a new transfer goes on where
        // the last one stopped, and only an endpoint without an entry starts at DATA0.
        auto [it, fresh] = toggles_.try_emplace(key(a.t.address, a.t.endpoint), Toggle::Data0);
        (void)fresh;
        return a.t.is_in() ? step_in(a, it->second) : step_out(a, it->second);
    }
    }
    return true;
}

// Checks one data packet from the device against the toggle the host expects and the sizes
// allowed; false when it breaks them so badly that the transfer fails (babble).
bool HostController::take_in_packet(Active& a, const InAnswer& answer, Toggle& toggle,
                                    std::size_t limit, bool& ended)
{
    a.errors = 0;
    ended = false;
    const std::size_t n = answer.data.size();
    // A device that missed the host's ACK sends its last packet again with the old toggle.
    // Dropping it without flipping keeps both sides in step, and the transfer goes on.
    if (answer.toggle != toggle) {
        report(where(a) + ": " + std::string(name(answer.toggle)) + " packet of " +
               std::to_string(n) + " bytes where " + std::string(name(toggle)) +
               " was due; dropped as a repeat");
        return true;
    }
    toggle = flipped(toggle);
    if (n > a.t.max_packet) {
        report(where(a) + ": " + std::to_string(n) +
               "-byte packet, above the maximum packet size " + std::to_string(a.t.max_packet));
        return false;
    }
    // If 18 bytes were asked for and 16 are here, another 8 would make 24, and the transfer fails
    // before they are stored.
    if (a.result.data.size() + n > limit) {
        report(where(a) + ": " + std::to_string(a.result.data.size() + n) + " bytes sent where " +
               std::to_string(limit) + " were asked for");
        return false;
    }
    a.result.data.insert(a.result.data.end(), answer.data.begin(), answer.data.end());
    a.result.actual = a.result.data.size();
    a.result.packets.push_back({machine_.now(), n});
    // A packet below the maximum size ends the data, an empty one included. With a maximum of 8,
    // 18 bytes come as 8, 8 and 2, while a request for 16 ends on its second full packet by
    // reaching the limit.
    ended = n < a.t.max_packet || a.result.data.size() == limit;
    return true;
}

bool HostController::step_in(Active& a, Toggle& toggle)
{
    const InAnswer answer = port_.in(a.t.address, a.t.endpoint & 0x0F);
    record('I', a, answer.handshake, answer.toggle, answer.data);
    const bool interrupt = a.t.type == TransferType::Interrupt;
    switch (answer.handshake) {
    case Handshake::Nak: // polled again in the next frame (interrupt: the next interval)
        a.errors = 0;
        // Waiting for the next frame keeps a bulk endpoint with nothing to say from taking a
        // transaction in each slot.
        a.next_frame = frames_ + (interrupt ? a.t.interval : 1);
        return false;
    case Handshake::Stall: finish(a, TransferStatus::Stalled); return true;
    case Handshake::None:
        report(where(a) + ": answered an IN token without a handshake phase");
        return timeout(a);
    case Handshake::Timeout: return timeout(a);
    case Handshake::Ack: break;
    }
    bool ended = false;
    if (!take_in_packet(a, answer, toggle, a.t.in_length, ended)) {
        finish(a, TransferStatus::Babble);
        return true;
    }
    // An interrupt transfer of several packets gets one packet per interval, not one per slot.
    if (interrupt) a.next_frame = frames_ + a.t.interval;
    if (ended) finish(a, TransferStatus::Completed);
    return ended;
}

bool HostController::step_out(Active& a, Toggle& toggle)
{
    // 130 bytes with a maximum of 64 go out as 64, 64 and 2. With no data, n is 0 and one empty
    // packet is sent.
    const std::size_t n = std::min<std::size_t>(a.t.out.size() - a.sent, a.t.max_packet);
    const std::span<const std::uint8_t> chunk(a.t.out.data() + a.sent, n);
    const Handshake h = port_.out(a.t.address, a.t.endpoint & 0x0F, toggle, chunk);
    record('O', a, h, toggle, chunk);
    switch (h) {
    case Handshake::Nak:
        a.errors = 0;
        if (a.t.type == TransferType::Interrupt) a.next_frame = frames_ + a.t.interval;
        return false;
    case Handshake::Stall: finish(a, TransferStatus::Stalled); return true;
    case Handshake::None:
        report(where(a) + ": answered a bulk or interrupt OUT without a handshake");
        return timeout(a);
    case Handshake::Timeout: return timeout(a);
    case Handshake::Ack: break;
    }
    a.errors = 0;
    toggle = flipped(toggle);
    // Only an ACK moves the position and the toggle, so after a NAK or silence the next try sends
    // the same bytes with the same toggle.
    a.sent += n;
    a.result.actual = a.sent;
    // 128 bytes in packets of 64 end on a full packet. With zero_packet set the transfer stays
    // open for one more step, which sends an empty packet and then ends it.
    const bool ended = a.sent == a.t.out.size() && (n < a.t.max_packet || !a.t.zero_packet);
    if (ended) finish(a, TransferStatus::Completed);
    return ended;
}

bool HostController::step_iso(Active& a)
{
    // A transfer without a list of lengths still makes one transaction, with a length of 0.
    const std::size_t n = a.packets < a.t.iso_lengths.size() ? a.t.iso_lengths[a.packets] : 0;
    if (a.t.is_in()) {
        const InAnswer answer = port_.in(a.t.address, a.t.endpoint & 0x0F);
        record('I', a, answer.handshake, answer.toggle, answer.data);
        // Isochronous packets have no handshake, so an answer with one is reported; the transfer
        // goes on as if none had come.
        if (answer.handshake == Handshake::Ack || answer.handshake == Handshake::Nak ||
            answer.handshake == Handshake::Stall)
            report(where(a) + ": isochronous IN answered with " +
                   std::string(name(answer.handshake)));
        // Data beyond the length planned for this packet is cut off without a report.
        const std::size_t take = std::min(n, answer.data.size());
        a.result.data.insert(a.result.data.end(), answer.data.begin(), answer.data.begin() + take);
        a.result.actual += take;
    } else {
        const std::size_t available = a.t.out.size() - std::min(a.sent, a.t.out.size());
        const std::span<const std::uint8_t> chunk(a.t.out.data() + a.sent, std::min(n, available));
        const Handshake h = port_.out(a.t.address, a.t.endpoint & 0x0F, Toggle::Data0, chunk);
        record('O', a, h, Toggle::Data0, chunk);
        if (h == Handshake::Ack || h == Handshake::Nak || h == Handshake::Stall)
            report(where(a) + ": isochronous OUT answered with " + std::string(name(h)));
        a.sent += chunk.size();
        a.result.actual = a.sent;
    }
    // Each packet has one try: the count goes up whether or not the device answered, and the
    // transfer completes after the last one. As slot() serves it once a frame, the packets are a
    // frame apart.
    if (++a.packets < a.t.iso_lengths.size()) return false;
    finish(a, TransferStatus::Completed);
    return true;
}

bool HostController::step_control(Active& a)
{
    const std::uint8_t ep = a.t.endpoint & 0x0F;
    switch (a.stage) {
    case Stage::Setup: {
        const Handshake h = port_.setup(a.t.address, ep, a.t.setup);
        record('S', a, h, Toggle::Data0, a.t.setup);
        if (h == Handshake::Timeout) return timeout(a);
        // ACK is the only valid answer to a SETUP, so any other one fails the transfer at once,
        // while silence is retried up to three times.
        if (h != Handshake::Ack) {
            report(where(a) + ": SETUP answered with " + std::string(name(h)) + " instead of ACK");
            finish(a, TransferStatus::Timeout);
            return true;
        }
        a.errors = 0;
        // The setup packet was DATA0, so the data stage starts with DATA1.
        a.toggle = Toggle::Data1;
        // The status stage runs against the direction of the data. Without data it is an IN, even
        // when the request is marked as a read.
        if (a.t.is_in())
            a.stage = a.t.in_length == 0 ? Stage::StatusIn : Stage::DataIn;
        else
            a.stage = a.t.out.empty() ? Stage::StatusIn : Stage::DataOut;
        return false;
    }
    case Stage::DataIn: {
        const InAnswer answer = port_.in(a.t.address, ep);
        record('I', a, answer.handshake, answer.toggle, answer.data);
        if (auto ended = settle(a, answer.handshake)) return *ended;
        bool ended = false;
        if (!take_in_packet(a, answer, a.toggle, a.t.in_length, ended)) {
            finish(a, TransferStatus::Babble);
            return true;
        }
        // The device may end its data early with a short packet, and the status stage then follows
        // although fewer bytes came than were asked for.
        if (ended) {
            a.stage = Stage::StatusOut;
            a.toggle = Toggle::Data1;
        }
        return false;
    }
    case Stage::DataOut: {
        const std::size_t n = std::min<std::size_t>(a.t.out.size() - a.sent, a.t.max_packet);
        const std::span<const std::uint8_t> chunk(a.t.out.data() + a.sent, n);
        const Handshake h = port_.out(a.t.address, ep, a.toggle, chunk);
        record('O', a, h, a.toggle, chunk);
        if (auto ended = settle(a, h)) return *ended;
        // settle() lets only an ACK through to here, so a NAK or silence leaves the chunk and the
        // toggle to be used again.
        a.errors = 0;
        a.toggle = flipped(a.toggle);
        a.sent += n;
        a.result.actual = a.sent;
        if (a.sent == a.t.out.size()) {
            a.stage = Stage::StatusIn;
            // The status packet is DATA1 however many data packets went before it.
            a.toggle = Toggle::Data1;
        }
        return false;
    }
    case Stage::StatusOut: {
        const Handshake h = port_.out(a.t.address, ep, Toggle::Data1, {});
        record('O', a, h, Toggle::Data1, {});
        if (auto ended = settle(a, h)) return *ended;
        finish(a, TransferStatus::Completed);
        return true;
    }
    case Stage::StatusIn: {
        const InAnswer answer = port_.in(a.t.address, ep);
        record('I', a, answer.handshake, answer.toggle, answer.data);
        if (auto ended = settle(a, answer.handshake)) return *ended;
        // A wrong toggle or stray bytes are reported here but do not fail the request, since the
        // device has acknowledged its end.
        if (answer.toggle != Toggle::Data1) report(where(a) + ": status stage sent as DATA0");
        if (!answer.data.empty())
            report(where(a) + ": status stage carried " + std::to_string(answer.data.size()) +
                   " bytes");
        finish(a, TransferStatus::Completed);
        return true;
    }
    case Stage::Data: break;
    }
    return true;
}

// --- snapshots -------------------------------------------------------------------------------

void Transfer::describe(Archive& a)
{
    a.all(address, endpoint, type, max_packet, interval, setup, out, in_length, zero_packet,
          iso_lengths);
}

void TransferResult::describe(Archive& a)
{
    a.all(status, data, packets, actual, frame);
}

void HostController::Active::describe(Archive& a)
{
    // The callback is not stored; loading makes it anew from the kind and the tag.
    a.all(id, t, kind, tag, stage, toggle, sent, packets, zlp_sent, errors, next_frame, result);
}

void HostController::describe(Archive& a)
{
    a.section("USB host controller");
    if (a.saving()) {
        // The end of a reset holds a callback of the caller, which a snapshot cannot store.
        if (resetting_) a.not_now("the host is resetting the bus");
        if (!finished_.empty()) a.not_now("completions are running");
        // A transfer with a plain callback has no kind from which it could be rebuilt, so saving
        // waits for it. One without any callback can be stored as it is.
        for (const auto& [k, queue] : pipes_)
            for (const Active& t : queue)
                if (t.kind == Completion::None && t.done)
                    a.not_now("a request of the host is under way");
    }
    a.all(pipes_, pipe_of_, queued_, toggles_, frame_start_, slot_us_, next_slot_, frames_,
          next_id_, resetting_, problems_, slot_index_);
    if (a.loading()) {
        std::size_t count = 0;
        for (auto& [k, queue] : pipes_) {
            // The slot code takes the front of each queue without a check, so an empty one must
            // not get in.
            if (queue.empty()) a.fail("an empty pipe");
            for (Active& t : queue) {
                if (t.kind != Completion::None && !completions_.count(t.kind))
                    a.fail("a transfer completes in an unknown way");
                t.done = completion(t.kind, t.tag);
                ++count;
            }
        }
        // cancel() finds a transfer through pipe_of_ and counts it off queued_, so all three
        // totals must agree before the state is used.
        if (count != queued_ || pipe_of_.size() != queued_) a.fail("the transfer count differs");
    }
    // The events get their callbacks again here; slot_index_ was restored above, so the pending
    // slot runs with the right number.
    a.event(machine_, frame_event_, [this] { frame(); });
    a.event(machine_, slot_event_, [this] { slot(slot_index_); });
}

} // namespace sim::usb
