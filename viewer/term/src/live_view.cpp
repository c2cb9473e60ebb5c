#include "live_view.h"

#include <array>
#include <cstdlib>
#include <string_view>

namespace tvterm {

namespace {

constexpr std::uint8_t kCtrlC = 0x03;

} // namespace

bool ColourWanted()
{
    const char* noColour = std::getenv("NO_COLOR");
    const char* term = std::getenv("TERM");
    return (noColour == nullptr || *noColour == '\0') &&
           !(term != nullptr && std::string_view(term) == "dumb");
}

LiveView::LiveView(TerminalScreen& screen, SignalWatch& signals, const DeviceLink& link,
                   const FrameReader& reader)
    : m_screen(screen), m_signals(signals), m_link(link), m_reader(reader)
{
    m_meter.Restart(Clock::now());
}

void LiveView::OnFrame(const tonvista::FrameValues& values, Clock::time_point at)
{
    m_values = values;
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
    m_meter.Restart(now);
    m_framesSinceConnect = false;
    m_changed = true;
}

void LiveView::OnInput()
{
    std::array<std::uint8_t, 64> keys{};
    std::size_t count = 0;
    if (!m_screen.ReadKeys(keys, count)) {
        m_quit = true;
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (keys[i] == 'q' || keys[i] == 'Q' || keys[i] == kCtrlC) m_quit = true;
    }
}

ViewStatus LiveView::CurrentStatus(Clock::time_point now)
{
    ViewStatus status;
    status.port = m_link.Path();
    status.frames = m_reader.FrameCount();
    status.framesPerSecond = m_meter.PerSecond(now);
    if (!m_link.Connected()) {
        status.notice = m_link.Path() + " went away; waiting for it to come back";
        const std::string& why = m_link.RetryFailure();
        if (!why.empty() && why != "no such device") status.notice += " (" + why + ")";
    } else if (!m_framesSinceConnect) {
        status.notice = "waiting for frames";
    }
    return status;
}

void LiveView::OnIdle(Clock::time_point now)
{
    if (m_quit) return;
    if (m_signals.take_resize()) m_changed = true;
    ViewStatus status = CurrentStatus(now);
    const std::string rate = FormatRate(status.framesPerSecond);
    if (!m_changed && rate == m_drawnRate) return;
    m_drawnRate = rate;
    m_changed = false;
    Draw(status);
}

void LiveView::Draw(const ViewStatus& status)
{
    const TerminalSize size = m_screen.Size();
    if (m_canvas.Width() != size.columns || m_canvas.Height() != size.rows) {
        m_canvas = Canvas(size.columns, size.rows);
    }
    m_renderer.Render(m_canvas, m_values, status);
    m_screen.Show(m_canvas);
}

} // namespace tvterm
