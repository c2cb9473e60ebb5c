#include "dump_view.h"

#include "fd_io.h"

namespace tonvista::term {

std::string FormatFrameLine(const tonvista::FrameValues& values)
{
    std::string line;
    line.reserve(values.size() * 4);
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i != 0) line += ' ';
        line += std::to_string(values[i]);
    }
    line += '\n';
    return line;
}

DumpView::DumpView(int outputFd, int errorFd, const DeviceLink& link)
    : m_out(outputFd), m_err(errorFd), m_link(link)
{
}

void DumpView::OnFrame(const tonvista::FrameValues& values, Clock::time_point)
{
    // Written line by line, unbuffered, so a pipe sees each frame as it arrives.
    if (m_writeError == 0) m_writeError = WriteAllTo(m_out, FormatFrameLine(values));
}

void DumpView::OnGone()
{
    Say(m_link.Path() + " went away; waiting for it to come back");
}

void DumpView::OnBack(Clock::time_point)
{
    Say(m_link.Path() + " is back");
}

void DumpView::OnSaveFailed(const std::string&)
{
    // The message comes once, when the program ends.
    m_saveFailed = true;
}

void DumpView::Say(const std::string& line)
{
    WriteAllTo(m_err, "tonvista-term: " + line + "\n");
}

} // namespace tonvista::term
