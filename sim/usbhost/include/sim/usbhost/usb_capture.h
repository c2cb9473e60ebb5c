// A record of the cable: every packet between the host and the device (tokens, data with its
// PID, handshakes, and start-of-frame tokens if asked for) as a pcap file of link type
// LINKTYPE_USB_2_0, with the board's time and the packets' real CRCs, so that packet-level
// USB analysers read it. Each transaction is written whole as it happens, so a run that ends
// in any way leaves a readable file.
#pragma once

#include "sim/core/peripheral.h"
#include "sim/models/usb_bus.h"

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

namespace sim::usb {

// CRC5 of a token's 11 bits as it sits in bits 11-15 of the token's field, and the CRC16 of a
// data packet's payload.
std::uint8_t token_crc5(std::uint16_t bits11);
std::uint16_t data_crc16(std::span<const std::uint8_t> payload);

// Writes the pcap stream to a file descriptor it does not own, never holding up the board: a
// regular file is written as each transaction ends; any other output (a pipe, a named pipe,
// a terminal) takes what it can at once and the rest waits in a bounded queue, and a
// transaction that does not fit is left out whole and counted. A failed write leaves a
// regular file ending with its last whole record.
class PcapWriter {
public:
    static constexpr std::size_t kQueueLimit = std::size_t{1} << 20; // seconds of traffic

    // Writes the file header at once. Throws std::runtime_error if that fails.
    explicit PcapWriter(int fd, std::size_t queue_limit = kQueueLimit);

    // Adds one packet at board time `ns`; commit() ends the transaction: its records are
    // written, queued, or left out together.
    void packet(std::uint64_t ns, std::span<const std::uint8_t> bytes);
    void commit();
    // Writes what the output takes now, waiting up to `wait_ms` for it to take the rest;
    // true once nothing is left.
    bool flush(int wait_ms = 0);

    // False once a write has failed: nothing more is written.
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    // The failure was a pipe whose reader has gone.
    bool reader_gone() const { return reader_gone_; }
    std::uint64_t packets() const { return packets_; } // written or on their way
    std::uint64_t dropped() const { return dropped_; } // left out: the output took too little
    std::uint64_t queued() const;                      // on their way, not yet wholly written

private:
    bool write_all(const std::uint8_t* data, std::size_t size);
    void write_queue();
    void fail(int error_number);

    int fd_;
    bool regular_ = false;
    bool blocking_ = true;
    std::size_t limit_;
    long long whole_end_ = -1; // a regular file: its size up to the last whole record
    std::vector<std::uint8_t> pending_;
    std::uint64_t pending_packets_ = 0;
    std::vector<std::uint8_t> queue_;
    std::size_t queue_start_ = 0;
    struct Batch {
        std::size_t end; // offset in queue_ after its last byte
        std::uint64_t packets;
    };
    std::deque<Batch> batches_; // the transactions in the queue
    std::string error_;
    bool reader_gone_ = false;
    std::uint64_t packets_ = 0, dropped_ = 0;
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

    // Paused, the cable works as before and nothing is written.
    void set_recording(bool on) { recording_ = on; }
    bool recording() const { return recording_; }
    // While the board runs again through a stretch the capture has (the debugger went back),
    // nothing is written either; at the end, when the board is back where it began, the bus
    // is as it was then.
    void set_re_executing(bool on, bool back_where_it_began);

private:
    void begin();
    void token(std::uint8_t pid, std::uint8_t address, std::uint8_t endpoint);
    void data(Toggle toggle, std::span<const std::uint8_t> payload);
    void handshake(Handshake h);
    void emit(std::span<const std::uint8_t> bytes);

    Port& device_;
    const Machine& clock_;
    PcapWriter& writer_;
    bool start_of_frames_;
    bool recording_ = true;
    bool re_executing_ = false;
    std::uint64_t at_ns_ = 0; // when the bus is free for the next packet
    std::uint64_t at_ns_before_ = 0;
};

} // namespace sim::usb
