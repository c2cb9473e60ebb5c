// Worker threads.
#pragma once

#include <windows.h>

using AFX_THREADPROC = UINT (*)(void* param);

class CWinThread {
public:
    CWinThread(AFX_THREADPROC proc, void* param) : m_pfnThreadProc(proc), m_pThreadParams(param) {}
    ~CWinThread();
    CWinThread(const CWinThread&) = delete;
    CWinThread& operator=(const CWinThread&) = delete;

    DWORD ResumeThread() { return ::ResumeThread(m_hThread); }

    HANDLE m_hThread = nullptr;
    unsigned m_nThreadID = 0;
    // When set, the object deletes itself as the thread ends; clear it (while the thread is
    // still suspended) to wait for the thread and delete the object yourself.
    BOOL m_bAutoDelete = TRUE;

private:
    friend unsigned __stdcall ThreadEntry(void* self);
    AFX_THREADPROC m_pfnThreadProc;
    void* m_pThreadParams;
};

// Starts proc(param) on a new thread; returns null when the thread cannot be created.
CWinThread* AfxBeginThread(AFX_THREADPROC proc, void* param, int priority = THREAD_PRIORITY_NORMAL,
                           UINT stackSize = 0, DWORD createFlags = 0,
                           LPSECURITY_ATTRIBUTES security = nullptr);

// Waits until handle is signalled while still answering messages other threads send to this
// thread's windows, so a worker that sends to them cannot deadlock against the wait.
void WaitAnsweringSentMessages(HANDLE handle);
