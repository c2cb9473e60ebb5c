/*
 * Runs a simulated board and its USB host model in short slices and sorts what comes out into
 * spectrum frames, port bytes, UART bytes and faults. In advance() each slice is followed by
 * take_in(), which collects the output, and then follow_host(), which opens the port and starts or
 * stops the sound as the host's state allows. Board, capture and host live together in Plugged,
 * which unplug() destroys and plug() builds anew. What must outlast a board, such as elapsed time,
 * logs, the sound and the wish for an open port, is therefore held in Bench itself.
 */
#include "bench.h"

#include "sim/core/archive.h"
#include "sim/desk/virtual_board.h"
#include "sim/models/usb_device.h"

#include <algorithm>

namespace sim::scenario {

namespace {

// Longest slice of one advance() round, and so about the longest follow_host() takes to notice a
// newly configured device.
constexpr std::uint64_t kStepNs = 1'000'000;
constexpr std::size_t kKeptFrames = 256;

} // namespace

// Appends first and cuts afterwards, so a span longer than kKept leaves its last bytes. base_
// grows by what is dropped, which keeps the numbering stable: with kKept - 6 bytes held, appending
// 10 drops 4 and end() still rises by 10.
void ByteLog::append(std::span<const std::uint8_t> bytes)
{
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    if (bytes_.size() > kKept) {
        const std::size_t drop = bytes_.size() - kKept;
        bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(drop));
        base_ += drop;
    }
}

// Returns the position just past the match, so a caller can search on from there. With base_ 100,
// a 3-byte pattern at index 5 gives 108. A start that has already been dropped is raised to base_,
// and an empty pattern finds nothing.
std::optional<std::uint64_t> ByteLog::find(std::span<const std::uint8_t> pattern,
                                           std::uint64_t from) const
{
    from = std::max(from, base_);
    if (pattern.empty() || from >= end()) return std::nullopt;
    auto start = bytes_.begin() + static_cast<std::ptrdiff_t>(from - base_);
    auto at = std::search(start, bytes_.end(), pattern.begin(), pattern.end());
    if (at == bytes_.end()) return std::nullopt;
    return base_ + static_cast<std::uint64_t>(at - bytes_.begin()) + pattern.size();
}

std::vector<std::uint8_t> ByteLog::tail(std::uint64_t to, std::size_t count) const
{
    to = std::clamp(to, base_, end());
    // The comparison keeps the unsigned subtraction from wrapping. With base_ 100, `to` 105 and
    // `count` 10, 95 is raised to 100 and five bytes are returned.
    const std::uint64_t from = std::max(base_, to > count ? to - count : 0);
    return {bytes_.begin() + static_cast<std::ptrdiff_t>(from - base_),
            bytes_.begin() + static_cast<std::ptrdiff_t>(to - base_)};
}

// Declaration order matters: the capture is built on the board's USB port and the host on the
// capture's port, and destruction runs the other way round.
struct Bench::Plugged {
    explicit Plugged(const ElfImage& image)
        : board(image, BoardOptions{}), capture(board.usb(), board), host(board, capture.port())
    {
    }
    Board board;
    CaptureRing capture;
    UsbHost host;
    std::optional<std::uint64_t> set_up_for; // host generation the port and sound were set up in
    // How much of the board's own UART and fault lists take_in() has already copied; both start at
    // 0 with a new board.
    std::size_t uart_seen = 0;
    std::size_t faults_seen = 0;
};

Bench::Bench(const ElfImage& image, bool open_port, Coverage* coverage)
    : image_(image), coverage_(coverage), want_port_open_(open_port)
{
    plug();
}

Bench::~Bench() = default;

std::uint64_t Bench::now_ns() const
{
    return offset_ns_ + (plugged_ ? plugged_->board.ns_now() : 0);
}

Board* Bench::board()
{
    return plugged_ ? &plugged_->board : nullptr;
}

