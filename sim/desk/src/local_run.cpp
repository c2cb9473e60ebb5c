#include "local_run.h"

#include "sim/desk/virtual_board.h"

#include "sim/desk/served_session.h"

#include "sim/board/board.h"
#include "sim/core/archive.h"
#include "sim/core/snapshot_file.h"
#include "sim/gdb/gdb_server.h"
#include "sim/gdb/monitor.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace sim::desk {

namespace {

std::unique_ptr<AudioSource> open_audio(const RunOptions& options)
{
    if (!options.audio) return nullptr;
    return make_audio_source(*options.audio, options.loop);
}

} // namespace

std::uint64_t sound_file_hash(const std::string& sound)
{
    std::error_code error;
    if (!std::filesystem::is_regular_file(sound, error)) return 0;
    try {
        return sim::hash64(sim::snapshot::read_file(sound));
    } catch (const sim::SnapshotError& e) {
        throw Error(std::string("--audio: ") + e.what());
    }
}

LocalRun::LocalRun(const RunOptions& options, const std::filesystem::path& firmware)
    : audio_(open_audio(options)), port_(PtyPort::Mode::Terminal),
      port_link_(options.port_link, port_.slave_path()),
      uart_input_(options.uart_link ? std::make_unique<UartInput>(*options.uart_link) : nullptr),
      loaded_(load_board(firmware, options.boot_check)), flash_hash_(loaded_->flash_hash()),
      instruments_(*loaded_, options, firmware),
      board_(open_board_session(std::move(loaded_), instruments_.cable(), audio_.get())),
      serial_(port_, *board_), uart_(*board_, options.uart_baud)
{
    record::Start start;
    if (options.audio) {
        start.sound = *options.audio;
        start.loop = options.loop;
        start.live = audio_->live();
        start.sound_hash = sound_file_hash(*options.audio);
    }
    if (options.from) {
        try {
            start.snapshot = sim::snapshot::read_file(*options.from);
        } catch (const sim::SnapshotError& e) {
            throw Error(std::string("--from: ") + e.what());
        }
        try {
            if (served_snapshot(start.snapshot, flash_hash_).value_or(false))
                throw Error("the snapshot is of a board served over USB/IP: go on from it with "
                            "--usbip");
            board_->load_snapshot(start.snapshot);
        } catch (const Error& e) {
            throw Error("--from " + options.from->string() + ": " + e.what());
        }
        char at[32];
        std::snprintf(at, sizeof at, "%.3f", board_->seconds());
        messages_.push_back("going on from " + options.from->string() + " at board time " + at +
                            " s");
    }
    keeper_ =
        std::make_unique<RunKeeper>(options, flash_hash_, std::move(start),
                                    RunKeeper::Kept{[this] { return board_->save_snapshot(); },
                                                    [this] { return board_->furthest(); },
                                                    [this] { return board_->seconds(); }});
    board_->record_to(keeper_->writer());
    if (auto* gdb = instruments_.gdb()) {
        history_ = std::make_unique<sim::gdb::History>(
            [this] {
                try {
                    return board_->save_snapshot();
                } catch (const Error& e) {
                    throw sim::SnapshotError(e.what());
                }
            },
            [this](std::span<const std::uint8_t> state) { board_->go_back(state); });
        history_->set_replay(board_->keep_inputs());
        history_->set_inputs([this] { return board_->inputs(); });
        board_->on_re_execution([this](ReExecution what) { instruments_.re_execution(what); });
        gdb->set_history(history_.get());
        sim::gdb::Monitor& monitor = gdb->monitor();
        monitor.add("history", "history",
                    "what the way back holds: checkpoints, inputs kept to re-execute from them, "
                    "stops",
                    [this](const std::vector<std::string>&) {
                        const auto kb = [](std::size_t bytes) {
                            return std::to_string((bytes + 1023) / 1024) + " KB";
                        };
                        const auto& h = *history_;
                        std::string from;
                        if (h.checkpoints() > 0)
                            from = " from cycle " + std::to_string(h.checkpoint_at(0).cycle);
                        return std::to_string(h.checkpoints()) + " checkpoints" + from + " (" +
                               kb(h.checkpoint_bytes()) +
                               "); inputs kept since: " + kb(h.replay() ? h.replay()->bytes() : 0) +
                               "; " + std::to_string(h.stops()) + " stops\n";
                    });
        monitor.add("save", "save FILE", "writes a snapshot of the whole board to FILE",
                    [this](const std::vector<std::string>& args) {
                        if (args.size() != 1) throw sim::gdb::Monitor::Usage("save FILE");
                        sim::snapshot::write_file(args[0], board_->save_snapshot());
                        return "snapshot written to " + args[0] + " at board time " +
                               std::to_string(board_->seconds()) + " s";
                    });
        monitor.add("load", "load FILE",
                    "goes on from a snapshot of this image (the board stays held; "
                    "maint flush register-cache shows its registers)",
                    [this](const std::vector<std::string>& args) {
                        if (args.size() != 1) throw sim::gdb::Monitor::Usage("load FILE");
                        board_->load_snapshot(sim::snapshot::read_file(args[0]));
                        history_->changed(); // another run from here
                        return "loaded " + args[0] + ": board time " +
                               std::to_string(board_->seconds()) + " s";
                    });
    }
    if (uart_input_) uart_.attach(uart_input_->port);
    if (options.uart_file) uart_.send_file(*options.uart_file);
}

