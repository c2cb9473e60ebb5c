/*
 * Runs worker functions on threads whose wrapper object is deleted at the thread's end unless
 * m_bAutoDelete was cleared, and waits on a handle without blocking threads that send messages.
 */
#include "thread.h"

#include <process.h>

#include "exception.h"
#include "framework_ids.h"

unsigned __stdcall ThreadEntry(void* self)
{
    auto* thread = static_cast<CWinThread*>(self);
    UINT result = 0;
    try {
        result = thread->m_pfnThreadProc(thread->m_pThreadParams);
    } catch (CException* e) {
        e->ReportError(MB_ICONSTOP, IDP_INTERNAL_FAILURE);
        e->Delete();
    }
    // The flag is read after the worker function returns, so an owner that cleared it must delete
    // the object only once the thread has ended.
    if (thread->m_bAutoDelete) delete thread;
    return result;
}

CWinThread::~CWinThread()
{
    if (m_hThread != nullptr) ::CloseHandle(m_hThread);
}

CWinThread* AfxBeginThread(AFX_THREADPROC proc, void* param, int priority, UINT stackSize,
                           DWORD createFlags, LPSECURITY_ATTRIBUTES security)
{
    auto* thread = new CWinThread(proc, param);
    // Started suspended so the object is complete (and its priority set) before it runs.
    const uintptr_t handle = ::_beginthreadex(security, stackSize, &ThreadEntry, thread,
                                              CREATE_SUSPENDED, &thread->m_nThreadID);
    if (handle == 0) {
        delete thread;
        return nullptr;
    }
    thread->m_hThread = reinterpret_cast<HANDLE>(handle);
    ::SetThreadPriority(thread->m_hThread, priority);
    if ((createFlags & CREATE_SUSPENDED) == 0) thread->ResumeThread();
    return thread;
}

void WaitAnsweringSentMessages(HANDLE handle)
{
    for (;;) {
        const DWORD r = ::MsgWaitForMultipleObjects(1, &handle, FALSE, INFINITE, QS_SENDMESSAGE);
        // WAIT_OBJECT_0 means the handle is signalled and WAIT_OBJECT_0 + 1 that sent messages are
        // pending; a failed wait also returns here.
        if (r != WAIT_OBJECT_0 + 1) return;
        MSG msg;
        // Peeking delivers the messages sent to this thread; nothing posted is taken.
        ::PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    }
}