UsbHost* Bench::host()
{
    return plugged_ ? &plugged_->host : nullptr;
}

// Unplugged time only adds to offset_ns_. Otherwise 2.5 ms, for example, runs as slices of 1, 1
// and 0.5 ms.
void Bench::advance(std::uint64_t ns)
{
    if (!plugged_) {
        offset_ns_ += ns;
        return;
    }
    for (std::uint64_t done = 0; done < ns;) {
        const std::uint64_t step = std::min(kStepNs, ns - done);
        const auto stop = plugged_->board.run_for_ns(step);
        // Comes before the halt check so that what the board sent up to the moment it stopped is
        // still logged when BoardStopped is thrown.
        take_in();
        if (stop == Stop::Halted || plugged_->board.halted())
            throw BoardStopped("the board stopped: " + plugged_->board.halt_report());
        follow_host();
        done += step;
    }
}

// Packets on bulk IN: a 64-byte packet that opens with the header and a 2-byte one right
// after it are a frame; every other byte is the port's stream.
void Bench::take_in()
{
    auto& p = *plugged_;
    const auto& packets = p.host.port_packets();
    const auto& bytes = p.host.port_bytes();
    std::size_t i = 0;
    for (; i < packets.size(); ++i) {
        const auto& first = packets[i];
        const auto body = std::span(bytes).subspan(first.offset, first.length);
        if (first.length == frames::kFirstPacket && frames::header_at(body, 0)) {
            // Leaving the loop here keeps i on this packet, so it is looked at again when the next
            // slice has brought its successor.
            if (i + 1 == packets.size()) break; // decided by the packet that follows
            if (frames::opens_frame(body, packets[i + 1].length)) {
                // The two header bytes are left out: 62 values from this packet and 2 from the
                // next make 64.
                frames::Frame values(body.begin() + 2, body.end());
                const auto& second = packets[i + 1];
                values.insert(
                    values.end(), bytes.begin() + static_cast<std::ptrdiff_t>(second.offset),
                    bytes.begin() + static_cast<std::ptrdiff_t>(second.offset + second.length));
                // The frame is dated by its second packet, when it is complete, and moved from
                // board time to scenario time. Its number goes on counting when old frames are
                // dropped below.
                frames_.push_back(
                    {frames_seen_++, offset_ns_ + p.board.ns_at(second.at), std::move(values)});
                if (frames_.size() > kKeptFrames) frames_.pop_front();
                ++i;
                continue;
            }
        }
        port_.append(body);
    }
    p.host.forget_port_packets(i); // a packet still undecided stays, first now

    const auto& sent = p.board.uart().transmitted();
    if (sent.size() > p.uart_seen) {
        uart_.append(std::span(sent).subspan(p.uart_seen));
        p.uart_seen = sent.size();
    }
    const auto& faults = p.board.faults();
    for (; p.faults_seen < faults.size(); ++p.faults_seen)
        faults_.push_back(faults[p.faults_seen]);
    // Plain board time, without offset_ns_, because the capture is timed by this board's clock.
    p.capture.trim(p.board.ns_now(), kKeptCaptureNs);
}

// What a host's drivers do by themselves: once the device is configured (again), the program
// holding the port has it opened and the player's stream starts; a sound that has ended closes
// its stream.
void Bench::follow_host()
{
    auto& p = *plugged_;
    // Set up once per host generation. On a new board set_up_for is empty, which equals no
    // generation, so the first configuration always gets here.
    if (p.host.state() == UsbHost::State::Configured && p.set_up_for != p.host.generation()) {
        p.set_up_for = p.host.generation();
        if (want_port_open_) p.host.open_port(port_coding_);
        if (feed_)
            p.host.start_audio(*feed_);
        else if (p.host.streaming())
            p.host.stop_audio();
        retired_.clear();
    }
    if (feed_ && feed_->ended() && p.host.streaming()) stop_sound();
}

