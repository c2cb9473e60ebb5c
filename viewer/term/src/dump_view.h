// Plain text for scripts and pipes: one line per frame with its 64 values, and the device's
// comings and goings on the error stream.
#pragma once

#include "read_loop.h"

#include <string>

namespace tonvista::term {

// "v0 v1 ... v63": the values as the graph draws them (0 to 128), separated by single spaces.
std::string FormatFrameLine(const tonvista::FrameValues& values);

class DumpView final : public LinkView {
public:
    DumpView(int outputFd, int errorFd, const DeviceLink& link);

    void OnFrame(const tonvista::FrameValues& values, Clock::time_point at) override;
    void OnGone() override;
    void OnBack(Clock::time_point now) override;
    void OnSaveFailed(const std::string& message) override;
    void OnIdle(Clock::time_point) override {}
    // Done once the output takes no more (its reader has gone, EPIPE, or writing failed), or
    // the frames can no longer be saved.
    bool Done() const override { return m_writeError != 0 || m_saveFailed; }
    // The errno of the failed write, 0 while output works.
    int WriteError() const { return m_writeError; }

private:
    void Say(const std::string& line);

    int m_out;
    int m_err;
    const DeviceLink& m_link;
    int m_writeError = 0;
    bool m_saveFailed = false;
};

} // namespace tonvista::term
