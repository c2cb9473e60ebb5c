/*
 * Turns a canvas into escape sequences and holds the terminal in its full-screen state while the
 * TerminalScreen lives. The constructor saves the input mode before changing it and then enters
 * the alternate screen; the destructor leaves the screen first and then restores the mode. Show
 * encodes into a buffer kept between frames and sends it through WriteAll, which throws on
 * failure. Keys are read only if the input's mode could be changed, which m_keysFromTerminal
 * records.
 */
#include "terminal_screen.h"

#include "fd_io.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tonvista::term {

namespace {

constexpr std::string_view kEnter = "\x1b[?1049h\x1b[?25l\x1b[2J";
constexpr std::string_view kLeave = "\x1b[0m\x1b[?25h\x1b[?1049l";
// Terminals that know it hold the picture back until the whole frame is there.
constexpr std::string_view kBeginUpdate = "\x1b[?2026h";
constexpr std::string_view kEndUpdate = "\x1b[0m\x1b[?2026l";

// A ramp through the 256-colour palette from dark blue over cyan, green and yellow to red
// and white, for the waterfall's values 1 to 128.
constexpr std::array<int, 24> kHeatRamp{17, 18, 19, 20, 21,  27,  33,  39,  45,  51,  50,  49,
                                        48, 47, 46, 82, 118, 154, 190, 226, 220, 214, 208, 196};

// The cell is filled with the colour (and its shade drawn in it, for copies of the text).
std::string HeatColour(int level)
{
    if (level <= 0) return "38;5;16;40";
    // Spreads 1 to 128 over the 24 colours: 1 gives index 0, 64 gives 63 * 24 / 128 = 11, and 128
    // gives 23. Higher levels are held at the last colour.
    const auto index = static_cast<std::size_t>(std::min(level - 1, 127)) * kHeatRamp.size() / 128;
    const std::string colour = std::to_string(kHeatRamp[index]);
    return "38;5;" + colour + ";48;5;" + colour;
}

std::string StyleSequence(const Cell& cell, ColourMode mode)
{
    // Each sequence starts with a reset, so it describes the whole style and EncodeCanvas can
    // switch between any two styles without undoing the first.
    std::string codes = "0";
    if (mode == ColourMode::None) {
        if (cell.style == Style::Heading || cell.highlight) codes += ";7";
        return "\x1b[" + codes + "m";
    }
    switch (cell.style) {
    case Style::Plain:
    case Style::Label: break;
    case Style::Heading: codes += ";7"; break;
    case Style::Notice: codes += ";1;33"; break;
    case Style::Plot: codes += ";40"; break;
    case Style::Grid: codes += ";32;40"; break;
    case Style::Bar: codes += ";93;40"; break;
    case Style::Peak: codes += ";1;91;40"; break;
    case Style::Heat:
        codes += mode == ColourMode::Palette256 ? ";" + HeatColour(cell.level) : ";37;40";
        break;
    }
    // A heat cell with a value keeps its colour, since the background carries the data; under the
    // cursor only the empty ones are tinted.
    if (cell.highlight && (cell.style != Style::Heat || cell.level == 0)) {
        const auto background = codes.find(";40");
        // The black background is swapped for the highlight: a Grid cell's "0;32;40" becomes
        // "0;32;48;5;238" with 256 colours and "0;32;44" with eight.
        if (background != std::string::npos) codes.erase(background, 3);
        codes += mode == ColourMode::Palette256 ? ";48;5;238" : ";44";
    }
    return "\x1b[" + codes + "m";
}

} // namespace

void EncodeCanvas(const Canvas& canvas, ColourMode colours, std::string& out)
{
    out.clear();
    out += kBeginUpdate;
    for (int y = 0; y < canvas.Height(); ++y) {
        // Terminal rows count from 1. Placing the cursor for each row avoids newlines, which would
        // scroll the picture at the bottom.
        out += "\x1b[" + std::to_string(y + 1) + ";1H";
        std::string current;
        for (int x = 0; x < canvas.Width(); ++x) {
            const Cell& cell = canvas.At(x, y);
            std::string style = StyleSequence(cell, colours);
            // A sequence is written only where the style changes, which keeps frames short. The
            // comparison starts empty on each row, so a row's first cell sets its style.
            if (style != current) {
                out += style;
                current = std::move(style);
            }
            AppendUtf8(out, cell.ch);
        }
    }
    out += kEndUpdate;
}

TerminalScreen::TerminalScreen(int inputFd, int outputFd, ColourMode colours)
    : m_in(inputFd), m_out(outputFd), m_colours(colours)
{
    // Tested before anything is changed, because the destructor does not run when the constructor
    // throws.
    if (!::isatty(m_out)) {
        throw std::runtime_error(
            "standard output is not a terminal (use --dump for pipes and files)");
    }
    if (::isatty(m_in) && ::tcgetattr(m_in, &m_savedMode) == 0) {
        termios keys = m_savedMode;
        // Single keys as they are typed; Ctrl-C arrives as a key, so quitting always restores.
        keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
        // Without IXON, Ctrl-S and Ctrl-Q arrive as keys instead of stopping the output; without
        // ICRNL, Enter stays a carriage return.
        keys.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
        // A read returns as soon as one byte is there but waits for it on a blocking descriptor,
        // so poll InputFd before calling ReadKeys.
        keys.c_cc[VMIN] = 1;
        keys.c_cc[VTIME] = 0;
        if (::tcsetattr(m_in, TCSANOW, &keys) == 0) m_keysFromTerminal = true;
    }
    WriteAll(kEnter);
}

TerminalScreen::~TerminalScreen()
{
    try {
        WriteAll(kLeave);
    } catch (...) {
        // The terminal has gone; its mode is still put back below.
    }
    if (m_keysFromTerminal) ::tcsetattr(m_in, TCSANOW, &m_savedMode);
}

TerminalSize TerminalScreen::Size() const
{
    winsize ws{};
    // Some terminals report a size of zero; the usual 80 by 24 is used then, as when the call
    // fails.
    if (::ioctl(m_out, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
        return {ws.ws_col, ws.ws_row};
    }
    return {80, 24};
}

void TerminalScreen::Show(const Canvas& canvas)
{
    EncodeCanvas(canvas, m_colours, m_buffer);
    WriteAll(m_buffer);
}

bool TerminalScreen::ReadKeys(std::span<std::uint8_t> buffer, std::size_t& count)
{
    count = 0;
    // No key input is not the same as closed input, so this reports zero keys and lets the view go
    // on.
    if (!m_keysFromTerminal) return true;
    const ssize_t n = ::read(m_in, buffer.data(), buffer.size());
    if (n > 0) count = static_cast<std::size_t>(n);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    // End of input reads as 0 bytes and returns false, as do errors other than the two above. The
    // buffer must not be empty, or its 0 would look like a closed input.
    return n > 0;
}

void TerminalScreen::WriteAll(std::string_view bytes)
{
    if (const int error = WriteAllTo(m_out, bytes); error != 0) {
        throw std::runtime_error(std::string("cannot write to the terminal: ") +
                                 std::strerror(error));
    }
}

} // namespace tonvista::term
