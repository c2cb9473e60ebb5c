/*
 * Plays the host's serial driver: it picks its endpoints from the parsed interfaces, then keeps
 * one bulk IN read and one notification poll queued while reading is on. Each completion clears
 * its transfer id, stores what arrived and queues the next transfer, so the loop feeds itself
 * until one ends other than Completed. Writes are queued apart from this and only counted. The
 * handlers are registered under named kinds, which lets a snapshot hold transfers that are still
 * queued.
 */
#include "sim/usbhost/serial_driver.h"

#include "sim/usbhost/usb_host.h"

#include "sim/core/archive.h"

#include <cstdio>

namespace sim {

namespace {

std::string endpoint_name(std::uint8_t address)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", address);
    return text;
}

} // namespace

std::optional<SerialDriver::Binding>
SerialDriver::find(const std::vector<usb::InterfaceInfo>& interfaces)
{
    Binding b;
    bool control = false, in = false, out = false;
    for (const auto& i : interfaces) {
        // The first communication interface with an interrupt IN endpoint (type 3) wins; one
        // without it leaves control false, so a later one can still match.
        if (i.interface_class == usb::kCdcCommunicationClass && !control) {
            for (const auto& e : i.endpoints) {
                if (!e.in() || e.type() != 3) continue;
                b.control_interface = i.number;
                b.notify = e.address;
                b.notify_max_packet = e.max_packet;
                b.notify_interval = e.interval;
                control = true;
                break;
            }
        } else if (i.interface_class == usb::kCdcDataClass && !(in && out)) {
            // The two bulk endpoints (type 2) may come from different entries, so an alternate
            // setting without endpoints does no harm.
            for (const auto& e : i.endpoints) {
                if (e.type() != 2) continue;
                if (e.in() && !in) {
                    b.bulk_in = e.address;
                    b.bulk_in_max_packet = e.max_packet;
                    in = true;
                } else if (!e.in() && !out) {
                    b.bulk_out = e.address;
                    b.bulk_out_max_packet = e.max_packet;
                    out = true;
                }
            }
        }
    }
    // All three endpoints are needed; a partial match counts as no serial port.
    if (!control || !in || !out) return std::nullopt;
    return b;
}

std::uint8_t SerialDriver::control_interface() const
{
    return binding_ ? binding_->control_interface : usb::kCdcInterface;
}

void SerialDriver::open(std::optional<usb::LineCoding> coding)
{
    // Without a coding the device keeps the one it has. Neither request is waited for, and the
    // empty callbacks mean their outcome does not come back here.
    if (coding) host_.control(usb::set_line_coding(control_interface()), coding->bytes(), {});
    host_.control(usb::set_control_line_state(0x0003, control_interface()), {}, {});
    set_reading(true);
}

void SerialDriver::close()
{
    set_reading(false);
    host_.control(usb::set_control_line_state(0, control_interface()), {}, {});
}

void SerialDriver::set_reading(bool reading)
{
    // Set before the cancels, so that a transfer completing normally from now on finds it false
    // and is not queued again. The ids stay set until the completion handlers clear them.
    reading_ = reading;
    if (reading) {
        submit_read();
        submit_poll();
        return;
    }
    if (read_) host_.controller().cancel(*read_);
    if (poll_) host_.controller().cancel(*poll_);
}

std::size_t SerialDriver::forget_packets(std::size_t count)
{
    count = std::min(count, packets_.size());
    if (count == 0) return 0;
    // The first kept packet's offset is the number of bytes to drop. With offsets 0, 64 and 100,
    // forgetting two drops 100 bytes and the third packet moves to offset 0.
    const std::size_t bytes = count < packets_.size() ? packets_[count].offset : bytes_.size();
    packets_.erase(packets_.begin(), packets_.begin() + static_cast<std::ptrdiff_t>(count));
    for (auto& packet : packets_)
        packet.offset -= bytes;
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(bytes));
    return bytes;
}

void SerialDriver::submit_read()
{
    // At most one read is outstanding, so calling this again is harmless. Before the host is
    // configured it does nothing.
    if (!reading_ || read_ || !binding_ || host_.state() != UsbHost::State::Configured) return;
    usb::Transfer t;
    t.address = host_.address();
    t.endpoint = binding_->bulk_in;
    t.type = usb::TransferType::Bulk;
    t.max_packet = binding_->bulk_in_max_packet;
    // A read ends when this much has arrived or at a short packet: 128 bytes take two full packets
    // of 64.
    t.in_length = read_length_;
    read_ = host_.controller().submit(std::move(t), usb::Completion::SerialRead);
}

