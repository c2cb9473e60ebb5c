/*
 * Turns decoded keys into view settings and hands these to the drawing code as marks. Handle
 * changes the settings and returns false for keys it doesn't know, the quit keys among them, so a
 * caller has to ask IsQuit separately.
 */
#include "view_controls.h"

#include <algorithm>

namespace tonvista::term {

bool ViewControls::Handle(const Key& key)
{
    constexpr int kLastBin = tonvista::kFrameValues - 1;
    switch (key.kind) {
    case KeyKind::Left:
    case KeyKind::Right: {
        // The first press shows the cursor on bin 0; later ones move it by a bin.
        const int step = key.kind == KeyKind::Left ? -1 : 1;
        // At either end the cursor stays on its bin, and the key still counts as handled.
        m_cursor = m_cursor ? std::clamp(*m_cursor + step, 0, kLastBin) : 0;
        return true;
    }
    case KeyKind::Char: break;
    default: return false;
    }
    switch (key.ch) {
    case 'v':
    case 'V': m_mode = NextMode(m_mode); return true;
    case 'p':
    case 'P': m_peaks = !m_peaks; return true;
    case '+':
    // From the default 32 this gives 64. Stepping down from 8 reaches 0, which holds the peaks.
    case '=': m_decay = StepDecay(m_decay, +1); return true;
    case '-':
    case '_': m_decay = StepDecay(m_decay, -1); return true;
    case 'c':
    case 'C': m_cursor.reset(); return true;
    default: return false;
    }
}

Marks ViewControls::MarksAt(double now) const
{
    return Marks{now, m_peaks, m_decay, m_cursor};
}

std::string ViewControls::PeakFlag() const
{
    if (!m_peaks) return "peaks off";
    if (m_decay == 0) return "peaks held";
    return "peaks -" + std::to_string(m_decay) + "/s";
}

bool ViewControls::IsQuit(const Key& key)
{
    constexpr char kCtrlC = 0x03;
    // TerminalScreen turns off ISIG, so Ctrl-C comes in as byte 3 and not as a signal.
    return key.kind == KeyKind::Char && (key.ch == 'q' || key.ch == 'Q' || key.ch == kCtrlC);
}

std::string_view ViewControls::Help()
{
    return "v view  ←→ cursor  c hide  p +- peaks";
}

} // namespace tonvista::term