// `sound` must not be null, as the feed is built on the object it points to. Moving the pointers
// afterwards leaves that object where it is. If the device is not configured, the feed waits in
// feed_ until follow_host() starts it.
void Bench::play(std::unique_ptr<sim::desk::AudioSource> sound)
{
    auto feed = std::make_unique<sim::desk::SourceFeed>(*sound);
    retire_sound();
    if (configured()) {
        plugged_->host.start_audio(*feed);
        retired_.clear();
    }
    feed_ = std::move(feed);
    sound_ = std::move(sound);
}

void Bench::stop_sound()
{
    // Moves sound_ and feed_ away and so leaves both null: playing() is false at once, even if the
    // stream can only be stopped later.
    retire_sound();
    if (configured() && plugged_->host.streaming()) {
        plugged_->host.stop_audio();
        retired_.clear();
    }
}

// The speaker driver may still hold the sound being replaced (while the device is being
// enumerated again nothing can be sent to it): it is kept until the driver has let go.
void Bench::retire_sound()
{
    if (!feed_) return;
    // Within a Retired entry the feed is destroyed before the sound it was built on.
    retired_.push_back({std::move(sound_), std::move(feed_)});
}

void Bench::open_port(std::optional<usb::LineCoding> coding)
{
    // Remembered even when the device is not configured; follow_host() opens the port with this
    // coding after each new configuration.
    want_port_open_ = true;
    port_coding_ = coding;
    if (configured()) plugged_->host.open_port(coding);
}

void Bench::close_port()
{
    want_port_open_ = false;
    if (configured())
        plugged_->host.close_port();
    else if (plugged_)
        plugged_->host.read_port(false); // not read once it is configured again
}

// The callback shares ownership of the slot, so the caller may let go of it before the transfer
// ends. With the device unplugged no transfer is started and the slot stays empty, so a caller
// that waits needs its own time limit.
std::shared_ptr<std::optional<usb::TransferResult>> Bench::control(const usb::Request& setup,
                                                                   std::vector<std::uint8_t> data)
{
    auto slot = std::make_shared<std::optional<usb::TransferResult>>();
    if (plugged_)
        plugged_->host.control(setup, std::move(data),
                               [slot](const usb::TransferResult& r) { *slot = r; });
    return slot;
}

void Bench::send_port(std::vector<std::uint8_t> bytes)
{
    if (plugged_) plugged_->host.write_port(std::move(bytes));
}

void Bench::send_uart(std::span<const std::uint8_t> bytes, std::optional<std::uint32_t> rate)
{
    if (!plugged_) return;
    UartFormat format = plugged_->board.uart().format();
    // Only the speed is replaced; the rest of the format stays the board's.
    if (rate) format.baud = *rate;
    if (format.baud == 0) format.baud = 9600; // not set up yet: the sender keeps its own rate
    plugged_->board.uart_send(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), format);
}

void Bench::bus_reset(bool enumerate)
{
    if (!plugged_) return;
    suspended_ = false;
    if (enumerate)
        plugged_->host.enumerate();
    else
        plugged_->host.bus_reset();
}

void Bench::suspend()
{
    if (!plugged_) return;
    suspended_ = true;
    plugged_->host.suspend();
}

void Bench::resume()
{
    if (!plugged_) return;
    suspended_ = false;
    plugged_->host.resume();
}

void Bench::unplug()
{
    if (!plugged_) return;
    // These calls already merge earlier boards with the present one, so they must run before
    // plugged_ is reset. The same goes for now_ns(): with an offset of 3 s and a board at 2 s, the
    // offset becomes 5 s and scenario time goes on without a jump.
    stack_peak_before_ = stack_peak_bytes();
    stray_before_ = stray_writes();
    problems_before_ = host_problems();
    offset_ns_ = now_ns();
    suspended_ = false;
    plugged_.reset();
    // The host that might have held these sounds is gone. feed_ stays, so a sound still playing
    // starts again once the next board is configured.
    retired_.clear();
}

