// A USB host as an operating system drives this device: it notices the attach, resets and
// enumerates in the order a real host uses and configures (the generic part, here); then its
// speaker and serial drivers, bound to what the configuration descriptor offers, play sound
// and read and write the virtual COM port like a program holding the port open.
#pragma once

#include "sim/usbhost/configuration.h"
#include "sim/usbhost/serial_driver.h"
#include "sim/usbhost/speaker_driver.h"
#include "sim/usbhost/usb_host_controller.h"
#include "sim/usbhost/usb_protocol.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim {

class UsbHost {
public:
    struct Options {
        std::uint8_t address = 2;         // what SET_ADDRESS assigns
        bool enumerate_on_attach = true;  // reset, enumerate and configure when the device appears
        bool configure = true;            // end enumeration with SET_CONFIGURATION(1)
        unsigned attach_debounce_ms = 10; // from pull-up to the first reset
        unsigned reset_ms = 10;
        unsigned reset_recovery_ms = 10;   // frames run this long after a reset before a request
        unsigned control_timeout_ms = 500; // a control transfer not done by then is cancelled
        std::size_t bulk_in_length = 128;  // one read request on bulk IN, as a serial driver queues
    };

    enum class State { Detached, Attached, Enumerating, Configured, Addressed, Failed };

    struct Descriptors {
        std::vector<std::uint8_t> first_device; // the first 64-byte read, at address 0
        std::vector<std::uint8_t> device;
        std::vector<std::uint8_t> configuration_head; // the 9-byte read
        std::vector<std::uint8_t> configuration;      // the whole read
        std::map<std::uint8_t, std::vector<std::uint8_t>> strings;
        void describe(Archive& a);
    };

    using PortPacket = SerialDriver::PortPacket;

    using ControlDone = std::function<void(const usb::TransferResult&)>;

    UsbHost(Machine& machine, usb::Port& port, Options options);
    UsbHost(Machine& machine, usb::Port& port) : UsbHost(machine, port, Options{}) {}
    ~UsbHost();
    UsbHost(const UsbHost&) = delete;
    UsbHost& operator=(const UsbHost&) = delete;

    usb::HostController& controller() { return controller_; }
    State state() const { return state_; }
    const std::string& failure() const { return failure_; }
    const Descriptors& descriptors() const { return descriptors_; }
    std::uint8_t address() const { return address_; }
    // Every request the host made, with its outcome, oldest first.
    const std::vector<std::string>& log() const { return log_; }
    // Breaches of the protocol the host saw (packets, toggles, sizes, descriptors), in the order
    // they happened: one list that only grows, so entries past an earlier count are the new ones.
    const std::vector<std::string>& problems() const { return controller_.problems(); }
    std::size_t problem_count() const { return controller_.problems().size(); }
    std::uint64_t frames() const { return controller_.frames(); }
    // The interfaces of the configuration descriptor read, and the drivers bound to them.
    const std::vector<usb::InterfaceInfo>& interfaces() const { return interfaces_; }
    SpeakerDriver& speaker() { return speaker_; }
    SerialDriver& serial() { return serial_; }
    // Bumped by every bus reset and detach: work begun before it is stale.
    std::uint64_t generation() const { return generation_; }
    // A line for log(), from a driver.
    void note(std::string line) { log_.push_back(std::move(line)); }

    // Reset, read the descriptors, assign the address and (with Options::configure) configure.
    void enumerate();
    // A bus reset now, whatever is going on; frames run again afterwards. No enumeration follows.
    void bus_reset(std::function<void()> done = {});
    void suspend();
    void resume();

    // Any control transfer at the current address on endpoint 0; `out` is the data stage of a
    // host-to-device request (it may differ from wLength, as a faulty host's would).
    void control(const usb::Request& setup, std::vector<std::uint8_t> out, ControlDone done);
    // The same with a follow-up a snapshot can name instead of a callable.
    enum class After : std::uint8_t { Nothing, SpeakerLive };
    void control_then(const usb::Request& setup, std::vector<std::uint8_t> out, After after);

