/*
 * Runs a board in this process and joins it to the desk: a pseudo-terminal for its USB serial
 * port, an optional second one for its UART, a sound source, the instruments and the keeper of the
 * run's record. The constructor opens them all, restores a snapshot if one is given, and only then
 * attaches the recorder. From there advance() moves board time in passes whose length the keeper
 * decides, while exchange() moves bytes between the terminals and the board. finish() ends the
 * instruments first and the keeper last.
 */
#include "local_run.h"

#include "sim/desk/virtual_board.h"

#include "sim/desk/served_session.h"

#include "sim/board/board.h"
#include "sim/core/archive.h"
#include "sim/core/snapshot_file.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace sim::desk {

namespace {

std::unique_ptr<AudioSource> open_audio(const RunOptions& options)
{
    // Null stands for no sound; describe(), slice() and the constructor each test for it.
    if (!options.audio) return nullptr;
    return make_audio_source(*options.audio, options.loop);
}

} // namespace

std::uint64_t sound_file_hash(const std::string& sound)
{
    // With an error code, a name that is missing or no regular file gives 0 instead of throwing;
    // only a failed read throws.
    std::error_code error;
    if (!std::filesystem::is_regular_file(sound, error)) return 0;
    try {
        return sim::hash64(sim::snapshot::read_file(sound));
    } catch (const sim::SnapshotError& e) {
        throw Error(std::string("--audio: ") + e.what());
    }
}

// Members initialise in the order the header declares them, and that order matters: flash_hash_
// and instruments_ read loaded_ before open_board_session() takes it over. Moving the pointer does
// not move the board itself, so the reference given to instruments_ stays good.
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
        // The check comes before the load, so a snapshot it throws on never reaches the board.
        try {
            check_run_kind(start.snapshot, flash_hash_, false);
            board_->load_snapshot(start.snapshot);
        } catch (const Error& e) {
            throw Error("--from " + options.from->string() + ": " + e.what());
        }
        char at[32];
        std::snprintf(at, sizeof at, "%.3f", board_->seconds());
        messages_.push_back("going on from " + options.from->string() + " at board time " + at +
                            " s");
    }
    // start is moved from here, so its sound and snapshot must be complete by now. The callbacks
    // go through board_, which is declared earlier and so outlives keeper_.
    keeper_ =
        std::make_unique<RunKeeper>(options, flash_hash_, std::move(start),
                                    RunKeeper::Kept{[this] { return board_->save_snapshot(); },
                                                    [this] { return board_->furthest(); },
                                                    [this] { return board_->seconds(); }});
    // Attached after load_snapshot(), so that the restored state comes in through start and not
    // through the writer.
    board_->record_to(keeper_->writer());
    if (auto* gdb = instruments_.gdb()) {
        sim::gdb::Replay* replay = board_->keep_inputs();
        board_->on_re_execution([this](ReExecution what) { instruments_.re_execution(what); });
        // The last callback copies options and firmware because it can run long after the
        // constructor's references have ended; the others reach the board through this.
        history_ = std::make_unique<RunHistory>(
            *gdb, replay,
            RunHistory::Run{[this] { return board_->save_snapshot(); },
                            [this](std::span<const std::uint8_t> state) { board_->go_back(state); },
                            [this](std::span<const std::uint8_t> file) {
                                check_run_kind(file, flash_hash_, false);
                                board_->load_snapshot(file);
                            },
                            [this] { return board_->totals(); },
                            [this] { return board_->inputs(); },
                            [this] { return board_->seconds(); },
                            {},
                            [options, firmware](const std::filesystem::path& file) {
                                return run_file_named(options, firmware, file);
                            }});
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
    // A moved-from vector has no guaranteed contents, so it is cleared before reuse.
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
        // The board lets go of the writer before fault() deals with the record; the text fault()
        // returns replaces the original message.
        board_->record_to(nullptr);
        throw Error(keeper_->fault(e.what()));
    }
    // Reached only when the pass succeeded; after a fault neither the keeper nor the history
    // counts it.
    keeper_->passed();
    if (history_) history_->passed();
}

void LocalRun::request()
{
    keeper_->request();
}

void LocalRun::finish()
{
    instruments_.finish();
    // The writer came from the keeper, so the board drops it before the keeper finishes.
    board_->record_to(nullptr);
    keeper_->finish();
}

void LocalRun::exchange()
{
    if (board_->re_executing()) return; // the desk's inputs wait for the furthest point
    // Polled before the UART, so that listening() already knows of a port opened or a coding
    // changed just now. For a coding sent at board time 2.00 s it is still false at 2.04 and true
    // at 2.06 if the port is open.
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
    // Can fall at the end: wind_down() subtracts what the program left unread.
    s.port_bytes = serial_.bytes_to_program();
    return s;
}

} // namespace sim::desk
