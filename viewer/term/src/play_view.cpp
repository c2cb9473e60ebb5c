/*
 * Plays the frames of a Recording against a clock tied to wall time, feeding them to the spectrum
 * model and drawing the result on the terminal. RunPlayLoop repeats one cycle: Tick feeds the
 * frames that are due, Draw shows them, select sleeps for at most Wait, and OnInput handles keys.
 * m_next and m_position say how far play has come, and Tick and the seeks move them. Starting,
 * stopping and seeking set the two anchors anew, from which Tick works out the position.
 */
#include "play_view.h"

#include <sys/select.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <system_error>

namespace tonvista::term {

namespace {

// Limits the sleep when no frame is due sooner, so the loop still comes round four times a second
// while paused.
constexpr auto kLongestWait = std::chrono::milliseconds(250);

std::string FormatSeconds(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", seconds);
    return text;
}

std::string FormatSpeed(double speed)
{
    char text[32];
    // %g drops needless zeros: 2.0 reads "2x" and 0.5 reads "0.5x".
    std::snprintf(text, sizeof text, "%gx", speed);
    return text;
}

} // namespace

// The screen and the recording are kept by reference and must outlive the view. The seek comes
// before SetPlaying, which copies m_position into the anchor and compares m_next with the frame
// count. A recording of one frame starts stopped at its end.
PlayView::PlayView(TerminalScreen& screen, std::string path, const Recording& recording,
                   double speed, ViewMode mode, std::string problem)
    : m_screen(screen), m_path(std::move(path)), m_recording(recording), m_speed(speed),
      m_problem(std::move(problem)), m_controls(mode)
{
    const auto now = Clock::now();
    SeekToFrame(0, now);
    SetPlaying(m_recording.frames.size() > 1, now);
}

// Hands the model the frame's own time, not wall time, and leaves m_next just past the frame.
// Callers feed frames in rising order.
void PlayView::Feed(std::size_t index)
{
    const PlayFrame& f = m_recording.frames[index];
    tonvista::FrameValues values{};
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = tonvista::MapValueByte(f.bytes[i]);
    m_model.Feed(values, f.time, m_controls.Decay());
    m_next = index + 1;
    m_changed = true;
}

// Rebuilds the model from empty, since fed frames cannot be taken back. The clamp relies on the
// recording not being empty, as size() - 1 would wrap round.
void PlayView::SeekToFrame(std::size_t index, Clock::time_point now)
{
    index = std::min(index, m_recording.frames.size() - 1);
    m_model.Clear();
    // Feeds no more frames than the history holds. If kHistoryRows were 100, index 250 would start
    // at 151 and feed exactly 100 frames. Comparing before subtracting keeps the unsigned result
    // from wrapping near the start.
    const std::size_t first =
        index + 1 > SpectrumModel::kHistoryRows ? index + 1 - SpectrumModel::kHistoryRows : 0;
    for (std::size_t i = first; i <= index; ++i)
        Feed(i);
    // The clock takes the time of the frame found, which may be earlier than the time asked for in
    // SeekToTime.
    m_position = m_recording.frames[index].time;
    m_anchorWall = now;
    m_anchorPosition = m_position;
}

// The search needs frames in order of time. With frames at 0, 1 and 2 s, seeking 1.5 s finds the
// one at 2 s and steps back to index 1.
void PlayView::SeekToTime(double seconds, Clock::time_point now)
{
    const auto& frames = m_recording.frames;
    // The last frame at or before that time (the first when it lies before them all).
    const auto after = std::upper_bound(frames.begin(), frames.end(), seconds,
                                        [](double t, const PlayFrame& f) { return t < f.time; });
    const std::size_t index =
        after == frames.begin() ? 0 : static_cast<std::size_t>(after - frames.begin()) - 1;
    SeekToFrame(index, now);
    // Play must stop on the last frame, because Wait reads frames[m_next] while playing.
    if (m_next == frames.size()) m_playing = false;
}

// Keeps the rule that m_playing implies a next frame exists. Setting the anchors here also keeps
// the time spent paused out of the position.
void PlayView::SetPlaying(bool playing, Clock::time_point now)
{
    m_playing = playing && m_next < m_recording.frames.size();
    m_anchorWall = now;
    m_anchorPosition = m_position;
    m_changed = true;
}

void PlayView::Tick(Clock::time_point now)
{
    if (!m_playing) return;
    // Worked out from the anchor each time, so rounding does not add up over many ticks. From an
    // anchor at 5 s, 1.5 s of wall time at speed 2 gives 8 s.
    m_position =
        m_anchorPosition + std::chrono::duration<double>(now - m_anchorWall).count() * m_speed;
    const auto& frames = m_recording.frames;
    // One tick may feed several frames at high speed; they all reach the model, though only the
    // final state is drawn.
    while (m_next < frames.size() && frames[m_next].time <= m_position)
        Feed(m_next);
    if (m_next == frames.size()) {
        // The tick may have run past the end, so the clock is put back to the last frame and the
        // heading cannot exceed the total.
        m_position = frames.back().time;
        SetPlaying(false, now);
    }
}

PlayView::Clock::duration PlayView::Wait() const
{
    Clock::duration wait = kLongestWait;
    if (m_playing) {
        if (m_controls.MarksAt(0).peaks) wait = kPeakRedraw;
        // Converts recording time to wall time: a frame 0.5 s ahead at speed 4 is due in 0.125 s.
        // The result is held at zero or above because select refuses a negative timeout.
        const double due = (m_recording.frames[m_next].time - m_position) / m_speed;
        wait = std::min(wait, std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(std::max(0.0, due))));
    }
    return wait;
}

