// Thin wrappers over a device context and a pen.
#pragma once

#include <windows.h>

class CDC {
public:
    explicit CDC(HDC hdc = nullptr) : m_hDC(hdc) {}
    CDC(const CDC&) = delete;
    CDC& operator=(const CDC&) = delete;
    virtual ~CDC() = default;

    // Sets the background colour to colour (it stays set) and fills rect without its right and
    // bottom edges.
    void FillSolidRect(const RECT* rect, COLORREF colour)
    {
        ::SetBkColor(m_hDC, colour);
        ::ExtTextOutA(m_hDC, 0, 0, ETO_OPAQUE, rect, nullptr, 0, nullptr);
    }
    POINT MoveTo(int x, int y)
    {
        POINT previous{};
        ::MoveToEx(m_hDC, x, y, &previous);
        return previous;
    }
    BOOL LineTo(int x, int y) { return ::LineTo(m_hDC, x, y); }
    HGDIOBJ SelectObject(HGDIOBJ object) { return ::SelectObject(m_hDC, object); }

    HDC m_hDC;
};

class CPen {
public:
    // Throws CResourceException* when the pen cannot be created.
    CPen(int style, int width, COLORREF colour);
    ~CPen();
    CPen(const CPen&) = delete;
    CPen& operator=(const CPen&) = delete;
    operator HGDIOBJ() const { return m_hObject; }

private:
    HPEN m_hObject;
};
