// A USB host as an operating system drives this device: it notices the attach, resets and
// enumerates in the order a real host uses, configures, and then plays sound into the speaker
// and reads and writes the virtual COM port like a program holding the port open.
#pragma once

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

// Where the sound the host plays comes from; one call per 1 ms packet.
class SampleSource {
public:
    virtual ~SampleSource() = default;
    virtual void fill(std::span<std::int16_t> samples) = 0;
};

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
        std::size_t bulk_in_length = 128;  // one read request on 0x83, as a serial driver queues
    };

    enum class State { Detached, Attached, Enumerating, Configured, Addressed, Failed };

    struct Descriptors {
        std::vector<std::uint8_t> first_device; // the first 64-byte read, at address 0
        std::vector<std::uint8_t> device;
        std::vector<std::uint8_t> configuration_head; // the 9-byte read
        std::vector<std::uint8_t> configuration;      // the whole read
        std::map<std::uint8_t, std::vector<std::uint8_t>> strings;
    };

    struct PortPacket { // one bulk IN packet as received on 0x83
        Cycles at;
        std::size_t offset; // into port_bytes()
        std::size_t length;
    };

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
    // Breaches of the protocol the host saw (packets, toggles, sizes, descriptors).
    std::vector<std::string> problems() const;
    std::uint64_t frames() const { return controller_.frames(); }

    // Reset, read the descriptors, assign the address and (with Options::configure) configure.
    void enumerate();
    // A bus reset now, whatever is going on; frames run again afterwards. No enumeration follows.
    void bus_reset(std::function<void()> done = {});
    void suspend();
    void resume();

    // Any control transfer at the current address on endpoint 0; `out` is the data stage of a
    // host-to-device request (it may differ from wLength, as a faulty host's would).
    void control(const usb::Request& setup, std::vector<std::uint8_t> out, ControlDone done);

    // Virtual COM port. A program opening the port makes the driver set the line coding and
    // raise DTR and RTS; from then on bulk IN 0x83 is read and 0x82 polled until it closes.
    void open_port(std::optional<usb::LineCoding> coding = usb::LineCoding{});
    void close_port();
    // Only the reading switch, without any class request.
    void read_port(bool reading);
    bool port_open() const { return reading_; }
    void write_port(std::vector<std::uint8_t> bytes);
    const std::vector<std::uint8_t>& port_bytes() const { return port_bytes_; }
    const std::vector<PortPacket>& port_packets() const { return port_packets_; }
    // Forgets the oldest `count` packets received on the port and their bytes, so that a long
    // run keeps no history; the offsets of the packets kept move down. Returns the bytes forgotten.
    std::size_t forget_port_packets(std::size_t count);
    const std::vector<std::vector<std::uint8_t>>& notifications() const { return notifications_; }
    std::uint64_t bytes_written() const { return bytes_written_; }

    // Speaker: SET_INTERFACE(1, 1), then one 32-sample isochronous packet per frame from
    // `source` (which must outlive the stream); stop_audio sends SET_INTERFACE(1, 0).
    void start_audio(SampleSource& source);
    void stop_audio();
    bool streaming() const { return source_ != nullptr; }
    // Leaves out the next `n` packets of the stream, as a host that misses frames does.
    void skip_audio_packets(unsigned n) { skip_packets_ += n; }
    // The samples sent lately, oldest first: at least the last second's worth, whole packets.
    const std::vector<std::int16_t>& sent_samples() const { return sent_samples_; }
    std::uint64_t audio_packets() const { return audio_packets_; }

private:
    void attach_changed(bool attached);
    void fail(const std::string& why);
    // Runs `work` after `ms` milliseconds unless the host has gone by then.
    void later(unsigned ms, std::function<void()> work);
    void step_enumeration(unsigned step);
    void read_descriptor(unsigned step, const usb::Request& setup, std::vector<std::uint8_t>& into);
    void submit_read();
    void submit_poll();
    void frame(std::uint64_t number);
    void after_reset(std::function<void()> done);
    bool check_descriptors();

    Machine& machine_;
    Options options_;
    usb::HostController controller_;
    State state_ = State::Detached;
    std::string failure_;
    std::uint8_t address_ = 0;
    std::uint16_t max_packet0_ = 64;
    Descriptors descriptors_;
    std::vector<std::string> log_;
    std::vector<std::string> problems_;
    std::optional<Machine::EventId> attach_event_;
    std::map<usb::TransferId, Machine::EventId> control_timers_;
    std::map<std::uint64_t, Machine::EventId> timers_;
    std::uint64_t next_timer_ = 0;
    std::uint64_t generation_ =
        0; // bumped by bus resets, so late callbacks of older work are ignored

    bool reading_ = false;
    std::optional<usb::TransferId> read_;
    std::optional<usb::TransferId> poll_;
    std::vector<std::uint8_t> port_bytes_;
    std::vector<PortPacket> port_packets_;
    std::vector<std::vector<std::uint8_t>> notifications_;
    std::uint64_t bytes_written_ = 0;

    SampleSource* source_ = nullptr;
    bool audio_live_ = false; // SET_INTERFACE(1, 1) has completed
    std::vector<std::int16_t> sent_samples_;
    std::uint64_t audio_packets_ = 0;
    unsigned skip_packets_ = 0;
};

} // namespace sim
