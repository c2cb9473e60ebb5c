/*
 * Moves bytes from a serial device through the FrameReader to a view and an optional recorder, and
 * reopens the device after a loss. Each pass of RunReadLoop retries a gone device, waits in
 * select, reads at most one buffer, then handles input and calls OnIdle. DeviceLink holds the open
 * or gone state: MarkGone drops the device and sets the time from which Retry may try again.
 */
#include "read_loop.h"

#include <sys/select.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

namespace tonvista::term {

DeviceLink::DeviceLink(std::string path, SerialDevice device)
    : m_path(std::move(path)), m_device(std::move(device))
{
}

// Once the device is dropped, Fd() gives -1 and the loop leaves it out of select.
void DeviceLink::MarkGone(Clock::time_point now)
{
    m_device.reset();
    m_nextTry = now + kRetryInterval;
    m_retryFailure.clear();
}

bool DeviceLink::Retry(Clock::time_point now)
{
    if (m_device || now < m_nextTry) return false;
    // Set before opening, so a failed attempt also waits the full interval.
    m_nextTry = now + kRetryInterval;
    OpenResult opened = SerialDevice::Open(m_path);
    if (auto* failure = std::get_if<OpenFailure>(&opened)) {
        m_retryFailure = failure->reason;
        return false;
    }
    m_device.emplace(std::move(std::get<SerialDevice>(opened)));
    m_retryFailure.clear();
    // True is returned only by the call that reopened the device, so OnBack runs once for each
    // return.
    return true;
}

void RunReadLoop(DeviceLink& link, FrameReader& reader, const SignalWatch& signals, LinkView& view,
                 FrameRecorder* recorder)
{
    bool saveFailureShown = false;
    constexpr int kConnectedWaitMs = 250; // status refresh while the line is quiet
    constexpr int kGoneWaitMs = 100;      // how often a gone device is looked for
    std::array<std::uint8_t, 4096> buffer{};

    while (!signals.stop_requested() && !view.Done()) {
        if (!link.Connected() && link.Retry(Clock::now())) {
            // Restarts the reader before any bytes of the reopened device are fed to it.
            reader.Restart();
            view.OnBack(Clock::now());
        }

        // select() rather than poll(): some systems' poll() does not take terminal devices.
        fd_set readable;
        FD_ZERO(&readable);
        int highest = -1;
        const int deviceFd = link.Fd();
        const int inputFd = view.InputFd();
        for (const int fd : {deviceFd, inputFd, signals.fd()}) {
            // A gone device or a view without input gives -1, which must not reach FD_SET.
            if (fd < 0) continue;
            FD_SET(fd, &readable);
            highest = std::max(highest, fd);
        }
        // Built anew for each pass because select may change it. Both waits stay below a second,
        // as tv_usec requires: 250 ms becomes 250000.
        timeval wait{0, (link.Connected() ? kConnectedWaitMs : kGoneWaitMs) * 1000};
        const int ready = ::select(highest + 1, &readable, nullptr, nullptr, &wait);
        if (ready < 0 && errno != EINTR)
            throw std::system_error(errno, std::generic_category(), "select");
        // Taken once after the wait, so all frames found in one read share an arrival time.
        const auto now = Clock::now();

        if (ready > 0 && deviceFd >= 0 && FD_ISSET(deviceFd, &readable)) {
            const auto result = link.Read(buffer);
            if (result.status == SerialDevice::ReadStatus::Data) {
                reader.Feed(
                    std::span<const std::uint8_t>(buffer.data(), result.count),
                    [&](const tonvista::FrameValues& values) {
                        if (recorder) {
                            // The recorder gets the reader's raw bytes, while the view gets the
                            // values.
                            recorder->Frame(reader.FrameCount(), now, reader.Between(),
                                            reader.RawBytes());
                        }
                        view.OnFrame(values, now);
                    },
                    [&](std::span<const std::uint8_t> between) {
                        if (recorder) recorder->Bytes(now, between);
                    });
                if (recorder && recorder->Failed() && !saveFailureShown) {
                    // A failed recorder may stay failed, so this flag keeps the message to one.
                    saveFailureShown = true;
                    view.OnSaveFailed(recorder->Error());
                }
            } else if (result.status == SerialDevice::ReadStatus::Gone) {
                link.MarkGone(now);
                view.OnGone();
            }
        }
        if (ready > 0 && inputFd >= 0 && FD_ISSET(inputFd, &readable)) view.OnInput();
        view.OnIdle(now);
    }
}

} // namespace tonvista::term