// The device is powered by the bus: plugging it in starts the image from reset on a board
// whose memory holds nothing from before.
void Bench::plug()
{
    if (plugged_) return;
    plugged_ = std::make_unique<Plugged>(image_);
    if (coverage_) {
        // Tracing starts afresh at the new board's program counter, so its first step is not
        // joined to where the previous board left off.
        coverage_->restart(plugged_->board.executor().pc());
        plugged_->board.executor().set_trace(coverage_);
    }
}

bool Bench::attached() const
{
    return plugged_ && plugged_->host.state() != UsbHost::State::Detached;
}

bool Bench::enumerated() const
{
    if (!plugged_) return false;
    const auto s = plugged_->host.state();
    return s == UsbHost::State::Addressed || s == UsbHost::State::Configured;
}

bool Bench::configured() const
{
    return plugged_ && plugged_->host.state() == UsbHost::State::Configured;
}

bool Bench::streaming() const
{
    return configured() && plugged_->host.streaming();
}

bool Bench::led() const
{
    return plugged_ && plugged_->board.led();
}

std::vector<std::uint64_t> Bench::led_changes_ns() const
{
    std::vector<std::uint64_t> changes;
    if (!plugged_) return changes;
    for (const auto& change : plugged_->board.led_trace())
        changes.push_back(offset_ns_ + change.ns);
    return changes;
}

std::uint32_t Bench::stack_peak_bytes()
{
    return std::max(stack_peak_before_, plugged_ ? plugged_->board.stack_peak_bytes() : 0u);
}

std::vector<std::uint32_t> Bench::stray_writes()
{
    auto stray = stray_before_;
    if (plugged_) {
        const auto now = plugged_->board.stray_writes();
        stray.insert(stray.end(), now.begin(), now.end());
    }
    return stray;
}

std::vector<std::string> Bench::host_problems() const
{
    auto problems = problems_before_;
    if (plugged_) {
        const auto now = plugged_->host.problems();
        problems.insert(problems.end(), now.begin(), now.end());
    }
    return problems;
}

std::vector<std::uint8_t> Bench::save_snapshot()
{
    if (!plugged_) throw SnapshotError("the device is unplugged");
    // A sound still in retired_ may be the one the speaker driver holds, while only feed_ is
    // passed to the snapshot.
    if (!retired_.empty()) throw SnapshotError("the host is changing the sound");
    return sim::desk::save_desk_snapshot(plugged_->board, plugged_->host, feed_.get());
}

void Bench::load_snapshot(std::span<const std::uint8_t> file,
                          std::unique_ptr<sim::desk::AudioSource> sound)
{
    if (!plugged_) throw SnapshotError("the device is unplugged");
    // Built in a local first: if loading throws, sound_ and feed_ are still the old ones.
    std::unique_ptr<sim::desk::SourceFeed> feed;
    if (sound) feed = std::make_unique<sim::desk::SourceFeed>(*sound);
    sim::desk::load_desk_snapshot(plugged_->board, plugged_->host, feed.get(), file,
                                  snapshot_backup_);
    auto& p = *plugged_;
    sound_ = std::move(sound);
    feed_ = std::move(feed);
    retired_.clear();
    // The host goes on as it was: set up already, the port as the snapshot has it.
    p.set_up_for = p.host.generation();
    want_port_open_ = p.host.port_open();
    // The loaded board's existing UART bytes and faults count as seen, or the next take_in() would
    // report them as new.
    p.uart_seen = p.board.uart().transmitted().size();
    p.faults_seen = p.board.faults().size();
    frames_.clear();
    if (coverage_) coverage_->restart(p.board.executor().pc()); // no edge from the reset
}

// With the device unplugged no file is written.
void Bench::save_capture(const std::filesystem::path& path) const
{
    if (plugged_) plugged_->capture.save(path, plugged_->board.ns_now(), kKeptCaptureNs);
}

} // namespace sim::scenario
