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

    // Where every RET_SUBMIT goes once its URB completes (one handler for all, so that URBs
    // in flight can be saved in a snapshot and complete after a load).
    void on_done(Done done) { done_ = std::move(done); }
    // Queues a URB; its RET_SUBMIT goes to on_done's handler once it completes (at once for
    // one refused).
    void submit(CmdSubmit cmd);
    // Drops a URB that has not completed: true if it was still pending (no RET_SUBMIT follows).
    bool unlink(std::uint32_t seqnum);
    // The same for a CMD_UNLINK, with its reply.
    RetUnlink unlink(const CmdUnlink& unlink)
    {
        return {unlink.seqnum, this->unlink(unlink.unlink_seqnum) ? kStatusConnReset : kStatusOk};
    }
    // Drops every pending URB without completing it (the client has gone).
    void cancel_all();

    // URBs queued and not yet completed, and the bytes they carry or may bring back.
    std::size_t outstanding() const { return pending_.size(); }
    std::size_t outstanding_bytes() const { return pending_bytes_; }

    bool enumerated() const { return enumerated_; }
    const DeviceInfo& device() const { return device_; }
    const TransferStats& stats() const { return stats_; }
    UsbHost& host() { return host_; }

    // Snapshots: the endpoints found, the URBs in flight (their transfers are the host
    // controller's, described with the host) and the counts. On load the device is taken
    // from the host's descriptors again.
    void describe(Archive& a);

private:
    struct Pending {
        usb::TransferId id = 0;
        CmdSubmit cmd; // without its OUT data, which the transfer has
        bool control = false;
        std::size_t bytes = 0;
        void describe(Archive& a);
    };

    std::int32_t refusal(const CmdSubmit& cmd, const EndpointInfo* endpoint) const;
    void forget(std::map<std::uint32_t, Pending>::iterator it);

    void after_control(const CmdSubmit& cmd);
    void reset_toggles(bool all, std::uint8_t interface);
    void parse_device(const std::vector<std::uint8_t>& d);
    void parse_configuration(const std::vector<std::uint8_t>& c);
    void finish(std::uint32_t seqnum, const usb::TransferResult& result);
    void reply(const RetSubmit& ret)
    {
        if (done_) done_(ret);
    }

    UsbHost host_;
    bool enumerated_ = false;
    bool started_ = false;
    std::uint16_t max_packet0_ = 64;
    std::map<std::uint8_t, EndpointInfo> endpoints_;
    std::map<std::uint32_t, Pending> pending_; // by seqnum
    std::size_t pending_bytes_ = 0;
    DeviceInfo device_;
    Ready ready_;
    Done done_;
    TransferStats stats_;
};

} // namespace sim::usbip
