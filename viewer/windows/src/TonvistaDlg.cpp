/*
 * Runs the main window: a worker thread reads a COM port byte by byte, and each completed frame is
 * drawn as bars. Start opens the port and launches ReaderThreadProc, which stays in ReadFrames
 * until a stop request, a read error or a vanished port leads to EndConnection. m_portLock keeps
 * the port from being closed during a read, and m_drawLock keeps the two threads from drawing at
 * once. Stop does not wait for the worker; the next Start or ShutDown does.
 */
#include "TonvistaDlg.h"

#include <cstdint>
#include <iterator>

#include "AboutDlg.h"
#include "port_watch.h"
#include "resource.h"

const MessageMapEntry CTonvistaDlg::messageEntries[] = {
    OnMessage<WM_SYSCOMMAND, &CTonvistaDlg::OnSysCommand>(),
    OnMessage<WM_PAINT, &CTonvistaDlg::OnPaint>(),
    OnMessage<WM_QUERYDRAGICON, &CTonvistaDlg::OnQueryDragIcon>(),
    OnClicked<IDC_START_STOP, &CTonvistaDlg::OnBnClickedStartStop>(),
    OnClicked<IDCANCEL, &CTonvistaDlg::OnBnClickedExit>(),
};
const MessageMap CTonvistaDlg::messageMap{&CDialog::messageMap, messageEntries,
                                          std::size(messageEntries)};

CTonvistaDlg::CTonvistaDlg(CWnd* parent)
    : CDialog(IDD_TONVISTA_DIALOG, parent),
      m_hIcon(::LoadIconA(AfxGetResourceHandle(), MAKEINTRESOURCEA(IDR_MAINFRAME))),
      m_pGraph(nullptr), m_pGraphDC(nullptr), m_nComPort(0), m_bRunning(0), m_bStop(0)
{
}

// Covers a dialog destroyed without Exit or Enter; after either of those, ShutDown has nothing
// left to release.
CTonvistaDlg::~CTonvistaDlg()
{
    ShutDown();
}

void CTonvistaDlg::DoDataExchange(CDataExchange* dx)
{
    CDialog::DoDataExchange(dx);
    DDX_Control(dx, IDC_GRAPH_FRAME, m_graphFrame);
    DDX_Control(dx, IDC_START_STOP, m_startButton);
    DDX_Text(dx, IDC_COM_PORT, m_nComPort);
}

BOOL CTonvistaDlg::OnInitDialog()
{
    CDialog::OnInitDialog();

    if (HMENU systemMenu = GetSystemMenu(FALSE)) {
        const std::string about = AfxLoadString(IDS_ABOUTBOX);
        if (!about.empty()) {
            ::AppendMenuA(systemMenu, MF_SEPARATOR, 0, nullptr);
            ::AppendMenuA(systemMenu, MF_STRING, IDM_ABOUTBOX, about.c_str());
        }
    }

    SetIcon(m_hIcon, TRUE);
    SetIcon(m_hIcon, FALSE);

    m_graphFrame.MoveWindow(tonvista::kFrameOffset, tonvista::kFrameOffset, tonvista::kFrameSize,
                            tonvista::kFrameSize, TRUE);
    m_pGraphDC = m_graphFrame.GetDC();

    m_pGraph = new CGraph;
    m_pGraph->m_crBackground = RGB(0, 0, 0);
    m_pGraph->m_nUnused0 = 0;
    m_pGraph->m_nUnused1 = 100;
    m_pGraph->m_crGrid = RGB(0, 255, 0);
    m_pGraph->m_crBar = RGB(255, 255, 0);
    {
        ScopedLock draw(m_drawLock);
        m_pGraph->DrawBackground(m_pGraphDC);
    }

    m_nComPort = 5;
    m_bRunning = 0;
    m_bStop = 0;
    UpdateData(FALSE);
    return TRUE;
}

void CTonvistaDlg::OnSysCommand(UINT id, LPARAM)
{
    // The system uses the low four bits of a WM_SYSCOMMAND id itself, so they are masked off
    // before the comparison.
    if ((id & 0xFFF0) == IDM_ABOUTBOX) {
        CAboutDlg about;
        about.DoModal();
    } else {
        Default();
    }
}

void CTonvistaDlg::OnPaint()
{
    if (IsIconic()) {
        PAINTSTRUCT ps;
        HDC hdc = ::BeginPaint(m_hWnd, &ps);
        SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(hdc), 0);
        const int iconWidth = ::GetSystemMetrics(SM_CXICON);
        const int iconHeight = ::GetSystemMetrics(SM_CYICON);
        RECT client;
        GetClientRect(&client);
        // Centres the icon, rounding up: a client width of 37 and an icon of 32 give (37 - 32 + 1)
        // / 2 = 3.
        const int x = (client.right - client.left - iconWidth + 1) / 2;
        const int y = (client.bottom - client.top - iconHeight + 1) / 2;
        ::DrawIcon(hdc, x, y, m_hIcon);
        ::EndPaint(m_hWnd, &ps);
        return;
    }
    // The dialog's own painting erases its background, the frame's area included, so the graph
    // is drawn after it.
    CDialog::OnPaint();
    ScopedLock draw(m_drawLock);
    if (m_pGraph != nullptr && m_pGraphDC != nullptr) m_pGraph->DrawGraph(m_pGraphDC);
}

HCURSOR CTonvistaDlg::OnQueryDragIcon()
{
    return static_cast<HCURSOR>(m_hIcon);
}

