// A serial device opened by path and set to 115200 bit/s, 8 data bits, no parity, one stop
// bit, raw, without flow control. The viewer only reads from it.
#pragma once

#include "unique_fd.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

namespace tonvista::term {

using posix::UniqueFd;

// Why a device could not be opened, in words for the user ("no such device", ...).
struct OpenFailure {
    std::string reason;
};

class SerialDevice;
using OpenResult = std::variant<SerialDevice, OpenFailure>;

class SerialDevice {
public:
    static OpenResult Open(const std::string& path);

    enum class ReadStatus { Data, NoData, Gone };
    struct ReadResult {
        ReadStatus status;
        std::size_t count; // bytes placed in the buffer when status is Data
    };
    // Non-blocking; Gone when the line has hung up (device removed, other end closed).
    ReadResult Read(std::span<std::uint8_t> buffer);

    int Fd() const { return m_fd.get(); }

private:
    explicit SerialDevice(UniqueFd fd) : m_fd(std::move(fd)) {}
    UniqueFd m_fd;
};

// The words used for an errno from opening or setting up a device.
std::string DescribeOpenError(int error);

} // namespace tonvista::term
