/*
 * Waits on the serial device and the view's input with one poll call, feeds arriving bytes to the
 * frame reader and passes finished frames to the view. When a read reports the device gone, the
 * link drops it and reopens its path at intervals. The loop ends on a quit signal or once the view
 * is done.
 */
#include "read_loop.h"

#include <poll.h>

#include <array>
#include <cerrno>
#include <system_error>

namespace tvterm {

DeviceLink::DeviceLink(std::string path, SerialDevice device)
    : m_path(std::move(path)), m_device(std::move(device)) {}

// The first retry comes a whole interval later; the failure text of an earlier outage is cleared.
void DeviceLink::MarkGone(Clock::time_point now) {
  m_device.reset();
  m_nextTry = now + kRetryInterval;
  m_retryFailure.clear();
}

bool DeviceLink::Retry(Clock::time_point now) {
  if (m_device || now < m_nextTry) return false;
  // Set before the open, so a failed try also waits out the interval.
  m_nextTry = now + kRetryInterval;
  OpenResult opened = SerialDevice::Open(m_path);
  if (auto* failure = std::get_if<OpenFailure>(&opened)) {
    m_retryFailure = failure->reason;
    return false;
  }
  m_device.emplace(std::move(std::get<SerialDevice>(opened)));
  m_retryFailure.clear();
  return true;
}

void RunReadLoop(DeviceLink& link, FrameReader& reader, const SignalWatch& signals, LinkView& view) {
  constexpr int kConnectedWaitMs = 250;  // status refresh while the line is quiet
  constexpr int kGoneWaitMs = 100;       // how often a gone device is looked for
  std::array<std::uint8_t, 4096> buffer{};

  while (!signals.QuitRequested() && !view.Done()) {
    if (!link.Connected() && link.Retry(Clock::now())) {
      reader.Restart();
      view.OnBack(Clock::now());
    }

    std::array<pollfd, 2> fds{};
    nfds_t count = 0;
    // Slots are handed out in order: with the device gone, input moves to slot 0.
    const int deviceSlot = link.Connected() ? static_cast<int>(count++) : -1;
    if (deviceSlot >= 0) fds[0] = {link.Fd(), POLLIN, 0};
    const int inputSlot = view.InputFd() >= 0 ? static_cast<int>(count++) : -1;
    if (inputSlot >= 0) fds[static_cast<std::size_t>(inputSlot)] = {view.InputFd(), POLLIN, 0};

    const int ready = ::poll(fds.data(), count, link.Connected() ? kConnectedWaitMs : kGoneWaitMs);
    // After EINTR ready is -1, so both reads are skipped and the loop condition sees the quit
    // flag.
    if (ready < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
    const auto now = Clock::now();

    // Any event counts: poll also reports POLLHUP and POLLERR, and the read then tells whether the
    // device is gone.
    if (ready > 0 && deviceSlot >= 0 && fds[static_cast<std::size_t>(deviceSlot)].revents != 0) {
      const auto result = link.Read(buffer);
      if (result.status == SerialDevice::ReadStatus::Data) {
        reader.Feed(std::span<const std::uint8_t>(buffer.data(), result.count),
                    [&](const tonvista::FrameValues& values) { view.OnFrame(values, now); });
      } else if (result.status == SerialDevice::ReadStatus::Gone) {
        link.MarkGone(now);
        view.OnGone();
      }
    }
    if (ready > 0 && inputSlot >= 0 && fds[static_cast<std::size_t>(inputSlot)].revents != 0) {
      view.OnInput();
    }
    view.OnIdle(now);
  }
}

}  // namespace tvterm
