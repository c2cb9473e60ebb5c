// The fuzzer's bytes as a sequence of events at the USB stack's edge: what the controller
// and the UART would raise. One header for the decoder in the fuzz target and the encoder
// that writes the seed corpus, so both read the same format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace usbfuzz {

using Bytes = std::vector<std::uint8_t>;

// Each event starts with one byte, taken modulo kOpCount.
//   Setup        8 bytes: a SETUP packet on EP0
//   Out0         n, n bytes: an OUT data packet on EP0 (n taken modulo 65)
//   In0          EP0 IN buffer sent
//   BusReset, Suspend, Resume
//   Frame        n, n bytes: start of frame, with an isochronous packet on 0x01 (n = 0: none)
//   IsoEvent     an endpoint interrupt of 0x01
//   BulkOut      n, n bytes: a packet on 0x03
//   BulkIn       0x83 IN buffer sent
//   NotifyIn     0x82 IN buffer sent
//   Uart         n, n bytes, line status: bytes and errors the UART received (n modulo 129)
//   ControlRead  8 bytes: a whole control transfer with an IN data stage
//   ControlWrite 8 bytes, n, n bytes: a whole control transfer with n bytes of OUT data
//   FrameSend    the main loop hands a spectrum frame to 0x83 if it is idle
enum Op : std::uint8_t {
    kSetup,
    kOut0,
    kIn0,
    kBusReset,
    kSuspend,
    kResume,
    kFrame,
    kIsoEvent,
    kBulkOut,
    kBulkIn,
    kNotifyIn,
    kUart,
    kControlRead,
    kControlWrite,
    kFrameSend,
    kOpCount
};

inline constexpr std::size_t kMaxPacket = 64;   // every endpoint's buffer in the controller
inline constexpr std::size_t kMaxUartRun = 128; // the UART's receive ring

struct Setup {
    std::uint8_t bytes[8] = {};
    std::uint8_t bmRequestType() const { return bytes[0]; }
    std::uint8_t bRequest() const { return bytes[1]; }
    std::uint16_t wValue() const { return static_cast<std::uint16_t>(bytes[2] | bytes[3] << 8); }
    std::uint16_t wIndex() const { return static_cast<std::uint16_t>(bytes[4] | bytes[5] << 8); }
    std::uint16_t wLength() const { return static_cast<std::uint16_t>(bytes[6] | bytes[7] << 8); }
};

inline Setup MakeSetup(std::uint8_t type, std::uint8_t request, std::uint16_t value,
                       std::uint16_t index, std::uint16_t length)
{
    return {{type, request, static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
             static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(index >> 8),
             static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8)}};
}

// Reads events; past the end every read gives zeros and done() holds.
class EventReader {
public:
    EventReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool done() const { return at_ >= size_; }
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::uint8_t peek() const { return at_ < size_ ? data_[at_] : 0; }
    Op op() { return static_cast<Op>(byte() % kOpCount); }
    Setup setup()
    {
        Setup s;
        for (std::uint8_t& b : s.bytes)
            b = byte();
        return s;
    }
    // A length byte taken modulo limit + 1, then that many bytes (fewer at the end).
    Bytes packet(std::size_t limit)
    {
        const std::size_t n = byte() % (limit + 1);
        Bytes p;
        for (std::size_t i = 0; i < n && !done(); ++i)
            p.push_back(byte());
        return p;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

class EventWriter {
public:
    EventWriter& op(Op o)
    {
        out_.push_back(o);
        return *this;
    }
    EventWriter& setup(Op o, const Setup& s)
    {
        op(o);
        out_.insert(out_.end(), std::begin(s.bytes), std::end(s.bytes));
        return *this;
    }
    EventWriter& packet(Op o, const Bytes& p)
    {
        op(o);
        out_.push_back(static_cast<std::uint8_t>(p.size()));
        out_.insert(out_.end(), p.begin(), p.end());
        return *this;
    }
    EventWriter& write(const Setup& s, const Bytes& data)
    {
        setup(kControlWrite, s);
        out_.push_back(static_cast<std::uint8_t>(data.size()));
        out_.insert(out_.end(), data.begin(), data.end());
        return *this;
    }
    EventWriter& uart(const Bytes& data, std::uint8_t line_state)
    {
        packet(kUart, data);
        out_.push_back(line_state);
        return *this;
    }
    const Bytes& bytes() const { return out_; }

private:
    Bytes out_;
};

} // namespace usbfuzz
