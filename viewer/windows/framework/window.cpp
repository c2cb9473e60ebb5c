/*
 * Moves values between a dialog's controls and its members and wraps a few window calls.
 * UpdateData hands a CDataExchange to DoDataExchange, whose DDX functions look up a control and
 * read or write it. A refused value leaves through Fail's exception, which UpdateData turns into
 * FALSE.
 */
#include "window.h"

#include <string>

#include "app.h"
#include "exception.h"
#include "framework_ids.h"
#include "int_field.h"

namespace {

std::string WindowText(HWND hwnd)
{
    const int length = ::GetWindowTextLengthA(hwnd);
    // The extra character holds the terminator GetWindowTextA writes; the resize below drops it.
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    const int n = ::GetWindowTextA(hwnd, text.data(), length + 1);
    text.resize(static_cast<std::size_t>(n > 0 ? n : 0));
    return text;
}

} // namespace

CDC* CWnd::GetDC()
{
    HDC hdc = ::GetDC(m_hWnd);
    return hdc != nullptr ? new CDC(hdc) : nullptr;
}

int CWnd::ReleaseDC(CDC* dc)
{
    if (dc == nullptr) return 0;
    const int result = ::ReleaseDC(m_hWnd, dc->m_hDC);
    delete dc;
    return result;
}

int CWnd::MessageBox(const char* text, const char* caption, UINT type) const
{
    return ::MessageBoxA(m_hWnd, text, caption != nullptr ? caption : AfxGetAppName(), type);
}

void CWnd::DoDataExchange(CDataExchange*) {}

BOOL CWnd::UpdateData(BOOL saveAndValidate)
{
    CDataExchange dx(this, saveAndValidate);
    try {
        DoDataExchange(&dx);
    } catch (CUserException* e) {
        e->Delete();
        // Members exchanged before the refused one keep their new values.
        return FALSE;
    }
    return TRUE;
}

HWND CDataExchange::PrepareCtrl(int id)
{
    m_hWndLastControl = ::GetDlgItem(m_pDlgWnd->m_hWnd, id);
    m_bEditLastControl = false;
    return m_hWndLastControl;
}

HWND CDataExchange::PrepareEditCtrl(int id)
{
    PrepareCtrl(id);
    m_bEditLastControl = true;
    return m_hWndLastControl;
}

void CDataExchange::Fail()
{
    if (m_bSaveAndValidate && m_hWndLastControl != nullptr) {
        ::SetFocus(m_hWndLastControl);
        if (m_bEditLastControl) ::SendMessageA(m_hWndLastControl, EM_SETSEL, 0, -1);
    }
    throw new CUserException();
}

void DDX_Control(CDataExchange* dx, int id, CWnd& control)
{
    if (control.m_hWnd == nullptr) control.m_hWnd = dx->PrepareCtrl(id);
}

void DDX_Text(CDataExchange* dx, int id, int& value)
{
    HWND edit = dx->PrepareEditCtrl(id);
    if (dx->m_bSaveAndValidate) {
        const auto parsed = tonvista::ParseIntField(WindowText(edit));
        if (!parsed) {
            // The box is shown before Fail so that the focus moves to the field after it closes.
            // Fail does not return, so value keeps its old number.
            AfxMessageBox(IDP_PARSE_INT, MB_ICONEXCLAMATION | MB_OK);
            dx->Fail();
        }
        value = *parsed;
    } else {
        // The longest result, -2147483648, takes 11 characters and the terminator.
        char text[16];
        wsprintfA(text, "%d", value);
        ::SetWindowTextA(edit, text);
    }
}
