// A COM port opened for synchronous reading, and the errors its set-up reports.
#pragma once

#include <windows.h>

#include "framework.h"

class CSerialException : public CException {
public:
    explicit CSerialException(DWORD errorCode) : m_dwErrorCode(errorCode) {}

    static const CRuntimeClass classCSerialException;
    const CRuntimeClass* GetRuntimeClass() const override { return &classCSerialException; }

    // The system's text for the error code; FALSE (and an empty buffer) when it has none.
    BOOL GetErrorMessage(char* buffer, UINT bufferSize, UINT* helpContext = nullptr) override;

    DWORD m_dwErrorCode;
};

// Throws a CSerialException for errorCode, or for the thread's last error when it is 0.
[[noreturn]] void ThrowSerialException(DWORD errorCode = 0);

class CSerialPort {
public:
    using CancelIoFunction = BOOL(WINAPI*)(HANDLE);

    CSerialPort();
    virtual ~CSerialPort();
    CSerialPort(const CSerialPort&) = delete;
    CSerialPort& operator=(const CSerialPort&) = delete;

    // Overlapped completion: releases the record. Nothing in the viewer starts overlapped I/O.
    virtual void OnCompletion(DWORD errorCode, DWORD bytesTransferred, OVERLAPPED* overlapped);

    // 0 when the port is open at 115200 8N1 without flow control; -1 when it cannot be opened.
    // Throws CSerialException* when its settings cannot be read or written.
    int Open(const char* deviceName);
    // Harmless when already closed.
    void Close();

    HANDLE m_hPort;
    HANDLE m_hIoEvent;
    HMODULE m_hKernelModule;
    CancelIoFunction m_pfnCancelIo;
};

// A read waits at most this long for a byte, so a reader notices a stop request promptly
// even where closing the handle does not release a waiting read.
inline constexpr DWORD kReadWaitMilliseconds = 100;

// Opens "\\.\COM<n>" with port.Open.
int OpenComPort(CSerialPort& port, int comNumber);
