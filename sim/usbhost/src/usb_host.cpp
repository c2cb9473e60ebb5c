#include "sim/usbhost/usb_host.h"

#include <cstdio>

namespace sim {

namespace {

constexpr std::uint8_t kAudioEndpoint = 0x01;
constexpr std::uint8_t kNotifyEndpoint = 0x82;
constexpr std::uint8_t kBulkIn = 0x83;
constexpr std::uint8_t kBulkOut = 0x03;
constexpr std::size_t kSamplesPerPacket = 32;
constexpr unsigned kSetAddressRecoveryMs = 2;
constexpr std::size_t kKeptSamples = 32000; // history of sent samples kept, at least

std::string describe(const usb::Request& s)
{
    char text[64];
    std::snprintf(text, sizeof text, "%02X %02X %04X %04X %04X", s.request_type, s.request, s.value,
                  s.index, s.length);
    return text;
}

// Endpoint addresses of every interface in a configuration descriptor block.
std::map<std::uint8_t, std::vector<std::uint8_t>>
endpoints_by_interface(const std::vector<std::uint8_t>& block)
{
    std::map<std::uint8_t, std::vector<std::uint8_t>> result;
    std::uint8_t interface = 0;
    for (std::size_t at = 0; at + 2 <= block.size() && block[at] >= 2; at += block[at]) {
        if (block[at + 1] == usb::kInterfaceDescriptor && at + 2 < block.size())
            interface = block[at + 2];
        else if (block[at + 1] == usb::kEndpointDescriptor && at + 2 < block.size())
            result[interface].push_back(block[at + 2]);
    }
    return result;
}

} // namespace

UsbHost::UsbHost(Machine& machine, usb::Port& port, Options options)
    : machine_(machine), options_(options), controller_(machine, port)
{
    controller_.on_frame([this](std::uint64_t n) { frame(n); });
    port.on_attach_change([this](bool attached) { attach_changed(attached); });
    if (port.attached()) attach_changed(true);
}

UsbHost::~UsbHost()
{
    for (const auto& [key, event] : timers_)
        machine_.cancel(event);
    if (attach_event_) machine_.cancel(*attach_event_);
    for (const auto& [id, event] : control_timers_)
        machine_.cancel(event);
    controller_.port().on_attach_change({});
}

std::vector<std::string> UsbHost::problems() const
{
    std::vector<std::string> all = controller_.problems();
    all.insert(all.end(), problems_.begin(), problems_.end());
    return all;
}

void UsbHost::attach_changed(bool attached)
{
    ++generation_;
    if (attach_event_) {
        machine_.cancel(*attach_event_);
        attach_event_.reset();
    }
    if (!attached) {
        controller_.stop_frames();
        controller_.cancel_all();
        state_ = State::Detached;
        address_ = 0;
        audio_live_ = false;
        return;
    }
    state_ = State::Attached;
    if (options_.enumerate_on_attach)
        attach_event_ = machine_.schedule(
            machine_.now() + options_.attach_debounce_ms * controller_.cycles_per_ms(), [this] {
                attach_event_.reset();
                enumerate();
            });
}

void UsbHost::later(unsigned ms, std::function<void()> work)
{
    const auto key = next_timer_++;
    timers_[key] = machine_.schedule(machine_.now() + ms * controller_.cycles_per_ms(),
                                     [this, key, work = std::move(work)] {
                                         timers_.erase(key);
                                         work();
                                     });
}

void UsbHost::fail(const std::string& why)
{
    state_ = State::Failed;
    failure_ = why;
    log_.push_back("enumeration failed: " + why);
}

void UsbHost::after_reset(std::function<void()> done)
{
    ++generation_;
    address_ = 0;
    max_packet0_ = 64;
    audio_live_ = false;
    read_.reset();
    poll_.reset();
    controller_.bus_reset(std::move(done), options_.reset_ms);
}

void UsbHost::bus_reset(std::function<void()> done)
{
    log_.push_back("bus reset");
    if (state_ != State::Detached) state_ = State::Attached;
    after_reset(std::move(done));
}

void UsbHost::suspend()
{
    log_.push_back("suspend");
    controller_.stop_frames();
}

void UsbHost::resume()
{
    log_.push_back("resume");
    controller_.port().resume();
    controller_.start_frames();
}

void UsbHost::enumerate()
{
    state_ = State::Enumerating;
    failure_.clear();
    descriptors_ = {};
    step_enumeration(0);
}

void UsbHost::read_descriptor(unsigned step, const usb::Request& setup,
                              std::vector<std::uint8_t>& into)
{
    const auto generation = generation_;
    control(setup, {}, [this, step, setup, generation, &into](const usb::TransferResult& r) {
        if (generation != generation_) return;
        if (r.status != usb::TransferStatus::Completed)
            return fail("GET_DESCRIPTOR " + describe(setup) + " " +
                        std::string(usb::name(r.status)));
        into = r.data;
        step_enumeration(step + 1);
    });
}

// Enumeration as a host operating system does it: a first device descriptor read of up to 64
// bytes at address 0, a second reset, SET_ADDRESS, the device descriptor, the configuration
// descriptor head and then all of it, the strings, SET_CONFIGURATION.
void UsbHost::step_enumeration(unsigned step)
{
    const auto generation = generation_;
    auto& d = descriptors_;
    switch (step) {
    case 0:
    case 2: // after_reset starts a new generation
        return after_reset([this, step, next_generation = generation + 1] {
            later(options_.reset_recovery_ms, [this, step, next_generation] {
                if (next_generation == generation_) step_enumeration(step + 1);
            });
        });
    case 1:
        return read_descriptor(step, usb::get_descriptor(usb::kDeviceDescriptor, 0, 64),
                               d.first_device);
    case 3:
        if (d.first_device.size() < 8)
            return fail("first device descriptor read gave " +
                        std::to_string(d.first_device.size()) + " bytes");
        max_packet0_ = d.first_device[7];
        if (max_packet0_ != 8 && max_packet0_ != 16 && max_packet0_ != 32 && max_packet0_ != 64)
            return fail("bMaxPacketSize0 " + std::to_string(max_packet0_));
        return control(usb::set_address(options_.address), {},
                       [this, generation](const usb::TransferResult& r) {
                           if (generation != generation_) return;
                           if (r.status != usb::TransferStatus::Completed)
                               return fail("SET_ADDRESS " + std::string(usb::name(r.status)));
                           later(kSetAddressRecoveryMs, [this, generation] {
                               if (generation == generation_) step_enumeration(4);
                           });
                       });
    case 4:
        return read_descriptor(step, usb::get_descriptor(usb::kDeviceDescriptor, 0, 18), d.device);
    case 5:
        return read_descriptor(step, usb::get_descriptor(usb::kConfigurationDescriptor, 0, 9),
                               d.configuration_head);
    case 6: {
        if (d.configuration_head.size() < 4)
            return fail("configuration descriptor head of " +
                        std::to_string(d.configuration_head.size()) + " bytes");
        const auto total = std::uint16_t(d.configuration_head[2] | d.configuration_head[3] << 8);
        return read_descriptor(step, usb::get_descriptor(usb::kConfigurationDescriptor, 0, total),
                               d.configuration);
    }
    case 7:
        return read_descriptor(step, usb::get_descriptor(usb::kStringDescriptor, 0, 255),
                               d.strings[0]);
    case 8:
    case 9:
    case 10: {
        // product, manufacturer, serial number, in the order a host asks for them
        static constexpr std::uint8_t kField[] = {15, 14, 16};
        const std::uint8_t index = d.device.size() == 18 ? d.device[kField[step - 8]] : 0;
        if (index == 0) return step_enumeration(step + 1);
        return read_descriptor(
            step, usb::get_descriptor(usb::kStringDescriptor, index, 255, usb::kLanguageEnglishUs),
            d.strings[index]);
    }
    case 11:
        check_descriptors();
        if (!options_.configure) {
            state_ = State::Addressed;
            return;
        }
        return control(
            usb::set_configuration(1), {}, [this, generation](const usb::TransferResult& r) {
                if (generation != generation_) return;
                if (r.status != usb::TransferStatus::Completed)
                    return fail("SET_CONFIGURATION(1) " + std::string(usb::name(r.status)));
                state_ = State::Configured;
                submit_read();
                submit_poll();
            });
    default: return;
    }
}

// What a host checks before it trusts the descriptors: every length adds up.
bool UsbHost::check_descriptors()
{
    const auto before = problems_.size();
    const auto& d = descriptors_;
    if (d.device.size() != 18 || d.device[0] != 18 || d.device[1] != usb::kDeviceDescriptor)
        problems_.push_back("device descriptor is not 18 bytes of type 1");
    const auto& c = d.configuration;
    if (c.size() < 9 || std::size_t(c[2] | c[3] << 8) != c.size())
        problems_.push_back("configuration descriptor block does not match its wTotalLength");
    std::size_t at = 0;
    while (at + 2 <= c.size() && c[at] >= 2)
        at += c[at];
    if (at != c.size())
        problems_.push_back("configuration descriptor lengths run to " + std::to_string(at) +
                            " of " + std::to_string(c.size()) + " bytes");
    for (const auto& [index, s] : d.strings)
        if (s.size() < 2 || s[0] != s.size() || s[1] != usb::kStringDescriptor)
            problems_.push_back("string descriptor " + std::to_string(index) +
                                " has a wrong bLength or type");
    return problems_.size() == before;
}

void UsbHost::control(const usb::Request& setup, std::vector<std::uint8_t> out, ControlDone done)
{
    usb::Transfer t;
    t.address = address_;
    t.endpoint = 0;
    t.type = usb::TransferType::Control;
    t.max_packet = max_packet0_;
    t.setup = setup.bytes();
    t.out = std::move(out);
    const auto id = std::make_shared<usb::TransferId>(0);
    *id = controller_.submit(std::move(t), [this, setup, id,
                                            done = std::move(done)](const usb::TransferResult& r) {
        if (auto timer = control_timers_.find(*id); timer != control_timers_.end()) {
            machine_.cancel(timer->second);
            control_timers_.erase(timer);
        }
        log_.push_back(describe(setup) + " -> " + std::string(usb::name(r.status)) + ", " +
                       std::to_string(r.actual) + " bytes");
        if (r.status == usb::TransferStatus::Completed) {
            const bool standard_out = setup.request_type == usb::kOutDevice ||
                                      setup.request_type == usb::kOutEndpoint ||
                                      setup.request_type == usb::kOutInterface;
            if (standard_out && setup.request == 5)
                address_ = static_cast<std::uint8_t>(setup.value & 0x7F);
            if (standard_out && setup.request == 9) controller_.reset_toggles(address_);
            if (standard_out && setup.request == 11)
                for (auto ep :
                     endpoints_by_interface(descriptors_.configuration)[std::uint8_t(setup.index)])
                    controller_.reset_toggle(address_, ep);
            if (setup.request_type == usb::kOutEndpoint && setup.request == 1 &&
                setup.value == usb::kEndpointHalt)
                controller_.reset_toggle(address_, std::uint8_t(setup.index));
        }
        if (done) done(r);
    });
    control_timers_[*id] = machine_.schedule(
        machine_.now() + options_.control_timeout_ms * controller_.cycles_per_ms(), [this, id] {
            control_timers_.erase(*id);
            controller_.cancel(*id);
        });
}

// --- virtual COM port ------------------------------------------------------------------------

void UsbHost::open_port(std::optional<usb::LineCoding> coding)
{
    if (coding) control(usb::set_line_coding(), coding->bytes(), {});
    control(usb::set_control_line_state(0x0003), {}, {});
    read_port(true);
}

void UsbHost::close_port()
{
    read_port(false);
    control(usb::set_control_line_state(0), {}, {});
}

void UsbHost::read_port(bool reading)
{
    reading_ = reading;
    if (reading) {
        submit_read();
        submit_poll();
        return;
    }
    if (read_) controller_.cancel(*read_);
    if (poll_) controller_.cancel(*poll_);
}

std::size_t UsbHost::forget_port_packets(std::size_t count)
{
    count = std::min(count, port_packets_.size());
    if (count == 0) return 0;
    const std::size_t bytes =
        count < port_packets_.size() ? port_packets_[count].offset : port_bytes_.size();
    port_packets_.erase(port_packets_.begin(),
                        port_packets_.begin() + static_cast<std::ptrdiff_t>(count));
    for (auto& packet : port_packets_)
        packet.offset -= bytes;
    port_bytes_.erase(port_bytes_.begin(),
                      port_bytes_.begin() + static_cast<std::ptrdiff_t>(bytes));
    return bytes;
}

void UsbHost::submit_read()
{
    if (!reading_ || read_ || state_ != State::Configured) return;
    usb::Transfer t;
    t.address = address_;
    t.endpoint = kBulkIn;
    t.type = usb::TransferType::Bulk;
    t.in_length = options_.bulk_in_length;
    read_ = controller_.submit(std::move(t), [this](const usb::TransferResult& r) {
        read_.reset();
        std::size_t offset = port_bytes_.size();
        for (const auto& p : r.packets) {
            port_packets_.push_back({p.at, offset, p.length});
            offset += p.length;
        }
        port_bytes_.insert(port_bytes_.end(), r.data.begin(), r.data.end());
        if (r.status == usb::TransferStatus::Completed)
            submit_read();
        else if (r.status != usb::TransferStatus::Cancelled)
            log_.push_back("bulk IN 0x83 ended " + std::string(usb::name(r.status)));
    });
}

void UsbHost::submit_poll()
{
    if (!reading_ || poll_ || state_ != State::Configured) return;
    usb::Transfer t;
    t.address = address_;
    t.endpoint = kNotifyEndpoint;
    t.type = usb::TransferType::Interrupt;
    t.max_packet = 16;
    t.interval = 2;
    t.in_length = 16;
    poll_ = controller_.submit(std::move(t), [this](const usb::TransferResult& r) {
        poll_.reset();
        if (!r.data.empty()) notifications_.push_back(r.data);
        if (r.status == usb::TransferStatus::Completed)
            submit_poll();
        else if (r.status != usb::TransferStatus::Cancelled)
            log_.push_back("interrupt IN 0x82 ended " + std::string(usb::name(r.status)));
    });
}

void UsbHost::write_port(std::vector<std::uint8_t> bytes)
{
    usb::Transfer t;
    t.address = address_;
    t.endpoint = kBulkOut;
    t.type = usb::TransferType::Bulk;
    t.out = std::move(bytes);
    controller_.submit(std::move(t), [this](const usb::TransferResult& r) {
        bytes_written_ += r.actual;
        if (r.status != usb::TransferStatus::Completed)
            log_.push_back("bulk OUT 0x03 ended " + std::string(usb::name(r.status)));
    });
}

// --- speaker ---------------------------------------------------------------------------------

void UsbHost::start_audio(SampleSource& source)
{
    source_ = &source;
    const auto generation = generation_;
    control(usb::set_interface(1, 1), {}, [this, generation](const usb::TransferResult& r) {
        if (generation == generation_ && r.status == usb::TransferStatus::Completed)
            audio_live_ = true;
    });
}

void UsbHost::stop_audio()
{
    source_ = nullptr;
    audio_live_ = false;
    control(usb::set_interface(1, 0), {}, {});
}

void UsbHost::frame(std::uint64_t)
{
    if (source_ == nullptr || !audio_live_ || state_ != State::Configured) return;
    if (skip_packets_ > 0) {
        --skip_packets_;
        return;
    }
    std::int16_t samples[kSamplesPerPacket];
    source_->fill(samples);
    usb::Transfer t;
    t.address = address_;
    t.endpoint = kAudioEndpoint;
    t.type = usb::TransferType::Isochronous;
    t.iso_lengths = {sizeof samples};
    for (auto s : samples) {
        t.out.push_back(static_cast<std::uint8_t>(s & 0xFF));
        t.out.push_back(static_cast<std::uint8_t>((s >> 8) & 0xFF));
        sent_samples_.push_back(s);
    }
    ++audio_packets_;
    if (sent_samples_.size() >= 2 * kKeptSamples) // a long run keeps only the recent past
        sent_samples_.erase(sent_samples_.begin(), sent_samples_.end() - kKeptSamples);
    controller_.submit(std::move(t), {});
}

} // namespace sim
