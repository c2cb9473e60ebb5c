/*
 * Holds a grid of styled cells, stored row by row in one vector. Text decodes UTF-8 into code
 * points and places them through Put, which drops what falls outside; RowText turns a row back
 * into UTF-8.
 */
#include "canvas.h"

#include <algorithm>

namespace tonvista::term {

Canvas::Canvas(int width, int height)
    : m_width(std::max(width, 0)), m_height(std::max(height, 0)),
      m_cells(static_cast<std::size_t>(m_width) * static_cast<std::size_t>(m_height))
{
}

void Canvas::Put(int x, int y, char32_t ch, Style style, std::uint8_t level)
{
    if (x < 0 || y < 0 || x >= m_width || y >= m_height) return;
    Cell& cell = m_cells[static_cast<std::size_t>(y) * static_cast<std::size_t>(m_width) +
                         static_cast<std::size_t>(x)];
    // Keeps the highlight flag, so marking a cell and drawing it may come in either order.
    cell = Cell{ch, style, level, cell.highlight};
}

void Canvas::Highlight(int x, int y)
{
    if (x < 0 || y < 0 || x >= m_width || y >= m_height) return;
    m_cells[static_cast<std::size_t>(y) * static_cast<std::size_t>(m_width) +
            static_cast<std::size_t>(x)]
        .highlight = true;
}

void Canvas::Text(int x, int y, std::string_view text, Style style)
{
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // The shifted mask strips the length bits from the lead byte, and each following byte adds
        // six bits. E2 96 B2 has length 3: 2, then 0x96, then 0x25B2. The inner bound stops at a
        // character cut off by the end of the text.
        char32_t ch = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length && i + k < text.size(); ++k)
            ch = (ch << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        Put(x++, y, ch, style);
        i += length;
    }
}

// The caller must keep x and y inside the canvas; unlike Put, this doesn't check them.
const Cell& Canvas::At(int x, int y) const
{
    return m_cells[static_cast<std::size_t>(y) * static_cast<std::size_t>(m_width) +
                   static_cast<std::size_t>(x)];
}

std::string Canvas::RowText(int y) const
{
    std::string row;
    for (int x = 0; x < m_width; ++x)
        AppendUtf8(row, At(x, y).ch);
    return row;
}

void AppendUtf8(std::string& out, char32_t ch)
{
    if (ch < 0x80) {
        out += static_cast<char>(ch);
    } else if (ch < 0x800) {
        out += static_cast<char>(0xC0 | (ch >> 6));
        out += static_cast<char>(0x80 | (ch & 0x3F));
    } else if (ch < 0x10000) {
        out += static_cast<char>(0xE0 | (ch >> 12));
        out += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (ch & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (ch >> 18));
        out += static_cast<char>(0x80 | ((ch >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (ch & 0x3F));
    }
}

} // namespace tonvista::term
