#include "terminal_screen.h"

#include "fd_io.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tvterm {

namespace {

constexpr std::string_view kEnter = "\x1b[?1049h\x1b[?25l\x1b[2J";
constexpr std::string_view kLeave = "\x1b[0m\x1b[?25h\x1b[?1049l";
// Terminals that know it hold the picture back until the whole frame is there.
constexpr std::string_view kBeginUpdate = "\x1b[?2026h";
constexpr std::string_view kEndUpdate = "\x1b[0m\x1b[?2026l";

std::string_view StyleSequence(Style style, bool colour)
{
    if (!colour) return style == Style::Heading ? "\x1b[0;7m" : "\x1b[0m";
    switch (style) {
    case Style::Plain:
    case Style::Label: return "\x1b[0m";
    case Style::Heading: return "\x1b[0;7m";
    case Style::Notice: return "\x1b[0;1;33m";
    case Style::Plot: return "\x1b[0;40m";
    case Style::Grid: return "\x1b[0;32;40m";
    case Style::Bar: return "\x1b[0;93;40m";
    }
    return "\x1b[0m";
}

} // namespace

void EncodeCanvas(const Canvas& canvas, bool colour, std::string& out)
{
    out.clear();
    out += kBeginUpdate;
    for (int y = 0; y < canvas.Height(); ++y) {
        out += "\x1b[" + std::to_string(y + 1) + ";1H";
        std::string_view current;
        for (int x = 0; x < canvas.Width(); ++x) {
            const Cell& cell = canvas.At(x, y);
            const std::string_view style = StyleSequence(cell.style, colour);
            if (style != current) {
                out += style;
                current = style;
            }
            AppendUtf8(out, cell.ch);
        }
    }
    out += kEndUpdate;
}

TerminalScreen::TerminalScreen(int inputFd, int outputFd, bool colour)
    : m_in(inputFd), m_out(outputFd), m_colour(colour)
{
    if (!::isatty(m_out)) {
        throw std::runtime_error(
            "standard output is not a terminal (use --dump for pipes and files)");
    }
    if (::isatty(m_in) && ::tcgetattr(m_in, &m_savedMode) == 0) {
        termios keys = m_savedMode;
        // Single keys as they are typed; Ctrl-C arrives as a key, so quitting always restores.
        keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
        keys.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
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
    if (::ioctl(m_out, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
        return {ws.ws_col, ws.ws_row};
    }
    return {80, 24};
}

void TerminalScreen::Show(const Canvas& canvas)
{
    EncodeCanvas(canvas, m_colour, m_buffer);
    WriteAll(m_buffer);
}

bool TerminalScreen::ReadKeys(std::span<std::uint8_t> buffer, std::size_t& count)
{
    count = 0;
    if (!m_keysFromTerminal) return true;
    const ssize_t n = ::read(m_in, buffer.data(), buffer.size());
    if (n > 0) count = static_cast<std::size_t>(n);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    return n > 0;
}

void TerminalScreen::WriteAll(std::string_view bytes)
{
    if (const int error = WriteAllTo(m_out, bytes); error != 0) {
        throw std::runtime_error(std::string("cannot write to the terminal: ") +
                                 std::strerror(error));
    }
}

} // namespace tvterm
