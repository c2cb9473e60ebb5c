// Windows, controls and the exchange of values between controls and members.
#pragma once

#include <windows.h>

#include "gdi.h"
#include "message_map.h"

class CDataExchange;

class CWnd {
public:
    CWnd() = default;
    virtual ~CWnd() = default;
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;

    void SetWindowText(const char* text) { ::SetWindowTextA(m_hWnd, text); }
    void MoveWindow(int x, int y, int width, int height, BOOL repaint = TRUE)
    {
        ::MoveWindow(m_hWnd, x, y, width, height, repaint);
    }
    BOOL IsIconic() const { return ::IsIconic(m_hWnd); }
    void GetClientRect(RECT* rect) const { ::GetClientRect(m_hWnd, rect); }
    HMENU GetSystemMenu(BOOL revert) const { return ::GetSystemMenu(m_hWnd, revert); }
    HICON SetIcon(HICON icon, BOOL big)
    {
        return reinterpret_cast<HICON>(::SendMessageA(
            m_hWnd, WM_SETICON, big ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(icon)));
    }
    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const
    {
        return ::SendMessageA(m_hWnd, message, wParam, lParam);
    }

    // The window's client device context; give it back with ReleaseDC.
    CDC* GetDC();
    int ReleaseDC(CDC* dc);

    // A message box owned by this window; the caption defaults to the application's name.
    int MessageBox(const char* text, const char* caption = nullptr, UINT type = MB_OK) const;

    // Moves member values into the controls (save FALSE) or the controls' values into the
    // members (save TRUE); FALSE when a value was refused.
    BOOL UpdateData(BOOL saveAndValidate = TRUE);
    virtual void DoDataExchange(CDataExchange* dx);

    // Lets the system's default processing run for the message being handled.
    void Default() { m_bDefaultProcessing = true; }

    HWND m_hWnd = nullptr;

protected:
    friend class CDialog;
    virtual const MessageMap* GetMessageMap() const { return nullptr; }
    bool m_bDefaultProcessing = false;
};

class CStatic : public CWnd {};
class CButton : public CWnd {};

// State of one UpdateData run.
class CDataExchange {
public:
    CDataExchange(CWnd* dialog, BOOL saveAndValidate)
        : m_pDlgWnd(dialog), m_bSaveAndValidate(saveAndValidate)
    {
    }

    HWND PrepareCtrl(int id);
    HWND PrepareEditCtrl(int id);
    // Puts the focus into the last prepared control (selecting all of an edit's text) and
    // abandons the exchange.
    [[noreturn]] void Fail();

    CWnd* m_pDlgWnd;
    BOOL m_bSaveAndValidate;

private:
    HWND m_hWndLastControl = nullptr;
    bool m_bEditLastControl = false;
};

// Binds a control of the dialog to a control object, once.
void DDX_Control(CDataExchange* dx, int id, CWnd& control);
// Exchanges an int with an edit control: written with "%d"; read with "%d" from the start of
// the field, "Enter an integer." when no number is there.
void DDX_Text(CDataExchange* dx, int id, int& value);
