/*
 * Keeps a board served over USB/IP reproducible: each input from the client or a debugger is
 * counted, stamped with the board's cycle and handed to the record and to the re-executor.
 * attached(), submitted(), unlinked(), detached() and ran() take the inputs as they happen.
 * replay() and Again::feed_again() put stored ones through apply(), which calls the same methods
 * and then drives the board and the transfer engine itself. replied() hashes what goes back to the
 * client, so a replay can be compared with its record. The counters and the hash live in s_ and
 * travel with the snapshots.
 */
#include "sim/desk/served_session.h"

#include "sim/desk/desk_board.h"

#include "re_execution.h"

#include "sim/core/archive.h"
#include "sim/core/snapshot_file.h"
#include "sim/usbhost/board_snapshot.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace sim::desk {

namespace {

using sim::usbip::CmdSubmit;
using sim::usbip::CmdUnlink;
using sim::usbip::kUrbHeaderSize;

// The text is itself the mark: snapshot() writes it as a section and served_snapshot() looks for
// its hash. Changed, snapshots saved before would be taken for those of the built-in host.
constexpr std::string_view kSection = "served over USB/IP"; // a snapshot's first part

// Big-endian, as USB/IP sends its fields. There is no bounds check: the caller makes sure that
// four bytes follow `at`.
std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at)
{
    return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 |
           std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// Being noreturn, it lets callers use a value right after the check that guards it.
[[noreturn]] void damaged(const std::string& what)
{
    throw Error("the record is damaged (" + what + ")");
}

// The bytes must hold exactly one command: a partial one, a decoding error and bytes left over are
// all refused.
sim::usbip::Command command_of(std::span<const std::uint8_t> wire, const char* what)
{
    sim::usbip::Decoder decoder;
    decoder.start_commands();
    decoder.feed(wire);
    auto command = decoder.next_command();
    if (!command || decoder.error() || decoder.buffered() != 0)
        damaged(std::string("a USB/IP ") + what + " that is none");
    return *command;
}

} // namespace

// Packs the data of isochronous OUT transfers, read as 16-bit samples; other submits, odd lengths
// and data that would not shrink are stored as encoded. `value` tells submit_of() which: 1 for
// packed.
record::Entry submit_entry(const CmdSubmit& cmd)
{
    record::Entry e;
    e.tag = record::Tag::UsbipSubmit;
    e.bytes = sim::usbip::encode(cmd);
    const std::size_t n = cmd.direction == sim::usbip::kDirOut ? cmd.data.size() : 0;
    if (cmd.number_of_packets <= 0 || n == 0 || n % 2 != 0) return e;
    std::vector<std::int16_t> samples(n / 2);
    // Low byte first: 0x34 0x12 gives 0x1234, and 0x00 0xFF gives 0xFF00, which the cast turns
    // into -256.
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(cmd.data[2 * i] | cmd.data[2 * i + 1] << 8);
    const auto packed = record::pack_samples(samples);
    if (packed.size() >= n) return e;
    // The header, the descriptors after the data, then the packed data.
    e.bytes.erase(e.bytes.begin() + kUrbHeaderSize,
                  e.bytes.begin() + static_cast<std::ptrdiff_t>(kUrbHeaderSize + n));
    // With the packed data last, its length need not be stored: it runs to the end of the entry.
    // The header still gives the unpacked length.
    e.bytes.insert(e.bytes.end(), packed.begin(), packed.end());
    e.value = 1;
    return e;
}

// Undoes submit_entry(): rebuilds the wire form with the data between header and descriptors, then
// decodes it like any command.
CmdSubmit submit_of(const record::Entry& e)
{
    std::span<const std::uint8_t> bytes = e.bytes;
    std::vector<std::uint8_t> wire;
    if (e.value == 1) {
        if (bytes.size() < kUrbHeaderSize) damaged("a USB/IP submit cut short");
        // Offsets 24 and 32 are the transfer length and the packet count in the submit header.
        // Both come from the file, so they are checked before they size a buffer or a subspan.
        const std::uint32_t length = be32(bytes, 24), packets = be32(bytes, 32);
        const std::size_t descriptors = std::size_t{packets} * sim::usbip::kIsoDescriptorSize;
        if (length > sim::usbip::kMaxTransferLength || length % 2 != 0 ||
            packets > sim::usbip::kMaxIsoPackets || kUrbHeaderSize + descriptors > bytes.size())
            damaged("a USB/IP submit that is none");
        std::vector<std::int16_t> samples(length / 2);
        record::unpack_samples(bytes.subspan(kUrbHeaderSize + descriptors), samples);
        wire.assign(bytes.begin(), bytes.begin() + kUrbHeaderSize);
        // The mask keeps each byte right for negative samples: -256 gives 0x00, then 0xFF.
        for (std::int16_t s : samples) {
            wire.push_back(static_cast<std::uint8_t>(s & 0xFF));
            wire.push_back(static_cast<std::uint8_t>((s >> 8) & 0xFF));
        }
        const auto iso = bytes.subspan(kUrbHeaderSize, descriptors);
        wire.insert(wire.end(), iso.begin(), iso.end());
        // `bytes` now views `wire`, which must not grow from here on.
        bytes = wire;
    } else if (e.value != 0) {
        damaged("a USB/IP submit packed in an unknown way");
    }
    auto command = command_of(bytes, "submit");
    if (!std::holds_alternative<CmdSubmit>(command)) damaged("a USB/IP submit that is none");
    return std::get<CmdSubmit>(std::move(command));
}

