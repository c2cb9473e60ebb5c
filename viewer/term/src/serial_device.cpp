#include "serial_device.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tonvista::term {

std::string DescribeOpenError(int error)
{
    switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO: return "no such device";
    case ENOTTY:
    case EISDIR:
    case ENOTDIR: return "not a serial device";
    case EACCES:
    case EPERM: return "permission denied";
    case EBUSY: return "device busy";
    default: return std::strerror(error);
    }
}

namespace {

// 115200 8N1, raw bytes in both directions, no hardware or software flow control, modem
// lines ignored so that a missing carrier does not block the reads.
bool Configure(int fd, int& error)
{
    termios t{};
    if (::tcgetattr(fd, &t) != 0) {
        error = errno;
        return false;
    }
    ::cfmakeraw(&t);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // A read waits for at least one byte, so with O_NONBLOCK "no data" is EAGAIN and a
    // return of 0 means end of file (hang-up).
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (::cfsetispeed(&t, B115200) != 0 || ::cfsetospeed(&t, B115200) != 0 ||
        ::tcsetattr(fd, TCSANOW, &t) != 0) {
        error = errno;
        return false;
    }
    return true;
}

} // namespace

OpenResult SerialDevice::Open(const std::string& path)
{
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return OpenFailure{DescribeOpenError(errno)};
    if (!::isatty(fd.get())) return OpenFailure{DescribeOpenError(ENOTTY)};
    int error = 0;
    if (!Configure(fd.get(), error)) {
        return OpenFailure{"cannot set 115200 8N1: " + DescribeOpenError(error)};
    }
    return SerialDevice(std::move(fd));
}

SerialDevice::ReadResult SerialDevice::Read(std::span<std::uint8_t> buffer)
{
    const ssize_t n = ::read(m_fd.get(), buffer.data(), buffer.size());
    if (n > 0) return {ReadStatus::Data, static_cast<std::size_t>(n)};
    if (n == 0) return {ReadStatus::Gone, 0};
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {ReadStatus::NoData, 0};
    return {ReadStatus::Gone, 0};
}

} // namespace tonvista::term
