/*
 * Plays the part of a USB host towards a simulated device: it waits out the attach debounce,
 * enumerates the device, keeps a log of control requests and feeds the speaker and serial drivers.
 * Nothing here blocks: step_enumeration() is a state machine whose steps start a request or a
 * timer, and its end starts the next step. generation_ goes up with each attach change and reset,
 * and a late callback compares its own copy to find that its work is void. Control requests live
 * in controls_ by number, which lets the controller's completion and the timeout find them, also
 * after a snapshot is loaded.
 */
#include "sim/usbhost/usb_host.h"

#include "sim/core/archive.h"

#include <cstdio>

namespace sim {

namespace {

constexpr unsigned kSetAddressRecoveryMs = 2;

std::string request_text(const usb::Request& s)
{
    char text[64];
    std::snprintf(text, sizeof text, "%02X %02X %04X %04X %04X", s.request_type, s.request, s.value,
                  s.index, s.length);
    return text;
}

} // namespace

UsbHost::UsbHost(Machine& machine, usb::Port& port, Options options)
    : machine_(machine), options_(options), controller_(machine, port)
{
    controller_.on_frame([this](std::uint64_t n) { frame(n); });
    serial_.attach_completions(controller_);
    // The handler is registered once by kind, with the request's number as the tag, so a restored
    // transfer can find it without a saved callback.
    controller_.add_completion(
        usb::Completion::HostControl,
        [this](const usb::TransferResult& r, std::uint64_t number) { control_done(number, r); });
    port.on_attach_change([this](bool attached) { attach_changed(attached); });
    // A device that is already plugged in causes no change to report, so its attach is started
    // here, after the callbacks are in place.
    if (port.attached()) attach_changed(true);
}

UsbHost::~UsbHost()
{
    // The scheduled events and the port's callback hold a pointer to this object, so none of them
    // may remain once it is gone.
    for (const auto& [key, event] : timers_)
        machine_.cancel(event);
    if (attach_event_) machine_.cancel(*attach_event_);
    for (const auto& [id, event] : control_timers_)
        machine_.cancel(event);
    controller_.port().on_attach_change({});
}

void UsbHost::attach_changed(bool attached)
{
    // This has to come before cancel_all(): cancelling runs the enumeration's callbacks, and with
    // the old generation they would log a failure for a device that was merely unplugged.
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
        speaker_.reset();
        return;
    }
    state_ = State::Attached;
    if (options_.enumerate_on_attach)
        attach_event_ = machine_.schedule(machine_.now() + options_.attach_debounce_ms *
                                                               controller_.cycles_per_ms(),
                                          [this] { debounced(); });
}

void UsbHost::debounced()
{
    attach_event_.reset();
    enumerate();
}

