// The full-screen view: the graph of the latest frame, redrawn in place as frames arrive.
#pragma once

#include "bar_renderer.h"
#include "canvas.h"
#include "frame_rate.h"
#include "read_loop.h"
#include "terminal_screen.h"

#include <string>

namespace tvterm {

class LiveView final : public LinkView {
public:
    LiveView(TerminalScreen& screen, SignalWatch& signals, const DeviceLink& link,
             const FrameReader& reader);

    void OnFrame(const tonvista::FrameValues& values, Clock::time_point at) override;
    void OnGone() override;
    void OnBack(Clock::time_point now) override;
    void OnIdle(Clock::time_point now) override;
    int InputFd() const override { return m_screen.InputFd(); }
    void OnInput() override;
    bool Done() const override { return m_quit; }

private:
    ViewStatus CurrentStatus(Clock::time_point now);
    void Draw(const ViewStatus& status);

    TerminalScreen& m_screen;
    SignalWatch& m_signals;
    const DeviceLink& m_link;
    const FrameReader& m_reader;
    BarRenderer m_renderer;
    FrameRateMeter m_meter;
    Canvas m_canvas{0, 0};
    tonvista::FrameValues m_values{};
    bool m_framesSinceConnect = false;
    bool m_changed = true;
    bool m_quit = false;
    std::string m_drawnRate;
};

// Whether the user's terminal should get colours: not when NO_COLOR is set or TERM is dumb.
bool ColourWanted();

} // namespace tvterm
