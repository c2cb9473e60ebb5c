// A record of the cable: every packet between the host and the device (tokens, data with its
// PID, handshakes, and start-of-frame tokens if asked for) as a pcap file of link type
// LINKTYPE_USB_2_0, with the board's time and the packets' real CRCs, so that packet-level
// USB analysers read it. Each transaction is written whole as it happens, so a run that ends
// in any way leaves a readable file.
#pragma once

#include "sim/core/peripheral.h"
#include "sim/models/usb_bus.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sim::usb {

// CRC5 of a token's 11 bits as it sits in bits 11-15 of the token's field, and the CRC16 of a
// data packet's payload.
std::uint8_t token_crc5(std::uint16_t bits11);
std::uint16_t data_crc16(std::span<const std::uint8_t> payload);

// Writes the pcap stream to a file descriptor (a file or a pipe) it does not own.
class PcapWriter {
public:
    // Writes the file header at once. Throws std::runtime_error if that fails.
    explicit PcapWriter(int fd);

    // Adds one packet at board time `ns`; commit() writes what has been added since the last.
    void packet(std::uint64_t ns, std::span<const std::uint8_t> bytes);
    void commit();
    // False once a write has failed (the reader of a pipe went away): nothing more is written.
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    std::uint64_t packets() const { return packets_; }

private:
    bool write_all(const std::uint8_t* data, std::size_t size);

    int fd_;
    std::vector<std::uint8_t> pending_;
    std::string error_;
    std::uint64_t packets_ = 0;
};

// Sits on the cable between a host model and the device and records what passes.
class CapturePort final : public Port {
public:
    CapturePort(Port& device, const Machine& clock, PcapWriter& writer, bool start_of_frames);

    bool attached() const override { return device_.attached(); }
    void on_attach_change(std::function<void(bool)> listener) override
    {
        device_.on_attach_change(std::move(listener));
    }
    void bus_reset() override { device_.bus_reset(); }
    void start_of_frame(std::uint16_t frame) override;
    void resume() override { device_.resume(); }
    Handshake setup(std::uint8_t address, std::uint8_t endpoint, const SetupBytes& packet) override;
    Handshake out(std::uint8_t address, std::uint8_t endpoint, Toggle toggle,
                  std::span<const std::uint8_t> data) override;
    InAnswer in(std::uint8_t address, std::uint8_t endpoint, bool host_acks) override;

private:
    void token(std::uint8_t pid, std::uint8_t address, std::uint8_t endpoint);
    void data(Toggle toggle, std::span<const std::uint8_t> payload);
    void handshake(Handshake h);
    void emit(std::span<const std::uint8_t> bytes);

    Port& device_;
    const Machine& clock_;
    PcapWriter& writer_;
    bool start_of_frames_;
    std::uint64_t at_ns_ = 0; // time of the next packet within the transaction
};

} // namespace sim::usb
