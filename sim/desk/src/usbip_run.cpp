#include "usbip_run.h"

#include "sim_board_session.h"

namespace desk {

UsbipRun::UsbipRun(const std::filesystem::path& firmware, const std::string& address, bool quiet)
    : session_(load_board(firmware), sim::usbip::ListenAddress::parse(address)), quiet_(quiet)
{
}

std::vector<std::string> UsbipRun::describe() const
{
    return {"USB/IP: serving busid " + session_.engine().device().busid + " on " +
            session_.server().address().describe() + "; stop with Ctrl-C"};
}

std::vector<std::string> UsbipRun::take_messages()
{
    auto events = session_.take_events();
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

} // namespace desk
