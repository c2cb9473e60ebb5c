// The full-screen view of a port: the latest frame as bars, the frames before it as a
// waterfall, or both, redrawn in place as frames arrive. Pausing holds the picture while
// reading (and saving) goes on.
#pragma once

#include "canvas.h"
#include "frame_rate.h"
#include "key_decoder.h"
#include "read_loop.h"
#include "screen_renderer.h"
#include "spectrum_model.h"
#include "terminal_screen.h"
#include "view_controls.h"

#include <optional>
#include <string>

namespace tonvista::term {

// " port PATH   frames N   R frames/s"
std::string LiveHeading(const std::string& port, std::uint64_t frames, double framesPerSecond);

class LiveView final : public LinkView {
public:
    LiveView(TerminalScreen& screen, SignalWatch& signals, const DeviceLink& link,
             const FrameReader& reader, ViewMode mode);

    void OnFrame(const tonvista::FrameValues& values, Clock::time_point at) override;
    void OnGone() override;
    void OnBack(Clock::time_point now) override;
    void OnIdle(Clock::time_point now) override;
    void OnSaveFailed(const std::string& message) override;
    int InputFd() const override { return m_screen.InputFd(); }
    void OnInput() override;
    bool Done() const override { return m_quit; }

private:
    double Seconds(Clock::time_point at) const;
    ScreenState CurrentState(Clock::time_point now);
    void Draw(const ScreenState& state);

    TerminalScreen& m_screen;
    SignalWatch& m_signals;
    const DeviceLink& m_link;
    const FrameReader& m_reader;
    Clock::time_point m_start;
    ViewControls m_controls;
    KeyDecoder m_keys;
    SpectrumModel m_model;
    // While paused: the picture as it stood, and when.
    std::optional<SpectrumModel> m_held;
    double m_heldAt = 0.0;
    FrameRateMeter m_meter;
    Canvas m_canvas{0, 0};
    std::string m_saveFailure;
    bool m_framesSinceConnect = false;
    bool m_changed = true;
    bool m_quit = false;
    std::string m_drawnRate;
    Clock::time_point m_drawnAt{};
};

} // namespace tonvista::term
