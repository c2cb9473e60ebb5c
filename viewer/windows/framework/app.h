// The application object and the helpers that find it.
#pragma once

#include <windows.h>

#include <string>

class CWnd;

class CWinApp {
public:
    // With no name, the executable's file name without its extension is used.
    explicit CWinApp(const char* appName = nullptr);
    virtual ~CWinApp();
    CWinApp(const CWinApp&) = delete;
    CWinApp& operator=(const CWinApp&) = delete;

    // Returns FALSE to end the program instead of running a message loop.
    virtual BOOL InitInstance() { return TRUE; }
    virtual int Run();
    virtual int ExitInstance() { return 0; }

    // Names the registry key under which the application's profile would live; nothing is
    // written until a setting is stored.
    void SetRegistryKey(const char* key);

    HINSTANCE m_hInstance = nullptr;
    CWnd* m_pMainWnd = nullptr;
    std::string m_strAppName;
    std::string m_strRegistryKey;
    std::string m_strProfileName;

    // Program entry, called from WinMain.
    static int Main(HINSTANCE instance);
};

CWinApp* AfxGetApp();
const char* AfxGetAppName();
HINSTANCE AfxGetResourceHandle();
std::string AfxLoadString(UINT id);
// A message box owned by the active window, with the application's name as caption.
int AfxMessageBox(const char* text, UINT type = MB_OK);
int AfxMessageBox(UINT stringId, UINT type = MB_OK);
