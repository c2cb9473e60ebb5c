#include "TonvistaApp.h"

#include <commctrl.h>

#include "TonvistaDlg.h"

// The program's one application object; its name comes from the executable's file name.
CTonvistaApp theApp;

BOOL CTonvistaApp::InitInstance()
{
    INITCOMMONCONTROLSEX controls{};
    controls.dwSize = sizeof controls;
    controls.dwICC = ICC_WIN95_CLASSES;
    ::InitCommonControlsEx(&controls);

    CWinApp::InitInstance();
    SetRegistryKey("Local AppWizard-Generated Applications");

    {
        CTonvistaDlg dialog;
        m_pMainWnd = &dialog;
        dialog.DoModal();
        m_pMainWnd = nullptr;
    }
    return FALSE;
}
