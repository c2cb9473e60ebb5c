/*
 * Keeps the picture of a live port up to date on a terminal. The callbacks for frames, the link,
 * saving and keys update the state and mark it with m_changed; OnIdle alone decides whether to
 * draw, building a ScreenState and passing it to Draw, which renders into a reused canvas. Pausing
 * copies the model, and drawing uses that copy while OnFrame goes on feeding the live one.
 */
#include "live_view.h"

#include <array>

namespace tonvista::term {

std::string LiveHeading(const std::string& port, std::uint64_t frames, double framesPerSecond)
{
    return " port " + port + "   frames " + std::to_string(frames) + "   " +
           FormatRate(framesPerSecond) + " frames/s";
}

LiveView::LiveView(TerminalScreen& screen, SignalWatch& signals, const DeviceLink& link,
                   const FrameReader& reader, ViewMode mode)
    : m_screen(screen), m_signals(signals), m_link(link), m_reader(reader), m_start(Clock::now()),
      m_controls(mode)
{
    m_meter.Restart(m_start);
}

double LiveView::Seconds(Clock::time_point at) const
{
    return std::chrono::duration<double>(at - m_start).count();
}

void LiveView::OnFrame(const tonvista::FrameValues& values, Clock::time_point at)
{
    m_model.Feed(values, Seconds(at), m_controls.Decay());
    m_meter.Frame(at);
    m_framesSinceConnect = true;
    m_changed = true;
}

void LiveView::OnGone()
{
    m_changed = true;
}

void LiveView::OnBack(Clock::time_point now)
{
    // The meter starts over so that the time without a link does not pull the rate down; clearing
    // the flag below brings back the waiting notice until a new frame comes.
    m_meter.Restart(now);
    m_framesSinceConnect = false;
    m_changed = true;
}

void LiveView::OnSaveFailed(const std::string& message)
{
    m_saveFailure = message;
    m_changed = true;
}

void LiveView::OnInput()
{
    std::array<std::uint8_t, 64> bytes{};
    std::size_t count = 0;
    if (!m_screen.ReadKeys(bytes, count)) {
        m_quit = true;
        return;
    }
    for (const Key& key : m_keys.Feed(std::span<const std::uint8_t>(bytes.data(), count))) {
        m_changed = true;
        if (m_controls.Handle(key)) continue;
        if (ViewControls::IsQuit(key)) m_quit = true;
        if (key.kind == KeyKind::Char && key.ch == ' ') {
            if (m_held) {
                m_held.reset();
            } else {
                m_held = m_model;
                // While paused, the marks are taken at this fixed time, so they do not move on
                // under the held picture.
                m_heldAt = Seconds(Clock::now());
            }
        }
    }
}

ScreenState LiveView::CurrentState(Clock::time_point now)
{
    ScreenState state;
    state.heading = LiveHeading(m_link.Path(), m_reader.FrameCount(), m_meter.PerSecond(now));
    state.flags = (m_held ? "PAUSED  " : "") + m_controls.PeakFlag();
    if (!m_link.Connected()) {
        state.notice = m_link.Path() + " went away; waiting for it to come back";
        // The reason "no such device" would only repeat that the port went away, so just other
        // reasons are added.
        const std::string& why = m_link.RetryFailure();
        if (!why.empty() && why != "no such device") state.notice += " (" + why + ")";
    } else if (!m_framesSinceConnect) {
        state.notice = "waiting for frames";
    }
    if (!m_saveFailure.empty())
        state.notice = state.notice.empty() ? m_saveFailure : state.notice + "; " + m_saveFailure;
    state.help = "q quit  space " + std::string(m_held ? "resume" : "pause") + "  " +
                 std::string(ViewControls::Help());
    state.mode = m_controls.Mode();
    state.marks = m_controls.MarksAt(m_held ? m_heldAt : Seconds(now));
    return state;
}

void LiveView::OnIdle(Clock::time_point now)
{
    if (m_quit) return;
    if (m_signals.take_resize()) m_changed = true;
    const ScreenState state = CurrentState(now);
    // The rate falls once frames stop arriving, so a change in its text calls for a redraw even
    // when m_changed is false.
    const std::string rate = FormatRate(m_meter.PerSecond(now));
    // Marks depend on the time, so with peaks set a redraw is due once kPeakRedraw has passed,
    // even without a new frame. A held picture needs none.
    const bool peaksMove = !m_held && state.marks.peaks && now - m_drawnAt >= kPeakRedraw;
    if (!m_changed && rate == m_drawnRate && !peaksMove) return;
    m_drawnRate = rate;
    m_drawnAt = now;
    m_changed = false;
    Draw(state);
}

void LiveView::Draw(const ScreenState& state)
{
    const TerminalSize size = m_screen.Size();
    // The canvas starts as 0 by 0, so this also gives it its size at the first draw.
    if (m_canvas.Width() != size.columns || m_canvas.Height() != size.rows) {
        m_canvas = Canvas(size.columns, size.rows);
    }
    ScreenRenderer::Render(m_canvas, m_held ? *m_held : m_model, state);
    m_screen.Show(m_canvas);
}

} // namespace tonvista::term
