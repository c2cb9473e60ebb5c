/*
 * Owns one GDI pen from construction, which throws on failure, to destruction.
 */
#include "gdi.h"

#include "exception.h"

CPen::CPen(int style, int width, COLORREF colour) : m_hObject(::CreatePen(style, width, colour))
{
    if (m_hObject == nullptr) throw new CResourceException();
}

CPen::~CPen()
{
    ::DeleteObject(m_hObject);
}
