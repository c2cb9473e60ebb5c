#include "canvas.h"

#include <algorithm>

namespace tvterm {

Canvas::Canvas(int width, int height)
    : m_width(std::max(width, 0)), m_height(std::max(height, 0)),
      m_cells(static_cast<std::size_t>(m_width) * static_cast<std::size_t>(m_height))
{
}

void Canvas::Put(int x, int y, char32_t ch, Style style)
{
    if (x < 0 || y < 0 || x >= m_width || y >= m_height) return;
    m_cells[static_cast<std::size_t>(y) * static_cast<std::size_t>(m_width) +
            static_cast<std::size_t>(x)] = Cell{ch, style};
}

void Canvas::Text(int x, int y, std::string_view text, Style style)
{
    for (const char c : text)
        Put(x++, y, static_cast<unsigned char>(c), style);
}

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

} // namespace tvterm
