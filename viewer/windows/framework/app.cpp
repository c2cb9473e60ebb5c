/*
 * Provides the program's entry point and access to its application object. That object must exist
 * before WinMain runs, normally as a global, because its constructor registers it in g_app. Main
 * fills in the instance and a missing name, calls InitInstance, and then either runs the message
 * loop or goes straight to ExitInstance. The Afx functions look up g_app on each call and also
 * work without an object.
 */
#include "app.h"

#include <vector>

#include "window.h"

namespace {

// The one application object of the program, registered by its constructor.
CWinApp* g_app = nullptr;

std::string ModuleBaseName(HINSTANCE instance)
{
    std::vector<char> path(MAX_PATH);
    for (;;) {
        const DWORD n =
            ::GetModuleFileNameA(instance, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        // A result equal to the buffer size means the path was cut off, so the buffer is doubled
        // and the call repeated.
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    std::string name(path.begin(), path.end());
    const auto slash = name.find_last_of("\\/:");
    if (slash != std::string::npos) name.erase(0, slash + 1);
    // Only the last extension goes: "view.1.exe" gives "view.1". The directory is removed first,
    // so a dot in it doesn't count.
    const auto dot = name.find_last_of('.');
    if (dot != std::string::npos) name.erase(dot);
    return name;
}

} // namespace

CWinApp::CWinApp(const char* appName)
{
    if (appName != nullptr) m_strAppName = appName;
    g_app = this;
}

CWinApp::~CWinApp()
{
    // A later object may have taken over the registration, which must then stay.
    if (g_app == this) g_app = nullptr;
}

void CWinApp::SetRegistryKey(const char* key)
{
    m_strRegistryKey = key != nullptr ? key : "";
    // Copies the name as it is now. An object built without a name gets one in Main, so call this
    // from InitInstance or later.
    m_strProfileName = m_strAppName;
}

int CWinApp::Run()
{
    MSG msg;
    // GetMessage returns 0 for WM_QUIT and -1 for an error; both end the loop.
    while (::GetMessageA(&msg, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&msg);
        ::DispatchMessageA(&msg);
    }
    return ExitInstance();
}

int CWinApp::Main(HINSTANCE instance)
{
    CWinApp* app = g_app;
    if (app == nullptr) return 1;
    app->m_hInstance = instance;
    if (app->m_strAppName.empty()) app->m_strAppName = ModuleBaseName(instance);
    if (!app->InitInstance()) return app->ExitInstance();
    return app->Run();
}

CWinApp* AfxGetApp()
{
    return g_app;
}

const char* AfxGetAppName()
{
    return g_app != nullptr ? g_app->m_strAppName.c_str() : "";
}

HINSTANCE AfxGetResourceHandle()
{
    // Until Main has stored the instance, the handle of the executable itself is used.
    return g_app != nullptr && g_app->m_hInstance != nullptr ? g_app->m_hInstance
                                                             : ::GetModuleHandleA(nullptr);
}

std::string AfxLoadString(UINT id)
{
    char buffer[256];
    // Text beyond 255 bytes is cut off, and a missing string gives an empty one.
    const int n = ::LoadStringA(AfxGetResourceHandle(), id, buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

int AfxMessageBox(const char* text, UINT type)
{
    HWND owner = ::GetActiveWindow();
    if (owner == nullptr && g_app != nullptr && g_app->m_pMainWnd != nullptr) {
        owner = g_app->m_pMainWnd->m_hWnd;
    }
    return ::MessageBoxA(owner, text, AfxGetAppName(), type);
}

int AfxMessageBox(UINT stringId, UINT type)
{
    // The temporary string lives until the whole expression ends, so its text stays valid while
    // the box is open.
    return AfxMessageBox(AfxLoadString(stringId).c_str(), type);
}

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int)
{
    return CWinApp::Main(instance);
}
