#include "usbip_run.h"

#include "sim/desk/virtual_board.h"

namespace sim::desk {

UsbipRun::UsbipRun(const RunOptions& options, const std::filesystem::path& firmware)
    : loaded_(load_board(firmware, options.boot_check)), instruments_(*loaded_, options, firmware),
      session_(std::move(loaded_), sim::usbip::ListenAddress::parse(*options.usbip), {},
               &instruments_.cable()),
      quiet_(options.quiet)
{
}

bool UsbipRun::held()
{
    if (!instruments_.held(10)) return false;
    session_.serve(); // the connection stays; its URBs wait for board time
    return true;
}

std::vector<std::string> UsbipRun::describe() const
{
    std::vector<std::string> lines{"USB/IP: serving busid " + session_.engine().device().busid +
                                   " on " + session_.server().address().describe() +
                                   "; stop with Ctrl-C"};
    for (auto& line : instruments_.describe())
        lines.push_back(std::move(line));
    return lines;
}

std::vector<std::string> UsbipRun::take_messages()
{
    auto events = session_.take_events();
    for (auto& e : instruments_.take_events())
        events.push_back(std::move(e));
    if (quiet_) events.clear();
    return events;
}

RunStatus UsbipRun::status() const
{
    const auto s = session_.status();
    RunStatus state;
    state.board_seconds = session_.board().seconds();
    state.enumerated = s.enumerated;
    state.configured = s.configured;
    state.led = session_.board().led();
    state.audio_packets = s.iso_packets;
    return state;
}

} // namespace sim::desk
