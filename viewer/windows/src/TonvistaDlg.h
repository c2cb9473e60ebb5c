// The main dialog: COM number, Start/Stop, Exit and the spectrum plot.
#pragma once

#include <atomic>

#include "Graph.h"
#include "SerialPort.h"
#include "framework.h"
#include "frame_sync.h"

class CTonvistaDlg : public CDialog {
public:
    explicit CTonvistaDlg(CWnd* parent = nullptr);
    ~CTonvistaDlg() override;

    // Runs on the worker thread until the connection ends.
    void ReadFrames();

    CSerialPort m_serialPort;
    HICON m_hIcon;
    CStatic m_graphFrame;
    CGraph* m_pGraph;
    CDC* m_pGraphDC;
    CButton m_startButton;
    int m_nComPort;
    std::atomic<int> m_bRunning;
    std::atomic<int> m_bStop;

protected:
    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnInitDialog() override;
    // Enter ends the dialog only after the worker has stopped.
    void OnOK() override;

    void OnSysCommand(UINT id, LPARAM lParam);
    void OnPaint();
    HCURSOR OnQueryDragIcon();
    void OnBnClickedStartStop();
    void OnBnClickedExit();

    FRAMEWORK_MESSAGE_MAP()

private:
    // Draws one complete frame at once; serialised with repaints.
    void ShowFrame(const tonvista::FrameValues& values);
    // The end of a connection, on the worker thread.
    void EndConnection();
    void ClosePort();
    // Waits until the previous worker has left, so at most one ever reads.
    void WaitForWorker();
    // Stops the worker for good and releases the graph and its device context.
    void ShutDown();

    CWinThread* m_pWorker = nullptr;
    // Held by the worker around each read, and by whoever closes the port, so the handle is
    // never closed (or reused) while a read uses it.
    CriticalSection m_portLock;
    // Held while the graph's values are copied or the graph is drawn.
    CriticalSection m_drawLock;
    // Set when the dialog is going away: the worker ends without its message box.
    std::atomic<int> m_bClosing{0};
};

UINT ReaderThreadProc(void* param);