CmdUnlink unlink_of(const record::Entry& e)
{
    const auto command = command_of(e.bytes, "unlink");
    if (!std::holds_alternative<CmdUnlink>(command)) damaged("a USB/IP unlink that is none");
    return std::get<CmdUnlink>(command);
}

// True for a snapshot of a served board, false for another kind, and nothing where the file cannot
// be unsealed or is too short to tell.
std::optional<bool> served_snapshot(std::span<const std::uint8_t> file, std::uint64_t flash_hash)
{
    std::span<const std::uint8_t> payload;
    try {
        payload = sim::snapshot::unseal(sim::snapshot::kSnapshot, file, flash_hash);
    } catch (const sim::SnapshotError&) {
        return std::nullopt;
    }
    // The first part's tag, as Archive::section writes it.
    const auto ours = static_cast<std::uint32_t>(
        sim::hash64({reinterpret_cast<const std::uint8_t*>(kSection.data()), kSection.size()}));
    std::uint32_t first = 0;
    if (payload.size() < sizeof first) return std::nullopt;
    // Copied out because the payload need not be aligned for a 32-bit read.
    std::memcpy(&first, payload.data(), sizeof first);
    return first == ours;
}

void check_run_kind(std::span<const std::uint8_t> file, std::uint64_t flash_hash, bool served)
{
    const std::optional<bool> kind = served_snapshot(file, flash_hash);
    if (!kind || *kind == served) return; // loading it says what else is wrong
    throw Error(served ? "the snapshot is of a board with the built-in USB host: go on from it "
                         "without --usbip"
                       : "the snapshot is of a board served over USB/IP: go on from it with "
                         "--usbip");
}

// Re-execution's view of the session.
struct ServedSession::Again final : ReExecuted {
    explicit Again(ServedSession& session) : s(session) {}
    sim::Board& board() override { return s.board_; }
    std::uint64_t inputs() const override { return s.s_.inputs; }
    void count_input() override { ++s.s_.inputs; }
    void feed_again(const record::Entry& e) override
    {
        // replied() still adds these bytes to the hash, so the totals come out as they did the
        // first time; only the copy collected here is dropped.
        std::vector<std::uint8_t> replies; // the client had them when the stretch first ran
        s.replies_out_ = &replies;
        s.apply(e);
        s.replies_out_ = nullptr;
    }
    // As the server's loop does after each run of the board.
    void end_pass() override { s.engine_.update(); }
    record::End totals() const override { return s.totals(); }
    void load(std::span<const std::uint8_t> state) override { s.load_snapshot(state); }

    ServedSession& s;
    ReExecutor executor{*this};
};

ServedSession::ServedSession(sim::Board& board, sim::usbip::TransferEngine& engine)
    : board_(board), engine_(engine), again_(std::make_unique<Again>(*this))
{
}

// Defined here because the unique_ptr needs the complete Again, which only this file has.
ServedSession::~ServedSession() = default;

// Serves saving and loading alike, so the order of the fields is the format. The hash object is
// taken apart into count and value, and put together again only on loading.
void ServedSession::State::describe(sim::Archive& a)
{
    a.section("USB/IP session");
    std::uint64_t hashed = replies.count(), hash = replies.value();
    a.all(hashed, hash, checked, next_check_ns, inputs, client);
    if (a.loading()) replies = record::PortHash(hashed, hash);
}

