/*
 * Opens a COM port for blocking reads with a short time-out and turns failed settings calls into
 * exceptions that carry the system's error text. OpenComPort builds the device name for Open,
 * which creates the port handle and an event, then applies the line settings and time-outs. Close,
 * which the destructor and a repeated Open also call, releases both handles.
 */
#include "SerialPort.h"

#include <cstdio>
#include <cstring>

const CRuntimeClass CSerialException::classCSerialException{"CSerialException",
                                                            &CException::classCException};

BOOL CSerialException::GetErrorMessage(char* buffer, UINT bufferSize, UINT* helpContext)
{
    if (helpContext != nullptr) *helpContext = 0;
    char* text = nullptr;
    // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text and store its address in
    // text, hence the cast; LocalFree releases it below. With no arguments passed, inserts such as
    // %1 must stay unexpanded.
    const DWORD n = ::FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, m_dwErrorCode, MAKELANGID(LANG_NEUTRAL, SUBLANG_SYS_DEFAULT),
        reinterpret_cast<char*>(&text), 0, nullptr);
    if (n == 0 || text == nullptr) {
        if (buffer != nullptr && bufferSize > 0) buffer[0] = '\0';
        return FALSE;
    }
    if (buffer != nullptr && bufferSize > 0) {
        const std::size_t length = std::strlen(text);
        // Leaves room for the terminator: a bufferSize of 8 takes at most 7 characters. The test
        // above keeps bufferSize - 1 from wrapping at zero.
        const std::size_t copied = length < bufferSize - 1 ? length : bufferSize - 1;
        std::memcpy(buffer, text, copied);
        buffer[copied] = '\0';
    }
    ::LocalFree(text);
    return TRUE;
}

void ThrowSerialException(DWORD errorCode)
{
    if (errorCode == 0) errorCode = ::GetLastError();
    throw new CSerialException(errorCode);
}

CSerialPort::CSerialPort()
    : m_hPort(INVALID_HANDLE_VALUE), m_hIoEvent(nullptr),
      m_hKernelModule(::GetModuleHandleA("KERNEL32.DLL")),
      m_pfnCancelIo(m_hKernelModule != nullptr
                        ? reinterpret_cast<CancelIoFunction>(reinterpret_cast<void*>(
                              ::GetProcAddress(m_hKernelModule, "CancelIo")))
                        : nullptr)
{
}

CSerialPort::~CSerialPort()
{
    Close();
}

void CSerialPort::OnCompletion(DWORD, DWORD, OVERLAPPED* overlapped)
{
    delete overlapped;
}

int CSerialPort::Open(const char* deviceName)
{
    // The port is opened without sharing, so a handle still held here would make opening the same
    // port fail.
    if (m_hPort != INVALID_HANDLE_VALUE) Close();

    m_hPort = ::CreateFileA(deviceName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                            nullptr);
    if (m_hPort == INVALID_HANDLE_VALUE) {
        ::GetLastError();
        return -1;
    }
    m_hIoEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (m_hIoEvent == nullptr) {
        ::GetLastError();
        // Releases the port handle again, so that a result of -1 leaves the object closed.
        Close();
        return -1;
    }

    static_assert(sizeof(DCB) == 28, "the settings record has the length the driver expects");
    DCB dcb{};
    dcb.DCBlength = sizeof(DCB);
    if (!::GetCommState(m_hPort, &dcb)) ThrowSerialException(::GetLastError());
    // No hardware and no XON/XOFF flow control; every other flag as the driver reported it.
    dcb.fOutxCtsFlow = 0;
    dcb.fOutxDsrFlow = 0;
    dcb.fDsrSensitivity = 0;
    dcb.fOutX = 0;
    dcb.fInX = 0;
    dcb.BaudRate = CBR_115200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    if (!::SetCommState(m_hPort, &dcb)) ThrowSerialException(::GetLastError());

    // A read returns what has arrived at once, or nothing after kReadWaitMilliseconds: it never
    // spins and never waits for ever.
    COMMTIMEOUTS timeouts{};
    // MAXDWORD in both this field and the multiplier selects that behaviour, provided the constant
    // lies above zero and below MAXDWORD.
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
    timeouts.ReadTotalTimeoutConstant = kReadWaitMilliseconds;
    if (!::SetCommTimeouts(m_hPort, &timeouts)) ThrowSerialException(::GetLastError());
    return 0;
}

void CSerialPort::Close()
{
    if (m_hPort == INVALID_HANDLE_VALUE) return;
    ::CloseHandle(m_hPort);
    m_hPort = INVALID_HANDLE_VALUE;
    if (m_hIoEvent != nullptr) {
        ::CloseHandle(m_hIoEvent);
        m_hIoEvent = nullptr;
    }
}

int OpenComPort(CSerialPort& port, int comNumber)
{
    char deviceName[32];
    // The device prefix is required for numbers above 9; 12 gives \\.\COM12.
    std::snprintf(deviceName, sizeof deviceName, "\\\\.\\COM%d", comNumber);
    return port.Open(deviceName);
}
