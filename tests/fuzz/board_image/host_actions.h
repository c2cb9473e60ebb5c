// The fuzzer's bytes as what a host does to the board: one header for the decoder in the fuzz
// target and the encoder that writes the seed corpus, so both read the same format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace boardfuzz {

using Bytes = std::vector<std::uint8_t>;

// Each action starts with one byte, taken modulo kActionCount; little-endian fields.
//   Control    8 SETUP bytes, n, n bytes: a control transfer with that SETUP; n is the OUT
//              data stage of a host-to-device request (n = 255: as long as wLength asks, up
//              to 255 bytes of the input then zeros), ignored for device-to-host ones
//   RawSetup   8 bytes: a SETUP transaction on EP0 alone
//   RawOut     e, n, n bytes: one OUT data packet on endpoint e & 15, DATA1 if e & 16
//   RawIn      e: one IN token to endpoint e & 15; the host's ACK lost if e & 16
//   Iso        2-byte n, n bytes: one isochronous packet of any size on the speaker endpoint
//   BulkOut    n, n bytes: the serial driver writes them to the port
//   Uart       rate, format, n, n bytes: the UART's receive wire at any line coding
//   BusReset, Suspend, Resume
//   Gap        2-byte t: t microseconds of board time
//   Stream     on/off: the speaker driver starts or stops streaming
//   Port       what: the serial port opened, closed, its reads stopped or resumed
//   Cancel     every transfer the host has queued is dropped
enum Action : std::uint8_t {
    kControl,
    kRawSetup,
    kRawOut,
    kRawIn,
    kIso,
    kBulkOut,
    kUart,
    kBusReset,
    kSuspend,
    kResume,
    kGap,
    kStream,
    kPort,
    kCancel,
    kActionCount
};

inline constexpr std::uint8_t kWholeLength = 255;

// Reads actions; past the end every read gives zeros and done() holds.
class ActionReader {
public:
    ActionReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool done() const { return at_ >= size_; }
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::uint16_t word()
    {
        const std::uint8_t low = byte();
        return static_cast<std::uint16_t>(low | byte() << 8);
    }
    Action action() { return static_cast<Action>(byte() % kActionCount); }
    Bytes bytes(std::size_t n)
    {
        Bytes b(n);
        for (auto& x : b)
            x = byte();
        return b;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// Writes actions, for the seed corpus.
class ActionWriter {
public:
    ActionWriter& control(std::uint8_t type, std::uint8_t request, std::uint16_t value,
                          std::uint16_t index, std::uint16_t length, const Bytes& data = {})
    {
        put(kControl).put(type).put(request).word(value).word(index).word(length);
        put(static_cast<std::uint8_t>(data.size()));
        return append(data);
    }
    ActionWriter& raw_out(std::uint8_t endpoint, const Bytes& data)
    {
        return put(kRawOut).put(endpoint).put(static_cast<std::uint8_t>(data.size())).append(data);
    }
    ActionWriter& raw_in(std::uint8_t endpoint) { return put(kRawIn).put(endpoint); }
    ActionWriter& iso(const Bytes& data)
    {
        return put(kIso).word(static_cast<std::uint16_t>(data.size())).append(data);
    }
    ActionWriter& bulk_out(const Bytes& data)
    {
        return put(kBulkOut).put(static_cast<std::uint8_t>(data.size())).append(data);
    }
    ActionWriter& uart(std::uint8_t rate, std::uint8_t format, const Bytes& data)
    {
        return put(kUart)
            .put(rate)
            .put(format)
            .put(static_cast<std::uint8_t>(data.size()))
            .append(data);
    }
    ActionWriter& gap(std::uint16_t us) { return put(kGap).word(us); }
    ActionWriter& put(std::uint8_t b)
    {
        bytes_.push_back(b);
        return *this;
    }
    ActionWriter& word(std::uint16_t w)
    {
        return put(static_cast<std::uint8_t>(w)).put(static_cast<std::uint8_t>(w >> 8));
    }
    ActionWriter& append(const Bytes& data)
    {
        bytes_.insert(bytes_.end(), data.begin(), data.end());
        return *this;
    }
    const Bytes& bytes() const { return bytes_; }

private:
    Bytes bytes_;
};

} // namespace boardfuzz
