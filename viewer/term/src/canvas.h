// A screenful of character cells, each with a style; drawn into, then turned into one write.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tonvista::term {

enum class Style : std::uint8_t { Plain, Heading, Notice, Plot, Grid, Bar, Label, Peak, Heat };

struct Cell {
    char32_t ch = U' ';
    Style style = Style::Plain;
    std::uint8_t level = 0; // a Heat cell's value, 0 to 128, which picks its colour
    bool highlight = false; // under the cursor
    bool operator==(const Cell&) const = default;
};

class Canvas {
public:
    Canvas(int width, int height);

    int Width() const { return m_width; }
    int Height() const { return m_height; }

    // Writes outside the canvas are dropped, so callers may draw without clipping.
    void Put(int x, int y, char32_t ch, Style style, std::uint8_t level = 0);
    // Marks a cell as under the cursor, whatever it holds.
    void Highlight(int x, int y);
    // Text in UTF-8, a character to a cell; stops at the right edge.
    void Text(int x, int y, std::string_view text, Style style);
    const Cell& At(int x, int y) const;

    // One row's characters as UTF-8, without styles (tests, --dump of a picture).
    std::string RowText(int y) const;

private:
    int m_width;
    int m_height;
    std::vector<Cell> m_cells;
};

void AppendUtf8(std::string& out, char32_t ch);

} // namespace tonvista::term