    // Virtual COM port. A program opening the port makes the driver set the line coding and
    // raise DTR and RTS; from then on bulk IN is read and the notification endpoint polled
    // until it closes.
    void open_port(std::optional<usb::LineCoding> coding = usb::LineCoding{})
    {
        serial_.open(coding);
    }
    void close_port() { serial_.close(); }
    // Only the reading switch, without any class request.
    void read_port(bool reading) { serial_.set_reading(reading); }
    bool port_open() const { return serial_.reading(); }
    void write_port(std::vector<std::uint8_t> bytes) { serial_.write(std::move(bytes)); }
    std::size_t port_write_queued() const { return serial_.write_queued(); }
    const std::vector<std::uint8_t>& port_bytes() const { return serial_.bytes(); }
    const std::vector<PortPacket>& port_packets() const { return serial_.packets(); }
    // Forgets the oldest `count` packets received on the port and their bytes, so that a long
    // run keeps no history; the offsets of the packets kept move down. Returns the bytes forgotten.
    std::size_t forget_port_packets(std::size_t count) { return serial_.forget_packets(count); }
    const std::vector<std::vector<std::uint8_t>>& notifications() const
    {
        return serial_.notifications();
    }
    std::uint64_t bytes_written() const { return serial_.bytes_written(); }

    // Speaker: SET_INTERFACE to the streaming setting, then one isochronous packet of a
    // frame's samples per frame from `source` (which must outlive the stream); stop_audio
    // goes back to alternate setting 0.
    void start_audio(SampleSource& source) { speaker_.start(source); }
    void stop_audio() { speaker_.stop(); }
    bool streaming() const { return speaker_.streaming(); }
    // Leaves out the next `n` packets of the stream, as a host that misses frames does.
    void skip_audio_packets(unsigned n) { speaker_.skip_packets(n); }
    // The samples sent lately, oldest first: at least the last second's worth, whole packets.
    const std::vector<std::int16_t>& sent_samples() const { return speaker_.sent_samples(); }
    std::uint64_t audio_packets() const { return speaker_.packets(); }

    // Snapshots: enumeration state, descriptors, the controller's queue and problems and the
    // drivers, with `source` to play on after a load if sound was playing. Not while the host
    // enumerates or waits for a control request (a load of such a state is refused as well).
    void describe(Archive& a, SampleSource* source);

private:
    void attach_changed(bool attached);
    void debounced();
    void fail(const std::string& why);
    // Runs `work` after `ms` milliseconds unless the host has gone by then.
    void later(unsigned ms, std::function<void()> work);
    void step_enumeration(unsigned step);
    void read_descriptor(unsigned step, const usb::Request& setup, std::vector<std::uint8_t>& into);
    void frame(std::uint64_t number);
    void after_reset(std::function<void()> done);
    void check_descriptors();

    Machine& machine_;
    Options options_;
    usb::HostController controller_;
    State state_ = State::Detached;
    std::string failure_;
    std::uint8_t address_ = 0;
    std::uint16_t max_packet0_ = 64;
    Descriptors descriptors_;
    std::vector<std::string> log_;
    std::optional<Machine::EventId> attach_event_;
    // Control transfers under way, by a number of their own, and their time-outs.
    struct PendingControl {
        usb::Request setup;
        After after = After::Nothing;
        std::uint64_t generation = 0;
        usb::TransferId transfer = 0;
        ControlDone done; // a caller's callable: no snapshot while one waits
        void describe(Archive& a);
    };
    void control_done(std::uint64_t number, const usb::TransferResult& r);
    void read_interfaces(const std::vector<std::uint8_t>& configuration);
    void control_timeout(std::uint64_t number);
    std::map<std::uint64_t, PendingControl> controls_;
    std::map<std::uint64_t, Machine::EventId> control_timers_;
    std::uint64_t next_control_ = 0;
    std::map<std::uint64_t, Machine::EventId> timers_;
    std::uint64_t next_timer_ = 0;
    std::uint64_t generation_ =
        0; // bumped by bus resets, so late callbacks of older work are ignored

    std::vector<usb::InterfaceInfo> interfaces_;
    std::vector<std::uint8_t> interfaces_from_; // the configuration they were read from
    SpeakerDriver speaker_{*this};
    SerialDriver serial_{*this, options_.bulk_in_length};
};

} // namespace sim
