// Catches the signals that end the viewer or change the terminal's size, while it runs.
#pragma once

#include <csignal>
#include <iterator>

namespace tvterm {

// Handlers for SIGINT, SIGTERM, SIGHUP and SIGWINCH only set flags, which the main loop
// takes; blocking calls return early with EINTR when one arrives. SIGPIPE is ignored so a
// closed pipe shows as a failed write. The previous handlers come back on destruction.
class SignalWatch {
public:
    SignalWatch();
    ~SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

    bool QuitRequested() const;
    // True once after each change of the terminal's size.
    bool TakeResize();

private:
    static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGWINCH, SIGPIPE};
    struct sigaction m_previous[std::size(kSignals)]{};
};

} // namespace tvterm
