// The loop both views share: read the device, find frames, notice when the device goes
// away and open it again when it comes back.
#pragma once

#include "frame_file.h"
#include "frame_reader.h"
#include "serial_device.h"
#include "signal_watch.h"

#include <chrono>
#include <optional>
#include <string>

namespace tonvista::term {

using posix::SignalWatch;

using Clock = std::chrono::steady_clock;

// The device at a path, open or gone. Once gone, it is tried again every so often.
class DeviceLink {
public:
    DeviceLink(std::string path, SerialDevice device);

    const std::string& Path() const { return m_path; }
    bool Connected() const { return m_device.has_value(); }
    int Fd() const { return m_device ? m_device->Fd() : -1; }
    // Why the latest attempt to open it again failed ("no such device", ...).
    const std::string& RetryFailure() const { return m_retryFailure; }

    SerialDevice::ReadResult Read(std::span<std::uint8_t> buffer) { return m_device->Read(buffer); }
    void MarkGone(Clock::time_point now);
    // When gone and due for another try, opens the path again; true when the device is back.
    bool Retry(Clock::time_point now);

private:
    static constexpr auto kRetryInterval = std::chrono::milliseconds(200);

    std::string m_path;
    std::optional<SerialDevice> m_device;
    Clock::time_point m_nextTry{};
    std::string m_retryFailure;
};

// What a view does with what the loop finds.
class LinkView {
public:
    virtual ~LinkView() = default;
    virtual void OnFrame(const tonvista::FrameValues& values, Clock::time_point at) = 0;
    virtual void OnGone() = 0;
    virtual void OnBack(Clock::time_point now) = 0;
    // Saving the frames has failed (once); the message says why.
    virtual void OnSaveFailed(const std::string& message) = 0;
    // After every pass of the loop, at least a few times a second.
    virtual void OnIdle(Clock::time_point now) = 0;
    // A descriptor whose input the view wants (keys), or -1.
    virtual int InputFd() const { return -1; }
    virtual void OnInput() {}
    virtual bool Done() const = 0;
};

// Runs until a quit signal arrives or the view is done, saving every frame with the bytes
// before it when there is a recorder. Throws std::system_error when waiting itself fails.
void RunReadLoop(DeviceLink& link, FrameReader& reader, const SignalWatch& signals, LinkView& view,
                 FrameRecorder* recorder);

} // namespace tonvista::term