void PlayView::OnInput(Clock::time_point now)
{
    std::array<std::uint8_t, 64> bytes{};
    std::size_t count = 0;
    if (!m_screen.ReadKeys(bytes, count)) {
        m_quit = true;
        return;
    }
    for (const Key& key : m_keys.Feed(std::span<const std::uint8_t>(bytes.data(), count)))
        HandleKey(key, now);
}

// The view controls get each key first, then the quit test, then the playing keys. Marking the
// change up front redraws after any key.
void PlayView::HandleKey(const Key& key, Clock::time_point now)
{
    m_changed = true;
    if (m_controls.Handle(key)) return;
    if (ViewControls::IsQuit(key)) {
        m_quit = true;
        return;
    }
    const std::size_t count = m_recording.frames.size();
    // Index of the frame on show. It cannot wrap: the constructor has already fed a frame, and
    // each Feed leaves m_next at 1 or more.
    const std::size_t current = m_next - 1;
    switch (key.kind) {
    case KeyKind::Home:
        SeekToFrame(0, now);
        SetPlaying(m_playing, now);
        return;
    case KeyKind::End:
        SeekToFrame(count - 1, now);
        SetPlaying(false, now);
        return;
    case KeyKind::PageUp: SeekToTime(m_position - kSeekSeconds, now); return;
    case KeyKind::PageDown: SeekToTime(m_position + kSeekSeconds, now); return;
    case KeyKind::Char: break;
    default: return;
    }
    switch (key.ch) {
    case ' ':
        // At the end, play starts again from the beginning.
        if (!m_playing && m_next == count) SeekToFrame(0, now);
        // After a rewind m_next is 1, so play can start if there is a second frame.
        SetPlaying(!m_playing, now);
        return;
    case '.':
        SetPlaying(false, now);
        // On the last frame this key only pauses.
        if (m_next < count) SeekToFrame(current + 1, now);
        return;
    case ',':
        SetPlaying(false, now);
        if (current > 0) SeekToFrame(current - 1, now);
        return;
    case '[':
        SeekToTime(m_position - kSeekSeconds, now);
        SetPlaying(m_playing, now);
        return;
    case ']':
        SeekToTime(m_position + kSeekSeconds, now);
        SetPlaying(m_playing, now);
        return;
    default: return;
    }
}

ScreenState PlayView::CurrentState() const
{
    const auto& frames = m_recording.frames;
    ScreenState state;
    // m_next serves as a frame number counted from 1. Times are relative to the first frame: with
    // frames from 100 s to 160 s, position 130 s reads "30.0 s of 60.0 s".
    state.heading = " play " + m_path + "   frame " + std::to_string(m_next) + " of " +
                    std::to_string(frames.size()) + "   " +
                    FormatSeconds(m_position - frames.front().time) + " of " +
                    FormatSeconds(frames.back().time - frames.front().time) + "   " +
                    FormatSpeed(m_speed);
    const bool atEnd = !m_playing && m_next == frames.size();
    state.flags = std::string(atEnd        ? "END  "
                              : !m_playing ? "PAUSED  "
                                           : "") +
                  m_controls.PeakFlag();
    state.notice = m_problem;
    state.help = "q quit  space " + std::string(m_playing ? "pause" : "play") +
                 "  ,. step  [] 10s  " + std::string(ViewControls::Help());
    state.mode = m_controls.Mode();
    // Uses the recording's clock, the same one the model was fed with, so peaks stand still while
    // paused.
    state.marks = m_controls.MarksAt(m_position);
    return state;
}

void PlayView::Draw(Clock::time_point now)
{
    const bool peaksMove = m_playing && now - m_drawnAt >= kPeakRedraw;
    if (!m_changed && !peaksMove) return;
    m_changed = false;
    m_drawnAt = now;
    const TerminalSize size = m_screen.Size();
    // The size is asked for at each draw, so Redraw need only mark a change after a resize. The
    // canvas starts at 0 x 0 and gets its real size on the first draw.
    if (m_canvas.Width() != size.columns || m_canvas.Height() != size.rows)
        m_canvas = Canvas(size.columns, size.rows);
    ScreenRenderer::Render(m_canvas, m_model, CurrentState());
    m_screen.Show(m_canvas);
}

void RunPlayLoop(PlayView& view, posix::SignalWatch& signals)
{
    while (!signals.stop_requested() && !view.Done()) {
        view.Tick(PlayView::Clock::now());
        if (signals.take_resize()) view.Redraw();
        view.Draw(PlayView::Clock::now());

        fd_set readable;
        FD_ZERO(&readable);
        int highest = signals.fd();
        // Waiting on the signal descriptor too lets a quit or resize end the sleep early.
        FD_SET(signals.fd(), &readable);
        if (view.InputFd() >= 0) {
            FD_SET(view.InputFd(), &readable);
            highest = std::max(highest, view.InputFd());
        }
        const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(view.Wait());
        timeval tv{static_cast<time_t>(wait.count() / 1'000'000),
                   static_cast<suseconds_t>(wait.count() % 1'000'000)};
        const int ready = ::select(highest + 1, &readable, nullptr, nullptr, &tv);
        // An interrupted wait is no error; the loop goes round and tests the signals again. The
        // set is read only when ready is above 0, as select leaves it unspecified on failure.
        if (ready < 0 && errno != EINTR)
            throw std::system_error(errno, std::generic_category(), "select");
        if (ready > 0 && view.InputFd() >= 0 && FD_ISSET(view.InputFd(), &readable))
            view.OnInput(PlayView::Clock::now());
    }
}

} // namespace tonvista::term
