/*
 * Runs a modal dialog from a resource template and passes its window messages to the C++ object.
 * DoModal hands the object's address to the system; DialogProc stores it with the window on
 * WM_INITDIALOG and fetches it again for later messages. Dispatch then finds the handler in the
 * message map and turns its result into what a dialog procedure must return. EndDialog, called
 * from OnOK or OnCancel, makes DoModal return.
 */
#include "dialog.h"

#include <iterator>

#include "app.h"
#include "exception.h"
#include "framework_ids.h"

const MessageMapEntry CDialog::messageEntries[] = {
    OnClicked<IDOK, &CDialog::OnOKCommand>(),
    OnClicked<IDCANCEL, &CDialog::OnCancelCommand>(),
};
const MessageMap CDialog::messageMap{nullptr, messageEntries, std::size(messageEntries)};

INT_PTR CDialog::DoModal()
{
    HWND owner = m_pParentWnd != nullptr ? m_pParentWnd->m_hWnd : nullptr;
    if (owner == nullptr) {
        // Without a parent the main window owns the dialog, unless this is the main window.
        CWinApp* app = AfxGetApp();
        if (app != nullptr && app->m_pMainWnd != nullptr && app->m_pMainWnd != this) {
            owner = app->m_pMainWnd->m_hWnd;
        }
    }
    // m_nIDHelp serves as the template's id. The call returns only once the dialog has closed, so
    // the object outlives the use of its address.
    return ::DialogBoxParamA(AfxGetResourceHandle(), MAKEINTRESOURCEA(m_nIDHelp), owner,
                             &CDialog::DialogProc, reinterpret_cast<LPARAM>(this));
}

BOOL CDialog::OnInitDialog()
{
    UpdateData(FALSE);
    return TRUE;
}

void CDialog::OnOK()
{
    // When UpdateData fails, the dialog stays open and the user can correct the input.
    if (!UpdateData(TRUE)) return;
    EndDialog(IDOK);
}

void CDialog::OnCancel()
{
    EndDialog(IDCANCEL);
}

void CDialog::OnPaint()
{
    // The pair marks the window as painted; without it Windows would keep sending WM_PAINT.
    PAINTSTRUCT ps;
    ::BeginPaint(m_hWnd, &ps);
    ::EndPaint(m_hWnd, &ps);
}

INT_PTR CALLBACK CDialog::DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    CDialog* self = nullptr;
    if (message == WM_INITDIALOG) {
        self = reinterpret_cast<CDialog*>(lParam);
        // Set before Dispatch, since OnInitDialog already works with the window.
        self->m_hWnd = hwnd;
        ::SetWindowLongPtrA(hwnd, DWLP_USER, lParam);
    } else {
        self = reinterpret_cast<CDialog*>(::GetWindowLongPtrA(hwnd, DWLP_USER));
    }
    // Some messages, such as WM_SETFONT, come before WM_INITDIALOG, when no object is stored yet;
    // FALSE leaves them to the system.
    if (self == nullptr) return FALSE;
    // Exceptions must not cross the system's frames: report them here, the message counts as
    // handled.
    try {
        const INT_PTR result = self->Dispatch(message, wParam, lParam);
        // WM_NCDESTROY is the window's last message. The link is cut only after Dispatch, so its
        // handler can still use m_hWnd.
        if (message == WM_NCDESTROY) {
            ::SetWindowLongPtrA(hwnd, DWLP_USER, 0);
            self->m_hWnd = nullptr;
        }
        return result;
    } catch (CException* e) {
        e->ReportError(MB_ICONSTOP, IDP_INTERNAL_FAILURE);
        e->Delete();
    } catch (...) {
        AfxMessageBox(IDP_INTERNAL_FAILURE, MB_ICONSTOP);
    }
    return TRUE;
}

INT_PTR CDialog::Dispatch(UINT message, WPARAM wParam, LPARAM lParam)
{
    // Returned as it is, because here TRUE asks the system to set the initial focus.
    if (message == WM_INITDIALOG) return OnInitDialog();
    const MessageMap* map = GetMessageMap();
    const MessageMapEntry* entry =
        map != nullptr ? map->Find(message, LOWORD(wParam), HIWORD(wParam)) : nullptr;
    if (entry == nullptr) return FALSE;
    // Cleared before each handler; if it is set afterwards, FALSE lets the system process the
    // message as well.
    m_bDefaultProcessing = false;
    const LRESULT result = entry->thunk(*this, wParam, lParam);
    if (m_bDefaultProcessing) return FALSE;
    switch (message) {
    // These return their result directly from a dialog procedure.
    case WM_QUERYDRAGICON:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORBTN: return static_cast<INT_PTR>(result);
    // For other messages the return value only says whether they were handled; the sender gets the
    // result through DWLP_MSGRESULT.
    default: ::SetWindowLongPtrA(m_hWnd, DWLP_MSGRESULT, result); return TRUE;
    }
}