void CTonvistaDlg::OnBnClickedStartStop()
{
    UpdateData(TRUE);
    if (m_bRunning == 0) {
        // An earlier worker may still be finishing. It must be gone before m_bStop is cleared and
        // the port reopened, or its EndConnection could close the new connection.
        WaitForWorker();
        if (OpenComPort(m_serialPort, m_nComPort) != 0) {
            MessageBox("COM Port# not found");
            return;
        }
        m_startButton.SetWindowText("Stop");
        m_bRunning = 1;
        m_bStop = 0;
        // Kept (not self-deleting) so the next Start, Exit and Enter can wait for it.
        m_pWorker =
            AfxBeginThread(ReaderThreadProc, this, THREAD_PRIORITY_NORMAL, 0, CREATE_SUSPENDED);
        if (m_pWorker != nullptr) {
            m_pWorker->m_bAutoDelete = FALSE;
            m_pWorker->ResumeThread();
        }
    } else {
        m_startButton.SetWindowText("Start");
        // Raised before ClosePort, which may have to wait for a read to release m_portLock; the
        // worker then sees the flag instead of starting another read.
        m_bStop = 1;
        m_bRunning = 0;
        ClosePort();
    }
}

void CTonvistaDlg::OnBnClickedExit()
{
    ShutDown();
    OnCancel();
}

void CTonvistaDlg::OnOK()
{
    if (!UpdateData(TRUE)) return;
    ShutDown();
    EndDialog(IDOK);
}

void CTonvistaDlg::ClosePort()
{
    ScopedLock port(m_portLock);
    m_serialPort.Close();
}

void CTonvistaDlg::WaitForWorker()
{
    if (m_pWorker == nullptr) return;
    // The worker may be blocked sending to this thread, for instance while it sets the button's
    // text, so a plain wait could deadlock.
    WaitAnsweringSentMessages(m_pWorker->m_hThread);
    delete m_pWorker;
    m_pWorker = nullptr;
}

// The order matters: m_bClosing suppresses EndConnection's message box, m_bStop ends the read
// loop, and the worker is gone before the graph and its context are released. m_drawLock is taken
// only after the wait, because the worker may need it in ShowFrame to finish.
void CTonvistaDlg::ShutDown()
{
    m_bClosing = 1;
    m_bStop = 1;
    ClosePort();
    WaitForWorker();
    ScopedLock draw(m_drawLock);
    delete m_pGraph;
    m_pGraph = nullptr;
    if (m_pGraphDC != nullptr) {
        m_graphFrame.ReleaseDC(m_pGraphDC);
        m_pGraphDC = nullptr;
    }
}

void CTonvistaDlg::ShowFrame(const tonvista::FrameValues& values)
{
    ScopedLock draw(m_drawLock);
    if (m_pGraph == nullptr || m_pGraphDC == nullptr) return;
    // Copying and drawing share one hold of the lock, so OnPaint cannot draw a half-copied frame.
    std::copy(values.begin(), values.end(), m_pGraph->m_nValues);
    m_pGraph->DrawGraph(m_pGraphDC);
    // Some window systems put drawing on the screen only when the window's own thread next
    // takes a message; wake it so the frame shows at once.
    ::PostMessageA(m_hWnd, WM_NULL, 0, 0);
}

namespace {

// A steady clock in microseconds.
std::uint64_t MicrosecondsNow()
{
    LARGE_INTEGER frequency, counter;
    ::QueryPerformanceFrequency(&frequency);
    ::QueryPerformanceCounter(&counter);
    const auto f = static_cast<std::uint64_t>(frequency.QuadPart);
    const auto c = static_cast<std::uint64_t>(counter.QuadPart);
    // Converting whole seconds and the remainder separately keeps the product from overflowing: f
    // = 10,000,000 and c = 25,000,000 give 2,000,000 + 500,000.
    return c / f * 1'000'000 + c % f * 1'000'000 / f;
}

} // namespace

void CTonvistaDlg::ReadFrames()
{
    tonvista::FrameSynchroniser synchroniser;
    tonvista::EmptyReadWatch emptyReads;
    BYTE received = 0;
    DWORD bytesRead = 0;
    while (m_bStop == 0) {
        BOOL ok = FALSE;
        BOOL flushed = FALSE;
        {
            // Held across the read so that ClosePort cannot close the handle in the middle of it;
            // the read time-out limits how long ReadFile keeps the lock.
            ScopedLock port(m_portLock);
            flushed = ::FlushFileBuffers(m_serialPort.m_hPort);
            bytesRead = 0;
            ok = ::ReadFile(m_serialPort.m_hPort, &received, 1, &bytesRead, nullptr);
        }
        // If Stop closes the port between the flag test and the lock, ReadFile fails on the
        // invalid handle and the loop ends here.
        if (!ok) {
            ::GetLastError();
            break;
        }
        // No byte within the read time-out is not an error: test the stop flag and read again.
        // Empty reads of a port that has gone (see EmptyReadWatch) end the connection.
        if (bytesRead == 1 && synchroniser.Feed(received)) ShowFrame(synchroniser.Values());
        if (emptyReads.Gone(bytesRead == 1, flushed == FALSE, MicrosecondsNow())) break;
    }
    EndConnection();
}

// Runs on the worker thread however the loop ended, so the message also follows Stop unless the
// dialog is closing. Clearing m_bRunning makes the next button click a Start.
void CTonvistaDlg::EndConnection()
{
    if (m_bClosing == 0) {
        MessageBox("Connection Closed!");
        m_startButton.SetWindowText("Start");
    }
    m_bStop = 1;
    m_bRunning = 0;
    ClosePort();
}

// param is the dialog, which must outlive the thread; ShutDown ensures this by waiting.
UINT ReaderThreadProc(void* param)
{
    static_cast<CTonvistaDlg*>(param)->ReadFrames();
    return 0;
}
