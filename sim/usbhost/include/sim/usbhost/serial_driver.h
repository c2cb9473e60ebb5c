// The USB host model's CDC-ACM class driver: binds to the CDC communication and data
// interfaces it finds in the configuration descriptor; while a program holds the port open it
// keeps a read queued on bulk IN and polls the notification endpoint.
#pragma once

#include "sim/core/peripheral.h"
#include "sim/usbhost/configuration.h"
#include "sim/usbhost/usb_host_controller.h"
#include "sim/usbhost/usb_protocol.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace sim {

class UsbHost;

class SerialDriver {
public:
    struct Binding {
        std::uint8_t control_interface = 0;
        std::uint8_t bulk_in = 0, bulk_out = 0;
        std::uint16_t bulk_in_max_packet = 0, bulk_out_max_packet = 0;
        std::uint8_t notify = 0; // interrupt IN on the communication interface
        std::uint16_t notify_max_packet = 0;
        std::uint8_t notify_interval = 0;
    };
    // A CDC communication interface with an interrupt IN endpoint and a data interface with
    // bulk IN and OUT; none if the configuration lacks either.
    static std::optional<Binding> find(const std::vector<usb::InterfaceInfo>& interfaces);

    struct PortPacket { // one bulk IN packet as received
        Cycles at;
        std::size_t offset; // into bytes()
        std::size_t length;
    };

    // `read_length`: bytes one read request on bulk IN asks for.
    SerialDriver(UsbHost& host, std::size_t read_length) : host_(host), read_length_(read_length) {}
    // Registers the driver's transfer completions (once, before it submits anything).
    void attach_completions(usb::HostController& controller);
    void describe(Archive& a);

    void bind(const std::vector<usb::InterfaceInfo>& interfaces) { binding_ = find(interfaces); }
    const std::optional<Binding>& binding() const { return binding_; }
    // A bus reset or detach ended the transfers in flight.
    void reset()
    {
        read_.reset();
        poll_.reset();
    }
    // The device is configured: reading resumes if the port is open.
    void configured()
    {
        submit_read();
        submit_poll();
    }

    void open(std::optional<usb::LineCoding> coding);
    void close();
    void set_reading(bool reading);
    bool reading() const { return reading_; }
    void write(std::vector<std::uint8_t> bytes);
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    const std::vector<PortPacket>& packets() const { return packets_; }
    std::size_t forget_packets(std::size_t count);
    const std::vector<std::vector<std::uint8_t>>& notifications() const { return notifications_; }
    std::uint64_t bytes_written() const { return bytes_written_; }
    // Bytes handed to write() whose transfers have not ended yet.
    std::size_t write_queued() const { return write_queued_; }

private:
    void submit_read();
    void submit_poll();
    void read_done(const usb::TransferResult& r);
    void poll_done(const usb::TransferResult& r);
    void write_done(const usb::TransferResult& r, std::size_t size);
    std::uint8_t control_interface() const;

    UsbHost& host_;
    std::size_t read_length_;
    std::optional<Binding> binding_;
    bool reading_ = false;
    std::optional<usb::TransferId> read_;
    std::optional<usb::TransferId> poll_;
    std::vector<std::uint8_t> bytes_;
    std::vector<PortPacket> packets_;
    std::vector<std::vector<std::uint8_t>> notifications_;
    std::uint64_t bytes_written_ = 0;
    std::size_t write_queued_ = 0;
};

} // namespace sim
