#include "local_run.h"

#include "sim/desk/sim_board_session.h"

#include "sim/board/board.h"

namespace desk {

namespace {

std::unique_ptr<AudioSource> open_audio(const RunOptions& options)
{
    if (!options.audio) return nullptr;
    return make_audio_source(*options.audio, options.loop);
}

} // namespace

LocalRun::LocalRun(const RunOptions& options, const std::filesystem::path& firmware)
    : audio_(open_audio(options)), port_(PtyPort::Mode::Terminal),
      port_link_(options.port_link, port_.slave_path()),
      uart_input_(options.uart_link ? std::make_unique<UartInput>(*options.uart_link) : nullptr),
      loaded_(load_board(firmware, options.boot_check)), instruments_(*loaded_, options, firmware),
      board_(open_board_session(std::move(loaded_), instruments_.cable(), audio_.get())),
      serial_(port_, *board_), uart_(*board_, options.uart_baud)
{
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
    auto messages = board_->take_reports();
    for (auto& e : instruments_.take_events())
        messages.push_back(std::move(e));
    return messages;
}

void LocalRun::advance(double seconds)
{
    board_->advance(seconds);
}

void LocalRun::exchange()
{
    serial_.poll();
    uart_.poll(serial_.listening());
}

RunStatus LocalRun::status() const
{
    RunStatus s;
    s.board_seconds = board_->seconds();
    auto usb = board_->usb();
    s.enumerated = usb.enumerated;
    s.configured = usb.configured;
    s.streaming = usb.streaming;
    s.port_open = serial_.port_open();
    s.led = board_->led();
    auto counters = board_->counters();
    s.frames_sent = counters.frames_sent;
    s.frames_dropped = counters.frames_dropped;
    s.audio_packets = counters.audio_packets;
    s.underruns = counters.audio_underruns;
    s.uart_bytes = counters.uart_bytes;
    s.port_bytes = serial_.bytes_to_program();
    return s;
}

} // namespace desk