// The steps of a debugger go in first, so that they stand before this input in the record. While
// re-executing, the input is counted but not stored again: the count has to keep pace with the
// first run.
void ServedSession::note(record::Tag tag, std::uint64_t value, std::span<const std::uint8_t> bytes,
                         std::optional<std::uint64_t> check)
{
    caught_up();
    ++s_.inputs;
    if (re_executing()) return; // kept already
    const record::Entry e{tag, board_.now(), value, {bytes.begin(), bytes.end()}, check};
    if (log_ != nullptr) log_->add(e);
    again_->executor.keep(e);
}

// Where a debugger has moved the board since the record last had it: the steps are an input
// (none while re-executing, when the board goes back).
void ServedSession::caught_up()
{
    if (log_ == nullptr || re_executing()) return;
    if (auto steps = log_->catch_up(board_.now())) {
        ++s_.inputs;
        again_->executor.keep(*steps);
    }
}

// The replies' hash goes into the record every tenth of a second of board time that had any,
// to find where a replay left it without filling it.
bool ServedSession::check_due() const
{
    return s_.replies.count() != s_.checked && board_.ns_now() >= s_.next_check_ns;
}

void ServedSession::checked()
{
    s_.checked = s_.replies.count();
    // Counted from now, not from the last due time, so a quiet stretch is not followed by a burst
    // of checks: one made at 0.35 s puts the next at 0.45 s or later.
    s_.next_check_ns = board_.ns_now() + 100'000'000;
}

// Call it before the board runs: the entry carries the cycle at which the run starts, and replay()
// compares that before running. A due check of the replies goes in ahead of the run.
void ServedSession::ran(std::uint64_t ns)
{
    if (check_due()) {
        checked();
        note(record::Tag::UsbipReplies, s_.replies.count(), {}, s_.replies.value());
    }
    note(record::Tag::Advance, ns);
}

void ServedSession::attached(const std::string& peer)
{
    s_.client = peer;
    note(record::Tag::UsbipAttach, 0,
         {reinterpret_cast<const std::uint8_t*>(peer.data()), peer.size()});
}

// Does the work of note() itself, so that the submit is encoded and packed only when the record or
// the re-executor will take it. It is counted in every case.
void ServedSession::submitted(const CmdSubmit& cmd)
{
    caught_up();
    ++s_.inputs;
    if (re_executing() || (log_ == nullptr && !again_->executor.keeping())) return;
    record::Entry e = submit_entry(cmd);
    e.cycle = board_.now();
    if (log_ != nullptr) log_->add(e);
    again_->executor.keep(e);
}

void ServedSession::unlinked(const CmdUnlink& unlink)
{
    note(record::Tag::UsbipUnlink, 0, sim::usbip::encode(unlink));
}

void ServedSession::detached()
{
    s_.client.reset();
    note(record::Tag::UsbipDetach, 0);
}

void ServedSession::replied(std::span<const std::uint8_t> reply)
{
    s_.replies.add(reply);
    if (replies_out_ != nullptr)
        replies_out_->insert(replies_out_->end(), reply.begin(), reply.end());
}

// Called when the board has stopped running, so now() is the cycle it reached; ran() noted where
// the run began.
void ServedSession::run_ended(bool early)
{
    if (re_executing()) return; // re-execution ends its runs itself
    if (log_ != nullptr) log_->ran(board_.now(), early);
    again_->executor.pass_ended(board_.now());
}

void ServedSession::debugger_stopped()
{
    if (!re_executing()) note(record::Tag::DebuggerStop, 0);
}

void ServedSession::passed()
{
    if (log_ == nullptr || re_executing()) return; // the record has a re-executed stretch
    log_->flush();
    if (!log_->wants_checkpoint(board_.ns_now())) return;
    // A checkpoint that cannot be taken now does not end the run. save_snapshot() would turn the
    // SnapshotError into an Error, so snapshot() is used directly.
    try {
        log_->checkpoint(board_.ns_now(), snapshot().save());
    } catch (const sim::SnapshotError&) {
        log_->checkpoint_failed(board_.ns_now()); // the device is being enumerated: a little later
    }
}

void ServedSession::replay(const record::Entry& e, std::vector<std::uint8_t>& replies)
{
    // The pointer stays set after the call, so `replies` has to live on while the session may
    // still answer.
    replies_out_ = &replies;
    if (e.cycle != board_.now())
        diverge("the record has " + record::describe(e) + " at cycle " + std::to_string(e.cycle) +
                ", the board is at cycle " + std::to_string(board_.now()));
    apply(e);
}

