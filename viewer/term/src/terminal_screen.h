// The controlling terminal while the live view runs: keys unbuffered and unechoed, the
// alternate screen, the cursor hidden. Everything is put back when the object goes, also
// when an error unwinds past it.
#pragma once

#include "canvas.h"
#include "terminal_colours.h"

#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tonvista::term {

struct TerminalSize {
    int columns;
    int rows;
};

class TerminalScreen {
public:
    // Throws std::runtime_error when output is not a terminal.
    TerminalScreen(int inputFd, int outputFd, ColourMode colours);
    ~TerminalScreen();
    TerminalScreen(const TerminalScreen&) = delete;
    TerminalScreen& operator=(const TerminalScreen&) = delete;

    TerminalSize Size() const;
    // The whole picture in one write, so the terminal never shows half a frame.
    void Show(const Canvas& canvas);
    // Reads the keys waiting on the input into buffer and sets count; false when the input
    // has closed (the terminal went away).
    bool ReadKeys(std::span<std::uint8_t> buffer, std::size_t& count);
    // -1 when input is not a terminal (keys cannot be read then).
    int InputFd() const { return m_keysFromTerminal ? m_in : -1; }

private:
    void WriteAll(std::string_view bytes);

    int m_in;
    int m_out;
    ColourMode m_colours;
    bool m_keysFromTerminal = false;
    termios m_savedMode{};
    std::string m_buffer;
};

// Escape sequences that paint the canvas from the top-left corner, styles included.
void EncodeCanvas(const Canvas& canvas, ColourMode colours, std::string& out);

} // namespace tonvista::term