std::vector<std::string> LocalRun::describe() const
{
    std::vector<std::string> lines;
    lines.push_back("virtual COM port: " + port_link_.path().string() + " -> " +
                    port_.slave_path());
    if (uart_input_)
        lines.push_back("board UART input: " + uart_input_->link.path().string() + " -> " +
                        uart_input_->port.slave_path());
    lines.push_back(std::string("sound: ") +
                    (audio_ ? audio_->description() : "none (alternate setting 0)") +
                    "; stop with Ctrl-C");
    for (auto& line : instruments_.describe())
        lines.push_back(std::move(line));
    return lines;
}

std::vector<std::string> LocalRun::take_messages()
{
    auto messages = std::move(messages_);
    messages_.clear();
    for (auto& r : board_->take_reports())
        messages.push_back(std::move(r));
    for (auto& e : instruments_.take_events())
        messages.push_back(std::move(e));
    for (auto& m : keeper_->take_messages())
        messages.push_back(std::move(m));
    return messages;
}

void LocalRun::advance(double seconds)
{
    try {
        board_->advance(keeper_->pass(seconds));
    } catch (const Error& e) {
        board_->record_to(nullptr);
        throw Error(keeper_->fault(e.what()));
    }
    keeper_->passed();
    // (Also when the debugger has taken the board back before the last one.)
    const double t = board_->seconds();
    if (history_ && (t >= next_checkpoint_ || t + kCheckpointSeconds < next_checkpoint_)) {
        const record::End at = board_->totals();
        history_->checkpoint(at.cycles, at.instructions, board_->inputs());
        next_checkpoint_ = t + kCheckpointSeconds;
    }
}

void LocalRun::request()
{
    keeper_->request();
}

void LocalRun::finish()
{
    instruments_.finish();
    board_->record_to(nullptr);
    keeper_->finish();
}

void LocalRun::exchange()
{
    if (board_->re_executing()) return; // the desk's inputs wait for the furthest point
    serial_.poll();
    uart_.poll(serial_.listening());
}

RunStatus board_status(const DeskBoard& board)
{
    RunStatus s;
    s.board_seconds = board.seconds();
    auto usb = board.usb();
    s.enumerated = usb.enumerated;
    s.configured = usb.configured;
    s.streaming = usb.streaming;
    s.led = board.led();
    auto counters = board.counters();
    s.frames_sent = counters.frames_sent;
    s.frames_dropped = counters.frames_dropped;
    s.audio_packets = counters.audio_packets;
    s.underruns = counters.audio_underruns;
    s.uart_bytes = counters.uart_bytes;
    return s;
}

RunStatus LocalRun::status() const
{
    RunStatus s = board_status(*board_);
    s.port_open = serial_.port_open();
    s.port_bytes = serial_.bytes_to_program();
    return s;
}

} // namespace sim::desk
