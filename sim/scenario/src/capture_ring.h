// A capture of the cable that keeps only the recent past: the packets of the last seconds, as
// a pcap stream in memory, so that a failing scenario can leave the last second beside its
// report without the run keeping its whole history.
#pragma once

#include "sim/usbhost/usb_capture.h"
#include "unique_fd.h"

#include <filesystem>
#include <memory>

namespace sim::scenario {

class CaptureRing {
public:
    // Records what passes between a host on port() and `device`, timed by `clock`.
    CaptureRing(usb::Port& device, const Machine& clock);
    ~CaptureRing();
    CaptureRing(const CaptureRing&) = delete;
    CaptureRing& operator=(const CaptureRing&) = delete;

    usb::Port& port() { return *port_; }
    // Forgets packets older than `keep_ns` before `now_ns` once the memory held grows large.
    void trim(std::uint64_t now_ns, std::uint64_t keep_ns);
    // Writes a pcap file of the packets from `now_ns - keep_ns` on. Throws std::runtime_error.
    void save(const std::filesystem::path& path, std::uint64_t now_ns, std::uint64_t keep_ns) const;

private:
    std::vector<std::uint8_t> recent(std::uint64_t from_ns) const;

    posix::UniqueFd fd_;
    std::unique_ptr<usb::PcapWriter> writer_;
    std::unique_ptr<usb::CapturePort> port_;
};

} // namespace sim::scenario