// An input fed again as it came, from a record or from the commands kept for re-execution.
void ServedSession::apply(const record::Entry& e)
{
    using record::Tag;
    switch (e.tag) {
    case Tag::Advance:
        // As the server's loop does: a run of the board, then the transfers look at it.
        note(Tag::Advance, e.value);
        // The entry's check, where there is one, is the cycle at which the run is cut short;
        // without it the run goes its full length.
        board_.run_for_ns(e.value, e.check.value_or(sim::Scheduler::kNever));
        // (Where a debugger ended the run, a halt was its stop.)
        if (board_.halted() && !e.check) throw Error("the board stopped: " + board_.halt_report());
        engine_.update();
        return;
    case Tag::UsbipReplies:
        // The count is compared before the hash, so a hash that differs means other bytes, not
        // more or fewer of them.
        if (s_.replies.count() != e.value)
            diverge(std::to_string(s_.replies.count()) +
                    " bytes of USB/IP replies where the record has " + std::to_string(e.value));
        if (e.check && *e.check != s_.replies.value())
            diverge("the USB/IP replies differ from the record's (same count, " +
                    std::to_string(e.value) + ")");
        // Moves the check times on as ran() did in the recorded run, and the input is counted as
        // note() counted it there.
        checked();
        ++s_.inputs;
        return;
    case Tag::UsbipAttach: attached(std::string(e.bytes.begin(), e.bytes.end())); return;
    case Tag::UsbipSubmit: {
        CmdSubmit cmd = submit_of(e);
        // Noted before the engine gets it, while `cmd` still holds its data: the next line moves
        // it away.
        submitted(cmd);
        engine_.submit(std::move(cmd));
        return;
    }
    case Tag::UsbipUnlink: {
        const CmdUnlink unlink = unlink_of(e);
        unlinked(unlink);
        // The answer to an unlink comes straight back from the engine, so it is added to the
        // replies here.
        replied(sim::usbip::encode(engine_.unlink(unlink)));
        return;
    }
    case Tag::UsbipDetach:
        detached();
        engine_.cancel_all();
        return;
    case Tag::DebuggerStop:
        // A record's debugger steps (re-executing, the board goes on to the next input itself).
        if (e.check && !re_executing()) board_.run_until(*e.check);
        note(Tag::DebuggerStop, 0);
        return;
    default: damaged("an input of the built-in host in a USB/IP record");
    }
}

record::End ServedSession::totals() const
{
    return {board_.now(), board_.instructions(), s_.replies.count(), s_.replies.value(), {}};
}

void ServedSession::diverge(const std::string& what) const
{
    char at[32];
    std::snprintf(at, sizeof at, "%.6f", board_.seconds());
    // Every mismatch with the record ends here, as a Divergence that gives the board time to the
    // microsecond.
    throw Divergence("the replay leaves the record at board time " + std::string(at) +
                     " s: " + what);
}

// The callbacks refer to this session, so the object must not outlive it. Engine first, then
// session state: saving and loading share that order.
sim::BoardSnapshot ServedSession::snapshot()
{
    return {board_,
            engine_.host(),
            nullptr,
            [this](sim::Archive& a) {
                engine_.describe(a);
                s_.describe(a);
            },
            [](sim::Archive& a) { a.section(kSection); },
            &backup_};
}

std::vector<std::uint8_t> ServedSession::save_snapshot()
{
    try {
        return snapshot().save();
    } catch (const sim::SnapshotError& e) {
        throw Error(std::string("no snapshot now: ") + e.what());
    }
}

void ServedSession::load_snapshot(std::span<const std::uint8_t> file)
{
    try {
        snapshot().load(file);
    } catch (const sim::SnapshotError& e) {
        throw Error(e.what());
    }
}

sim::gdb::Replay* ServedSession::keep_inputs()
{
    return again_->executor.keep_inputs();
}

void ServedSession::go_back(std::span<const std::uint8_t> state)
{
    again_->executor.go_back(state);
}

bool ServedSession::re_executing() const
{
    return again_->executor.active();
}

void ServedSession::on_re_execution(std::function<void(ReExecution)> listener)
{
    again_->executor.on_re_execution(std::move(listener));
}

void ServedSession::re_execute(double seconds)
{
    // A time below a nanosecond would be cut to 0 and ask for no progress, so at least 1 ns is
    // used; 0.01 s gives 10000000 ns. `seconds` must not be negative, as the cast is to an
    // unsigned type.
    const auto ns = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(seconds * 1e9));
    again_->executor.follow(board_.cycle_at_ns(board_.ns_now() + ns), false);
}

record::End ServedSession::furthest() const
{
    return again_->executor.furthest();
}

std::vector<std::string> ServedSession::take_notes()
{
    return again_->executor.take_notes();
}

} // namespace sim::desk