void UsbHost::later(unsigned ms, std::function<void()> work)
{
    const auto key = next_timer_++;
    timers_[key] = machine_.schedule(machine_.now() + ms * controller_.cycles_per_ms(),
                                     [this, key, work = std::move(work)] {
                                         // The entry goes before the work runs, because the work
                                         // may start timers of its own and a snapshot is refused
                                         // while one is listed.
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
    // The new generation must be in force before the controller's reset cancels the transfers, so
    // that their callbacks stop instead of going on.
    ++generation_;
    address_ = 0;
    // Until the device descriptor has told the real size, endpoint 0 is read with the largest one.
    max_packet0_ = 64;
    speaker_.reset();
    serial_.reset();
    controller_.bus_reset(std::move(done), options_.reset_ms);
}

void UsbHost::bus_reset(std::function<void()> done)
{
    log_.push_back("bus reset");
    // A reset with no device attached must not make one appear.
    if (state_ != State::Detached) state_ = State::Attached;
    after_reset(std::move(done));
}

void UsbHost::suspend()
{
    log_.push_back("suspend");
    // Suspend has no packet of its own: the device takes a bus without frames as the sign.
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
    interfaces_.clear();
    // This goes together with clearing interfaces_. If the old bytes stayed, a device with the
    // same configuration would count as parsed already and the list would remain empty.
    interfaces_from_.clear();
    speaker_.bind(interfaces_);
    serial_.bind(interfaces_);
    step_enumeration(0);
}

void UsbHost::read_descriptor(unsigned step, const usb::Request& setup,
                              std::vector<std::uint8_t>& into)
{
    const auto generation = generation_;
    // The target is held by reference until the answer comes, so it must be a part of descriptors_
    // and not a local variable. An answer from an older generation returns before touching it.
    control(setup, {}, [this, step, setup, generation, &into](const usb::TransferResult& r) {
        if (generation != generation_) return;
        if (r.status != usb::TransferStatus::Completed)
            return fail("GET_DESCRIPTOR " + request_text(setup) + " " +
                        std::string(usb::name(r.status)));
        // A short answer also counts as completed, so the steps that need a certain length check
        // it themselves.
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
        // after_reset() raises the generation by exactly one, hence the +1. If another reset comes
        // during the recovery time, the numbers differ and this chain ends there.
        return after_reset([this, step, next_generation = generation + 1] {
            later(options_.reset_recovery_ms, [this, step, next_generation] {
                if (next_generation == generation_) step_enumeration(step + 1);
            });
        });
    case 1:
        return read_descriptor(step, usb::get_descriptor(usb::kDeviceDescriptor, 0, 64),
                               d.first_device);
    case 3:
        // The packet size of endpoint 0 is byte 7, so eight bytes are the least that will do.
        if (d.first_device.size() < 8)
            return fail("first device descriptor read gave " +
                        std::to_string(d.first_device.size()) + " bytes");
        max_packet0_ = d.first_device[7];
        if (max_packet0_ != 8 && max_packet0_ != 16 && max_packet0_ != 32 && max_packet0_ != 64)
            return fail("bMaxPacketSize0 " + std::to_string(max_packet0_));
        // control_done() switches address_ before it runs this callback, so step 4 already talks
        // to the new address.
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
        // The total length is in bytes 2 and 3, low byte first: 43 00 asks for 67 bytes in the
        // next read.
        const auto total = std::uint16_t(d.configuration_head[2] | d.configuration_head[3] << 8);
        return read_descriptor(step, usb::get_descriptor(usb::kConfigurationDescriptor, 0, total),
                               d.configuration);
    }
    case 7:
        // The interfaces are parsed and bound before SET_CONFIGURATION, so the drivers know their
        // endpoints when the device becomes configured.
        read_interfaces(d.configuration);
        speaker_.bind(interfaces_);
        serial_.bind(interfaces_);
        // String 0 is the list of languages, not a text, and is read without a language.
        return read_descriptor(step, usb::get_descriptor(usb::kStringDescriptor, 0, 255),
                               d.strings[0]);
    case 8:
    case 9:
    case 10: {
        // product, manufacturer, serial number, in the order a host asks for them
        static constexpr std::uint8_t kField[] = {15, 14, 16};
        // Step 8 takes byte 15, step 9 byte 14 and step 10 byte 16. Index 0 means that the device
        // has no such string, and the next step runs at once.
        const std::uint8_t index = d.device.size() == 18 ? d.device[kField[step - 8]] : 0;
        if (index == 0) return step_enumeration(step + 1);
        return read_descriptor(
            step, usb::get_descriptor(usb::kStringDescriptor, index, 255, usb::kLanguageEnglishUs),
            d.strings[index]);
    }
    case 11:
        // Problems found here are only reported; enumeration goes on regardless.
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
                // The speaker sends only in this state, and control_done() has reset the toggles
                // before it is entered.
                state_ = State::Configured;
                serial_.configured();
            });
    default: return;
    }
}

// What a host checks before it trusts the descriptors: every length adds up.
void UsbHost::check_descriptors()
{
    // Into the controller's list, so that every problem keeps its place in time.
    auto problem = [this](const std::string& what) { controller_.report(what); };
    const auto& d = descriptors_;
    if (d.device.size() != 18 || d.device[0] != 18 || d.device[1] != usb::kDeviceDescriptor)
        problem("device descriptor is not 18 bytes of type 1");
    const auto& c = d.configuration;
    if (c.size() < 9 || std::size_t(c[2] | c[3] << 8) != c.size())
        problem("configuration descriptor block does not match its wTotalLength");
    std::size_t at = 0;
    // A length below 2 stops the walk, since a length of 0 would never move it on. Descriptors of
    // 9, 9 and 7 bytes must end exactly at 25; stopping short or running past is reported.
    while (at + 2 <= c.size() && c[at] >= 2)
        at += c[at];
    if (at != c.size())
        problem("configuration descriptor lengths run to " + std::to_string(at) + " of " +
                std::to_string(c.size()) + " bytes");
    for (const auto& [index, s] : d.strings)
        if (s.size() < 2 || s[0] != s.size() || s[1] != usb::kStringDescriptor)
            problem("string descriptor " + std::to_string(index) + " has a wrong bLength or type");
}

void UsbHost::control(const usb::Request& setup, std::vector<std::uint8_t> out, ControlDone done)
{
    control_then(setup, std::move(out), After::Nothing);
    // Numbers only go up, so the last entry is the request just made. Adding the callback
    // afterwards works because submit() queues the transfer and does not run it.
    controls_.rbegin()->second.done = std::move(done);
}

void UsbHost::control_then(const usb::Request& setup, std::vector<std::uint8_t> out, After after)
{
    usb::Transfer t;
    t.address = address_;
    t.endpoint = 0;
    t.type = usb::TransferType::Control;
    t.max_packet = max_packet0_;
    t.setup = setup.bytes();
    t.out = std::move(out);
    const std::uint64_t number = next_control_++;
    controls_[number] = PendingControl{setup, after, generation_, 0, {}};
    controls_[number].transfer =
        controller_.submit(std::move(t), usb::Completion::HostControl, number);
    // The timeout covers the whole transfer. A device that answers NAK forever would never fail by
    // itself, because each NAK clears the controller's error count.
    control_timers_[number] = machine_.schedule(machine_.now() + options_.control_timeout_ms *
                                                                     controller_.cycles_per_ms(),
                                                [this, number] { control_timeout(number); });
}

