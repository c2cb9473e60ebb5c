// Carries URBs that arrive over USB/IP out as transfers of the board's host controller, on
// its 1 ms frame clock. The host model first enumerates the device up to its address, as the
// exporting host would, because vhci-hcd keeps SET_ADDRESS to itself and never forwards it;
// configuring is left to the client.
#pragma once

#include "sim/core/peripheral.h"
#include "sim/models/usb_bus.h"
#include "sim/usbhost/usb_host.h"
#include "sim/usbhost/usb_host_controller.h"
#include "sim/usbip/usbip_protocol.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sim::usbip {

struct EndpointInfo {
    usb::TransferType type = usb::TransferType::Bulk;
    std::uint16_t max_packet = 64;
    std::uint8_t interval = 1;
    std::uint8_t interface = 0;
};

// What the engine counted, for status lines and tests.
struct TransferStats {
    std::uint64_t urbs = 0, completed = 0, unlinked = 0, stalls = 0, errors = 0, iso_packets = 0;
    std::uint64_t refused = 0; // URBs a host's own USB stack would not have let through
    // Control transfers the client gave up on: a kernel does that only when one times out.
    std::uint64_t control_unlinked = 0;
};

class TransferEngine {
public:
    using Done = std::function<void(const RetSubmit&)>;
    using Ready = std::function<void(const std::string& error)>; // empty error: enumerated

    TransferEngine(Machine& machine, usb::Port& port, std::uint8_t address, std::uint32_t busnum);
    ~TransferEngine();
    TransferEngine(const TransferEngine&) = delete;
    TransferEngine& operator=(const TransferEngine&) = delete;

    // `ready` runs once, from update(), when the device has been addressed and its
    // descriptors read, or when that failed.
    void start(Ready ready);
    // Notices the end of the enumeration; call it between runs of the board.
    void update();

    // Queues a URB; `done` runs with its RET_SUBMIT once it completes.
    void submit(CmdSubmit cmd, Done done);
    // Drops a URB that has not completed: true if it was still pending (no `done` follows).
    bool unlink(std::uint32_t seqnum);
    // Drops every pending URB without completing it (the client has gone).
    void cancel_all();

    // URBs queued and not yet completed, and the bytes they carry or may bring back.
    std::size_t outstanding() const { return pending_.size(); }
    std::size_t outstanding_bytes() const { return pending_bytes_; }

    bool enumerated() const { return enumerated_; }
    const DeviceInfo& device() const { return device_; }
    const TransferStats& stats() const { return stats_; }
    UsbHost& host() { return host_; }

private:
    struct Pending {
        usb::TransferId id = 0;
        Done done;
        bool control = false;
        std::size_t bytes = 0;
    };

    std::int32_t refusal(const CmdSubmit& cmd, const EndpointInfo* endpoint) const;
    void forget(std::map<std::uint32_t, Pending>::iterator it);

    void after_control(const CmdSubmit& cmd);
    void reset_toggles(bool all, std::uint8_t interface);
    void parse_device(const std::vector<std::uint8_t>& d);
    void parse_configuration(const std::vector<std::uint8_t>& c);
    void finish(std::uint32_t seqnum, const CmdSubmit& cmd, const usb::TransferResult& result);

    UsbHost host_;
    bool enumerated_ = false;
    std::uint16_t max_packet0_ = 64;
    std::map<std::uint8_t, EndpointInfo> endpoints_;
    std::map<std::uint32_t, Pending> pending_; // by seqnum
    std::size_t pending_bytes_ = 0;
    DeviceInfo device_;
    Ready ready_;
    TransferStats stats_;
};

} // namespace sim::usbip