void SerialDriver::read_done(const usb::TransferResult& r)
{
    read_.reset();
    // Offsets count from the end of the bytes already held, so this comes before the insert. With
    // 10 bytes held, packets of 64 and 5 get offsets 10 and 74. Data of a transfer that failed
    // partway is kept too.
    std::size_t offset = bytes_.size();
    for (const auto& p : r.packets) {
        packets_.push_back({p.at, offset, p.length});
        offset += p.length;
    }
    bytes_.insert(bytes_.end(), r.data.begin(), r.data.end());
    // After a cancel or an error nothing is queued; reading resumes only when submit_read is
    // called again, as set_reading(true) does.
    if (r.status == usb::TransferStatus::Completed)
        submit_read();
    else if (r.status != usb::TransferStatus::Cancelled)
        host_.note("bulk IN " + endpoint_name(binding_->bulk_in) + " ended " +
                   std::string(usb::name(r.status)));
}

void SerialDriver::submit_poll()
{
    if (!reading_ || poll_ || !binding_ || host_.state() != UsbHost::State::Configured) return;
    usb::Transfer t;
    t.address = host_.address();
    t.endpoint = binding_->notify;
    t.type = usb::TransferType::Interrupt;
    t.max_packet = binding_->notify_max_packet;
    t.interval = binding_->notify_interval;
    t.in_length = binding_->notify_max_packet;
    poll_ = host_.controller().submit(std::move(t), usb::Completion::SerialPoll);
}

void SerialDriver::poll_done(const usb::TransferResult& r)
{
    poll_.reset();
    // An empty answer is not recorded as a notification, but polling goes on.
    if (!r.data.empty()) notifications_.push_back(r.data);
    if (r.status == usb::TransferStatus::Completed)
        submit_poll();
    else if (r.status != usb::TransferStatus::Cancelled)
        host_.note("interrupt IN " + endpoint_name(binding_->notify) + " ended " +
                   std::string(usb::name(r.status)));
}

void SerialDriver::write(std::vector<std::uint8_t> bytes)
{
    if (!binding_) {
        host_.note("serial: no CDC data interface to write to");
        return;
    }
    usb::Transfer t;
    t.address = host_.address();
    t.endpoint = binding_->bulk_out;
    t.type = usb::TransferType::Bulk;
    t.max_packet = binding_->bulk_out_max_packet;
    t.out = std::move(bytes);
    // Taken before the transfer is moved away. It travels as the tag, so that write_done knows the
    // size asked for.
    const std::size_t size = t.out.size();
    write_queued_ += size;
    host_.controller().submit(std::move(t), usb::Completion::SerialWrite, size);
}

void SerialDriver::write_done(const usb::TransferResult& r, std::size_t size)
{
    // The full size leaves the queue even if less was moved: a write of 100 bytes that stalls
    // after 64 lowers the queue by 100 and raises the total by 64.
    write_queued_ -= size;
    bytes_written_ += r.actual;
    if (r.status != usb::TransferStatus::Completed)
        host_.note("bulk OUT " + endpoint_name(binding_->bulk_out) + " ended " +
                   std::string(usb::name(r.status)));
}

void SerialDriver::attach_completions(usb::HostController& controller)
{
    controller.add_completion(usb::Completion::SerialRead, [this](const usb::TransferResult& r,
                                                                  std::uint64_t) { read_done(r); });
    controller.add_completion(usb::Completion::SerialPoll, [this](const usb::TransferResult& r,
                                                                  std::uint64_t) { poll_done(r); });
    controller.add_completion(usb::Completion::SerialWrite,
                              [this](const usb::TransferResult& r, std::uint64_t size) {
                                  write_done(r, static_cast<std::size_t>(size));
                              });
}

void SerialDriver::describe(Archive& a)
{
    a.section("serial driver");
    // read_ and poll_ name transfers in the controller's queue, so they only make sense when
    // restored together with it.
    a.all(binding_, reading_, read_, poll_, bytes_, packets_, notifications_, bytes_written_,
          write_queued_);
}

} // namespace sim