void UsbHost::control_timeout(std::uint64_t number)
{
    // The timer has fired, so its entry goes first; cancelling leads straight into control_done(),
    // which would otherwise cancel an event that has already run.
    control_timers_.erase(number);
    if (auto c = controls_.find(number); c != controls_.end())
        controller_.cancel(c->second.transfer);
}

void UsbHost::control_done(std::uint64_t number, const usb::TransferResult& r)
{
    const auto found = controls_.find(number);
    if (found == controls_.end()) return;
    // The request is moved out and erased before its callback runs, because the callback may start
    // further requests in the same map.
    PendingControl c = std::move(found->second);
    controls_.erase(found);
    if (auto timer = control_timers_.find(number); timer != control_timers_.end()) {
        machine_.cancel(timer->second);
        control_timers_.erase(timer);
    }
    const usb::Request& setup = c.setup;
    log_.push_back(request_text(setup) + " -> " + std::string(usb::name(r.status)) + ", " +
                   std::to_string(r.actual) + " bytes");
    // A completed standard request has changed the device, and the host's own address and toggles
    // must follow, or the next data packet would look like a repeat.
    if (r.status == usb::TransferStatus::Completed) {
        const bool standard_out = setup.request_type == usb::kOutDevice ||
                                  setup.request_type == usb::kOutEndpoint ||
                                  setup.request_type == usb::kOutInterface;
        if (standard_out && setup.request == usb::kSetAddress)
            address_ = static_cast<std::uint8_t>(setup.value & 0x7F);
        if (standard_out && setup.request == usb::kSetConfiguration)
            controller_.reset_toggles(address_);
        // Selecting an alternate setting restarts only that interface's endpoints at DATA0;
        // SET_CONFIGURATION above restarts those of the whole device.
        if (standard_out && setup.request == usb::kSetInterface)
            for (auto ep : usb::endpoints_of(interfaces_, std::uint8_t(setup.index)))
                controller_.reset_toggle(address_, ep);
        if (setup.request_type == usb::kOutEndpoint && setup.request == usb::kClearFeature &&
            setup.value == usb::kEndpointHalt)
            controller_.reset_toggle(address_, std::uint8_t(setup.index));
    }
    // A reset between the request and its answer makes the selection void, so the generation must
    // still match before the speaker starts.
    if (c.after == After::SpeakerLive && c.generation == generation_ &&
        r.status == usb::TransferStatus::Completed)
        speaker_.set_live();
    // The callback comes last, so that a request it starts already uses the new address and
    // toggles.
    if (c.done) c.done(r);
}

void UsbHost::frame(std::uint64_t)
{
    speaker_.frame();
}

void UsbHost::PendingControl::describe(Archive& a)
{
    // The callback is left out since it cannot be stored; UsbHost::describe() puts off saving
    // while a request has one.
    a.all(setup, after, generation, transfer);
}

void UsbHost::Descriptors::describe(Archive& a)
{
    a.all(first_device, device, configuration_head, configuration, strings);
}

// Parsed again only when the bytes differ from the last ones: a fuzzer loads one state over
// and over.
void UsbHost::read_interfaces(const std::vector<std::uint8_t>& configuration)
{
    // enumerate() clears both members together, so equal bytes mean that interfaces_ still holds
    // their parse.
    if (configuration == interfaces_from_) return;
    interfaces_ = usb::parse_configuration(configuration);
    interfaces_from_ = configuration;
}

void UsbHost::describe(Archive& a, SampleSource* source)
{
    a.section("USB host");
    // These timers carry arbitrary callbacks that no snapshot can hold, so saving has to wait
    // until the list is empty.
    if (a.saving() && !timers_.empty()) a.not_now("the host is enumerating the device");
    if (a.saving())
        for (const auto& [n, c] : controls_)
            if (c.done) a.not_now("a control request of the host is under way");
    a.all(state_, failure_, address_, max_packet0_, descriptors_, log_, next_timer_, generation_,
          controls_, next_control_);
    // The numbers are stored first, so that loading knows which timeouts to rebuild; the events
    // then follow in the same order.
    std::vector<std::uint64_t> timed;
    for (const auto& [n, event] : control_timers_)
        timed.push_back(n);
    a(timed);
    if (a.loading()) control_timers_.clear();
    for (std::uint64_t n : timed)
        a.event(machine_, control_timers_[n], [this, n] { control_timeout(n); });
    a.event(machine_, attach_event_, [this] { debounced(); });
    if (a.loading()) {
        // The interface list is not in the snapshot, being derived from the configuration bytes
        // just loaded.
        read_interfaces(descriptors_.configuration);
        timers_.clear();
    }
    controller_.describe(a);
    speaker_.describe(a, source);
    serial_.describe(a);
}

} // namespace sim
