// A saved recording played into the full-screen view, without a port: in real time or at
// another speed, with pause, steps of one frame, seeking and the same views as a port.
#pragma once

#include "canvas.h"
#include "frame_file.h"
#include "key_decoder.h"
#include "screen_renderer.h"
#include "signal_watch.h"
#include "spectrum_model.h"
#include "terminal_screen.h"
#include "view_controls.h"

#include <chrono>
#include <string>

namespace tonvista::term {

class PlayView {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr double kSeekSeconds = 10.0;

    // `problem` is shown as a notice (a recording that ended early). The recording has at
    // least one frame.
    PlayView(TerminalScreen& screen, std::string path, const Recording& recording, double speed,
             ViewMode mode, std::string problem);

    // Moves the recording's clock on to `now` and shows the frames it has reached.
    void Tick(Clock::time_point now);
    // How long until the next frame is due (or a redraw for falling peaks).
    Clock::duration Wait() const;
    void OnInput(Clock::time_point now);
    void Draw(Clock::time_point now);
    void Redraw() { m_changed = true; }
    bool Done() const { return m_quit; }
    int InputFd() const { return m_screen.InputFd(); }

private:
    void HandleKey(const Key& key, Clock::time_point now);
    void Feed(std::size_t index);
    // Shows frame `index` as the latest, with the frames before it in the waterfall.
    void SeekToFrame(std::size_t index, Clock::time_point now);
    void SeekToTime(double seconds, Clock::time_point now);
    void SetPlaying(bool playing, Clock::time_point now);
    ScreenState CurrentState() const;

    TerminalScreen& m_screen;
    std::string m_path;
    const Recording& m_recording;
    double m_speed;
    std::string m_problem;
    ViewControls m_controls;
    KeyDecoder m_keys;
    SpectrumModel m_model;
    Canvas m_canvas{0, 0};
    std::size_t m_next = 0; // frames [0, m_next) have been shown
    double m_position = 0;  // the recording's clock, in its seconds
    Clock::time_point m_anchorWall{};
    double m_anchorPosition = 0;
    bool m_playing = true;
    bool m_changed = true;
    bool m_quit = false;
    Clock::time_point m_drawnAt{};
};

// Runs until q, Ctrl-C or a quit signal.
void RunPlayLoop(PlayView& view, posix::SignalWatch& signals);

} // namespace tonvista::term
