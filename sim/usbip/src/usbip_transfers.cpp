#include "sim/usbip/usbip_transfers.h"

#include "sim/core/archive.h"
#include "sim/usbhost/usb_protocol.h"

#include <algorithm>
#include <utility>

namespace sim::usbip {
namespace {

// The longest transfers a URB may ask for, by endpoint type (isochronous: the packets).
constexpr std::uint32_t kMaxControlLength = 0xFFFF; // wLength
constexpr std::uint32_t kMaxInterruptLength = 1u << 16;
constexpr std::uint32_t kMaxBulkLength = kMaxTransferLength;

std::uint16_t le16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

// Enumeration up to the address, then the client takes over with its own requests.
UsbHost::Options host_options(std::uint8_t address)
{
    UsbHost::Options o;
    o.address = address;
    o.configure = false;
    return o;
}

std::int32_t status_of(usb::TransferStatus s)
{
    switch (s) {
    case usb::TransferStatus::Completed: return kStatusOk;
    case usb::TransferStatus::Stalled: return kStatusStall;
    case usb::TransferStatus::Timeout: return kStatusProtocol;
    case usb::TransferStatus::Babble: return kStatusOverflow;
    case usb::TransferStatus::Cancelled: return kStatusConnReset;
    }
    return kStatusProtocol;
}

} // namespace

TransferEngine::TransferEngine(Machine& machine, usb::Port& port, std::uint8_t address,
                               std::uint32_t busnum)
    : host_(machine, port, host_options(address))
{
    device_.busnum = busnum;
    device_.devnum = address;
    device_.busid = std::to_string(busnum) + "-1";
    device_.path =
        "/sys/devices/platform/korvana-sim/usb" + std::to_string(busnum) + "/" + device_.busid;
    device_.speed = kSpeedFull;
    host_.controller().add_completion(usb::Completion::UsbipUrb,
                                      [this](const usb::TransferResult& r, std::uint64_t seqnum) {
                                          finish(static_cast<std::uint32_t>(seqnum), r);
                                      });
}

TransferEngine::~TransferEngine()
{
    pending_.clear();
}

void TransferEngine::start(Ready ready)
{
    started_ = true;
    ready_ = std::move(ready);
}

// Also once more after a state from before the end of the enumeration has been loaded (the
// debugger's way back): the board goes through it again, and whoever asked hears of it once
// (when that was after a state from after it was loaded, the descriptors are read from it).
void TransferEngine::update()
{
    if (!started_ || (enumerated_ && !ready_)) return;
    const auto tell = [this](const std::string& error) {
        if (ready_) std::exchange(ready_, {})(error);
    };
    if (host_.state() == UsbHost::State::Failed) return tell(host_.failure());
    if (host_.state() != UsbHost::State::Addressed) return;
    const auto& d = host_.descriptors();
    if (d.device.size() < 18 || d.configuration.size() < 9)
        return tell("the device's descriptors are incomplete");
    parse_device(d.device);
    parse_configuration(d.configuration);
    max_packet0_ = d.device[7];
    enumerated_ = true;
    tell("");
}

void TransferEngine::submit(CmdSubmit cmd)
{
    ++stats_.urbs;
    RetSubmit ret;
    ret.seqnum = cmd.seqnum;
    if (cmd.ep == 0 && cmd.setup[0] == usb::kOutDevice && cmd.setup[1] == usb::kSetAddress) {
        // The device already has the address this side gave it; the client's own choice of
        // address only matters to the client.
        ++stats_.completed;
        reply(ret);
        return;
    }
    const std::uint8_t key =
        cmd.ep == 0 ? 0 : static_cast<std::uint8_t>(cmd.ep | (cmd.direction == kDirIn ? 0x80 : 0));
    if (!enumerated_ || (key != 0 && !endpoints_.contains(key)) || pending_.contains(cmd.seqnum)) {
        ret.status = enumerated_ ? kStatusStall : kStatusNoDevice;
        ++stats_.errors;
        reply(ret);
        return;
    }

    const EndpointInfo* endpoint = key == 0 ? nullptr : &endpoints_.at(key);
    if (const std::int32_t status = refusal(cmd, endpoint); status != kStatusOk) {
        ret.status = status;
        ret.number_of_packets = cmd.number_of_packets > 0 ? cmd.number_of_packets : 0;
        ret.iso = std::move(cmd.iso);
        for (IsoPacket& p : ret.iso)
            p = {p.offset, p.length, 0, status};
        ++stats_.refused;
        ++stats_.errors;
        reply(ret);
        return;
    }

    usb::Transfer t;
    t.address = host_.address();
    t.endpoint = key;
    if (!endpoint) {
        t.type = usb::TransferType::Control;
        t.max_packet = max_packet0_;
        std::copy(cmd.setup, cmd.setup + 8, t.setup.begin());
        if (!(cmd.setup[0] & 0x80)) t.out = std::move(cmd.data); // wLength bytes (checked above)
    } else {
        t.type = endpoint->type;
        t.max_packet = endpoint->max_packet;
        t.interval = std::max<std::uint8_t>(1, endpoint->interval);
        if (t.type == usb::TransferType::Isochronous) {
            // One packet per frame; the packets lie back to back in the buffer (checked above).
            for (IsoPacket& p : cmd.iso) {
                p.actual_length = p.length;
                t.iso_lengths.push_back(p.length);
            }
            if (cmd.direction == kDirOut) t.out = std::move(cmd.data);
        } else if (cmd.direction == kDirIn) {
            t.in_length = cmd.transfer_buffer_length;
        } else {
            t.out = std::move(cmd.data);
            t.zero_packet = (cmd.transfer_flags & kUrbZeroPacket) != 0;
        }
    }
    const std::uint32_t seqnum = cmd.seqnum;
    const std::size_t cmd_bytes = cmd.transfer_buffer_length;
    cmd.data.clear();
    const usb::TransferId id =
        host_.controller().submit(std::move(t), usb::Completion::UsbipUrb, seqnum);
    pending_[seqnum] = Pending{id, std::move(cmd), key == 0, cmd_bytes};
    pending_bytes_ += cmd_bytes;
}

// What a host's USB stack refuses before a URB reaches the bus: lengths beyond what the
// endpoint's type allows, a control write whose buffer is not the wLength of its setup
// packet, packets on a pipe that has none (or none on one that needs them), and isochronous
// packets that are too long, overlap, leave the buffer or do not fill it.
std::int32_t TransferEngine::refusal(const CmdSubmit& cmd, const EndpointInfo* endpoint) const
{
    const std::uint32_t length = cmd.transfer_buffer_length;
    const bool iso = endpoint && endpoint->type == usb::TransferType::Isochronous;
    if (iso != (cmd.number_of_packets > 0)) return kStatusInvalid;
    if (!endpoint) {
        if (length > kMaxControlLength) return kStatusMessageSize;
        const bool write = !(cmd.setup[0] & 0x80);
        const bool matches = length == le16(cmd.setup + 6) && cmd.data.size() == length;
        return write && !matches ? kStatusBadRequest : kStatusOk;
    }
    if (!iso) {
        const std::uint32_t limit =
            endpoint->type == usb::TransferType::Interrupt ? kMaxInterruptLength : kMaxBulkLength;
        return length > limit ? kStatusMessageSize : kStatusOk;
    }
    std::uint64_t end = 0;
    for (const IsoPacket& p : cmd.iso) {
        if (p.length > endpoint->max_packet) return kStatusMessageSize;
        if (p.offset < end || std::uint64_t{p.offset} + p.length > length) return kStatusInvalid;
        end = std::uint64_t{p.offset} + p.length;
    }
    std::uint64_t sum = 0;
    for (const IsoPacket& p : cmd.iso)
        sum += p.length;
    return sum == length ? kStatusOk : kStatusInvalid;
}

void TransferEngine::forget(std::map<std::uint32_t, Pending>::iterator it)
{
    pending_bytes_ -= it->second.bytes;
    pending_.erase(it);
}

void TransferEngine::finish(std::uint32_t seqnum, const usb::TransferResult& r)
{
    auto it = pending_.find(seqnum);
    if (it == pending_.end()) return; // unlinked: the client has been told already
    const CmdSubmit cmd = std::move(it->second.cmd);
    forget(it);

    RetSubmit ret;
    ret.seqnum = seqnum;
    ret.status = status_of(r.status);
    if (cmd.number_of_packets > 0) {
        ret.number_of_packets = cmd.number_of_packets;
        ret.start_frame = static_cast<std::int32_t>((r.frame + 1 - cmd.iso.size()) & 0x7FF);
        ret.iso = cmd.iso;
        for (IsoPacket& p : ret.iso) {
            p.status = kStatusOk;
            ret.actual_length += p.actual_length; // the client checks that these add up
        }
        stats_.iso_packets += ret.iso.size();
    } else if (cmd.direction == kDirIn) {
        ret.data = r.data;
        // Never more than the client's buffer (a control read's wLength may ask for more): a
        // controller stops there with an overflow, and vhci-hcd drops a reply that goes beyond.
        if (ret.data.size() > cmd.transfer_buffer_length) {
            ret.data.resize(cmd.transfer_buffer_length);
            if (ret.status == kStatusOk) ret.status = kStatusOverflow;
        }
        ret.actual_length = static_cast<std::uint32_t>(ret.data.size());
        if (ret.status == kStatusOk && (cmd.transfer_flags & kUrbShortNotOk) && cmd.ep != 0 &&
            ret.actual_length < cmd.transfer_buffer_length)
            ret.status = kStatusShortPacket;
    } else {
        ret.actual_length = static_cast<std::uint32_t>(r.actual);
    }
    ++stats_.completed;
    if (ret.status == kStatusStall)
        ++stats_.stalls;
    else if (ret.status != kStatusOk)
        ++stats_.errors;
    if (ret.status == kStatusOk && cmd.ep == 0) after_control(cmd);
    reply(ret);
}

bool TransferEngine::unlink(std::uint32_t seqnum)
{
    auto it = pending_.find(seqnum);
    if (it == pending_.end()) return false;
    const usb::TransferId id = it->second.id;
    if (it->second.control) ++stats_.control_unlinked;
    forget(it);
    // A control transfer cut off mid-way leaves the device in a stage that the next SETUP
    // ends; a bulk transfer loses what it had received so far, as on a real controller.
    host_.controller().cancel(id);
    ++stats_.unlinked;
    return true;
}

void TransferEngine::cancel_all()
{
    pending_.clear();
    pending_bytes_ = 0;
    if (enumerated_) host_.controller().cancel_all();
}

// The host side's data toggles follow the requests that restart them on the device.
void TransferEngine::after_control(const CmdSubmit& cmd)
{
    const std::uint8_t type = cmd.setup[0], req = cmd.setup[1];
    const std::uint16_t value = le16(cmd.setup + 2), index = le16(cmd.setup + 4);
    if (type == usb::kOutDevice && req == usb::kSetConfiguration) {
        device_.configuration_value = static_cast<std::uint8_t>(value);
        reset_toggles(true, 0);
    } else if (type == usb::kOutInterface && req == usb::kSetInterface) {
        reset_toggles(false, static_cast<std::uint8_t>(index));
    } else if (type == usb::kOutEndpoint && req == usb::kClearFeature &&
               value == usb::kEndpointHalt) {
        host_.controller().reset_toggle(host_.address(), static_cast<std::uint8_t>(index & 0x8F));
    }
}

void TransferEngine::reset_toggles(bool all, std::uint8_t interface)
{
    for (const auto& [address, e] : endpoints_) {
        if (all || e.interface == interface)
            host_.controller().reset_toggle(host_.address(), address);
    }
}

void TransferEngine::parse_device(const std::vector<std::uint8_t>& d)
{
    device_.id_vendor = le16(d.data() + 8);
    device_.id_product = le16(d.data() + 10);
    device_.bcd_device = le16(d.data() + 12);
    device_.device_class = d[4];
    device_.device_subclass = d[5];
    device_.device_protocol = d[6];
    device_.num_configurations = d[17];
}

void TransferEngine::parse_configuration(const std::vector<std::uint8_t>& c)
{
    device_.interfaces.clear();
    endpoints_.clear();
    std::uint8_t interface = 0;
    for (std::size_t at = 0; at + 2 <= c.size() && c[at] >= 2 && at + c[at] <= c.size();
         at += c[at]) {
        const std::uint8_t length = c[at], type = c[at + 1];
        if (type == 4 && length >= 9) {
            interface = c[at + 2];
            if (c[at + 3] == 0) // alternate setting 0 stands for the interface in the list
                device_.interfaces.push_back({c[at + 5], c[at + 6], c[at + 7]});
        } else if (type == 5 && length >= 7) {
            static constexpr usb::TransferType kTypes[] = {
                usb::TransferType::Control, usb::TransferType::Isochronous, usb::TransferType::Bulk,
                usb::TransferType::Interrupt};
            EndpointInfo e;
            e.type = kTypes[c[at + 3] & 3];
            e.max_packet = static_cast<std::uint16_t>(le16(c.data() + at + 4) & 0x7FF);
            e.interval = c[at + 6];
            e.interface = interface;
            endpoints_[c[at + 2]] = e;
        }
    }
}

// --- snapshots -------------------------------------------------------------------------------

void TransferEngine::Pending::describe(Archive& a)
{
    a.all(id, control, bytes, cmd.seqnum, cmd.devid, cmd.direction, cmd.ep, cmd.transfer_flags,
          cmd.transfer_buffer_length, cmd.start_frame, cmd.number_of_packets, cmd.interval,
          cmd.setup, cmd.iso);
}

void TransferEngine::describe(Archive& a)
{
    a.section("USB/IP transfers");
    a.all(enumerated_, max_packet0_, pending_, pending_bytes_, device_.configuration_value, stats_);
    if (a.loading()) {
        endpoints_.clear();
        device_.interfaces.clear();
    }
    if (a.loading() && enumerated_) {
        const auto& d = host_.descriptors();
        if (d.device.size() < 18 || d.configuration.size() < 9)
            a.fail("an enumerated device without its descriptors");
        const std::uint8_t configuration = device_.configuration_value;
        parse_device(d.device);
        parse_configuration(d.configuration);
        device_.configuration_value = configuration;
    }
}

} // namespace sim::usbip
