/*
 * Turns USB/IP messages into bytes and back, integers most significant byte first. The encoders
 * append fields in wire order through a Writer. A Decoder gathers a client's bytes from feed() and
 * hands out whole messages, operation requests first and URB commands once switched over. An
 * incomplete message consumes nothing, so the caller feeds more and asks again; a malformed one
 * sets error_, after which neither next_op() nor next_command() returns anything. decode_reply()
 * reads the server's answers and keeps no state.
 */
#include "sim/usbip/usbip_protocol.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace sim::usbip {
namespace {

// Holds the vector by reference, so the vector must outlive it. Wider values are built from u8,
// which fixes the byte order whatever the host's is: u32(0x00010203) appends 00 01 02 03.
class Writer {
public:
    explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}
    void u8(std::uint8_t v) { out_.push_back(v); }
    void u16(std::uint16_t v)
    {
        u8(static_cast<std::uint8_t>(v >> 8));
        u8(static_cast<std::uint8_t>(v));
    }
    void u32(std::uint32_t v)
    {
        u16(static_cast<std::uint16_t>(v >> 16));
        u16(static_cast<std::uint16_t>(v));
    }
    void s32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
    void bytes(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
    // A fixed-size text field, zero-padded; an over-long text is cut to leave a terminator.
    void text(const std::string& s, std::size_t size)
    {
        // size must be at least 1, or size - 1 wraps around. In a 256-byte field a 300-character
        // text leaves 255 characters and one zero, a 10-character text 246 zeros.
        const std::size_t n = std::min(s.size(), size - 1);
        out_.insert(out_.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
        out_.insert(out_.end(), size - n, 0);
    }
    void zeros(std::size_t n) { out_.insert(out_.end(), n, 0); }

private:
    std::vector<std::uint8_t>& out_;
};

std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at)
{
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at)
{
    // Each byte is widened before its shift: as a promoted int, a byte of 0x80 or more shifted by
    // 24 would reach the sign bit. No bounds are checked, so callers test the span's size first.
    return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
           static_cast<std::uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

std::int32_t gets32(std::span<const std::uint8_t> b, std::size_t at)
{
    return static_cast<std::int32_t>(get32(b, at));
}

std::string get_text(std::span<const std::uint8_t> b, std::size_t at, std::size_t size)
{
    const auto* begin = b.data() + at;
    // A field with no zero in it gives all its size bytes; the search never leaves the field.
    const auto* end = std::find(begin, begin + size, 0);
    return std::string(begin, end);
}

// The 20 bytes that open a URB message; the encoders that call this add 28 more to fill the
// 48-byte header.
void write_basic(Writer& w, std::uint32_t command, std::uint32_t seqnum, std::uint32_t devid,
                 std::uint32_t direction, std::uint32_t ep)
{
    w.u32(command);
    w.u32(seqnum);
    w.u32(devid);
    w.u32(direction);
    w.u32(ep);
}

void write_iso(Writer& w, const std::vector<IsoPacket>& iso)
{
    for (const IsoPacket& p : iso) {
        w.u32(p.offset);
        w.u32(p.length);
        w.u32(p.actual_length);
        w.s32(p.status);
    }
}

std::vector<IsoPacket> read_iso(std::span<const std::uint8_t> b, std::size_t at, std::size_t count)
{
    std::vector<IsoPacket> iso(count);
    for (std::size_t i = 0; i < count; ++i, at += kIsoDescriptorSize)
        iso[i] = {get32(b, at), get32(b, at + 4), get32(b, at + 8), gets32(b, at + 12)};
    return iso;
}

// Packets that follow a submission: none for non-isochronous transfers, which the kernel
// marks with 0 (and some clients with -1).
std::size_t iso_count(std::int32_t number_of_packets)
{
    return number_of_packets > 0 ? static_cast<std::size_t>(number_of_packets) : 0;
}

// What follows a 48-byte header: `data_length` bytes, then the isochronous descriptors.
// Returns the whole message's size, or 0 while it is incomplete.
std::size_t read_payload(std::span<const std::uint8_t> b, std::size_t data_length,
                         std::int32_t number_of_packets, std::vector<std::uint8_t>& data,
                         std::vector<IsoPacket>& iso)
{
    const std::size_t packets = iso_count(number_of_packets);
    // An OUT submission of 100 bytes with two 16-byte descriptors needs 48 + 100 + 32 = 180 bytes.
    // The header is counted in, so a complete message never returns the 0 that means incomplete.
    const std::size_t size = kUrbHeaderSize + data_length + packets * kIsoDescriptorSize;
    if (b.size() < size) return 0;
    const auto begin = b.begin() + kUrbHeaderSize;
    data.assign(begin, begin + static_cast<std::ptrdiff_t>(data_length));
    iso = read_iso(b, kUrbHeaderSize + data_length, packets);
    return size;
}

} // namespace

// Writes the record without the interface list: the device list appends that itself, and an import
// reply goes without it.
std::vector<std::uint8_t> encode_device(const DeviceInfo& d)
{
    std::vector<std::uint8_t> out;
    out.reserve(kDeviceRecordSize);
    Writer w(out);
    w.text(d.path, 256);
    w.text(d.busid, kBusIdSize);
    w.u32(d.busnum);
    w.u32(d.devnum);
    w.u32(d.speed);
    w.u16(d.id_vendor);
    w.u16(d.id_product);
    w.u16(d.bcd_device);
    w.u8(d.device_class);
    w.u8(d.device_subclass);
    w.u8(d.device_protocol);
    w.u8(d.configuration_value);
    w.u8(d.num_configurations);
    w.u8(static_cast<std::uint8_t>(d.interfaces.size()));
    return out;
}

std::vector<std::uint8_t> encode_devlist_reply(std::span<const DeviceInfo> devices)
{
    std::vector<std::uint8_t> out;
    Writer w(out);
    w.u16(kVersion);
    w.u16(kOpRepDevlist);
    w.u32(0);
    w.u32(static_cast<std::uint32_t>(devices.size()));
    for (const DeviceInfo& d : devices) {
        w.bytes(encode_device(d));
        for (const InterfaceInfo& i : d.interfaces) {
            w.u8(i.cls);
            w.u8(i.subclass);
            w.u8(i.protocol);
            // Padding that rounds each interface up to four bytes.
            w.u8(0);
        }
    }
    return out;
}

std::vector<std::uint8_t> encode_import_reply(const DeviceInfo* device)
{
    std::vector<std::uint8_t> out;
    Writer w(out);
    w.u16(kVersion);
    w.u16(kOpRepImport);
    // A null device gives status 1 and ends the message after its 8-byte header, so a client must
    // look at the status before waiting for a record.
    w.u32(device ? 0 : 1);
    if (device) w.bytes(encode_device(*device));
    return out;
}

std::vector<std::uint8_t> encode(const RetSubmit& r)
{
    std::vector<std::uint8_t> out;
    out.reserve(kUrbHeaderSize + r.data.size() + r.iso.size() * kIsoDescriptorSize);
    Writer w(out);
    // devid, direction and endpoint are not used by the receiver of a reply and stay 0.
    write_basic(w, kRetSubmit, r.seqnum, 0, 0, 0);
    w.s32(r.status);
    w.u32(r.actual_length);
    w.s32(r.start_frame);
    // This count has to agree with iso.size(), as actual_length has to with the data of an IN
    // reply: the receiver works out the message's end from them and would lose its place in the
    // stream.
    w.s32(r.number_of_packets);
    w.s32(r.error_count);
    w.zeros(8);
    w.bytes(r.data);
    write_iso(w, r.iso);
    return out;
}

std::vector<std::uint8_t> encode(const RetUnlink& r)
{
    std::vector<std::uint8_t> out;
    Writer w(out);
    write_basic(w, kRetUnlink, r.seqnum, 0, 0, 0);
    w.s32(r.status);
    w.zeros(24);
    return out;
}

std::vector<std::uint8_t> encode(const OpRequest& r)
{
    std::vector<std::uint8_t> out;
    Writer w(out);
    w.u16(r.version);
    w.u16(r.code);
    w.u32(r.status);
    if (r.code == kOpReqImport) w.text(r.busid, kBusIdSize);
    return out;
}

std::vector<std::uint8_t> encode(const CmdSubmit& c)
{
    std::vector<std::uint8_t> out;
    Writer w(out);
    write_basic(w, kCmdSubmit, c.seqnum, c.devid, c.direction, c.ep);
    w.u32(c.transfer_flags);
    w.u32(c.transfer_buffer_length);
    w.s32(c.start_frame);
    w.s32(c.number_of_packets);
    w.s32(c.interval);
    w.bytes(c.setup);
    // For an IN submission transfer_buffer_length is only the room for the answer, so no data
    // follows the header.
    if (c.direction == kDirOut) w.bytes(c.data);
    write_iso(w, c.iso);
    return out;
}

std::vector<std::uint8_t> encode(const CmdUnlink& c)
{
    std::vector<std::uint8_t> out;
    Writer w(out);
    write_basic(w, kCmdUnlink, c.seqnum, c.devid, c.direction, c.ep);
    w.u32(c.unlink_seqnum);
    w.zeros(24);
    return out;
}

void Decoder::feed(std::span<const std::uint8_t> bytes)
{
    if (pos_ > 0 && pos_ == buffer_.size()) {
        buffer_.clear();
        pos_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::span<const std::uint8_t> Decoder::pending() const
{
    // The span points into buffer_, so it holds only until the next feed() or consume(); the
    // decoders copy out what they need before they consume.
    return std::span<const std::uint8_t>(buffer_).subspan(pos_);
}

void Decoder::consume(std::size_t n)
{
    pos_ += n;
    // Erasing moves the unread rest to the front, so it waits until more has been read than is
    // left. With pos_ at 5000, a buffer of 9000 bytes is compacted by moving 4000, while one of
    // 20000 is left as it is.
    if (pos_ > 4096 && pos_ * 2 > buffer_.size()) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(pos_));
        pos_ = 0;
    }
}

std::optional<OpRequest> Decoder::next_op()
{
    if (commands_ || error_) return std::nullopt;
    const auto b = pending();
    if (b.size() < kOpHeaderSize) return std::nullopt;
    OpRequest r{get16(b, 0), get16(b, 2), get32(b, 4), {}};
    if (r.version != kVersion) {
        error_ = DecodeError{"unsupported USB/IP version " + std::to_string(r.version)};
        return std::nullopt;
    }
    std::size_t size = kOpHeaderSize;
    if (r.code == kOpReqImport) {
        size += kBusIdSize;
        // Nothing has been consumed yet, so the header is parsed again once the bus id has arrived
        // in full.
        if (b.size() < size) return std::nullopt;
        r.busid = get_text(b, kOpHeaderSize, kBusIdSize);
    } else if (r.code != kOpReqDevlist) {
        error_ = DecodeError{"unknown USB/IP operation " + std::to_string(r.code)};
        return std::nullopt;
    }
    consume(size);
    return r;
}

std::optional<Command> Decoder::next_command()
{
    if (!commands_ || error_) return std::nullopt;
    const auto b = pending();
    if (b.size() < kUrbHeaderSize) return std::nullopt;
    const std::uint32_t command = get32(b, 0);
    if (command == kCmdUnlink) {
        CmdUnlink c{get32(b, 4), get32(b, 8), get32(b, 12), get32(b, 16), get32(b, 20)};
        consume(kUrbHeaderSize);
        return c;
    }
    if (command != kCmdSubmit) {
        error_ = DecodeError{"unknown USB/IP command " + std::to_string(command)};
        return std::nullopt;
    }
    CmdSubmit c;
    c.seqnum = get32(b, 4);
    c.devid = get32(b, 8);
    c.direction = get32(b, 12);
    c.ep = get32(b, 16);
    c.transfer_flags = get32(b, 0x14);
    c.transfer_buffer_length = get32(b, 0x18);
    c.start_frame = gets32(b, 0x1C);
    c.number_of_packets = gets32(b, 0x20);
    c.interval = gets32(b, 0x24);
    std::memcpy(c.setup, b.data() + 0x28, 8);
    // Tested before the payload is waited for, so a huge length ends in an error instead of a
    // buffer that grows while the message stays incomplete. A count of -1 passes, since
    // iso_count() takes it as none.
    if (c.direction > kDirIn || c.ep > 15 || c.transfer_buffer_length > kMaxTransferLength ||
        c.number_of_packets > static_cast<std::int32_t>(kMaxIsoPackets) ||
        c.number_of_packets < -1) {
        error_ =
            DecodeError{"malformed USB/IP submission (seqnum " + std::to_string(c.seqnum) + ")"};
        return std::nullopt;
    }
    const std::size_t size = read_payload(b, c.direction == kDirOut ? c.transfer_buffer_length : 0,
                                          c.number_of_packets, c.data, c.iso);
    if (size == 0) return std::nullopt;
    consume(size);
    return c;
}

// A reply's header does not carry its URB's direction, so is_in has to tell it from the sequence
// number; no data is expected for an OUT URB. Returns the bytes used, or 0 with out untouched
// while the message is incomplete.
std::size_t decode_reply(std::span<const std::uint8_t> b,
                         const std::function<bool(std::uint32_t)>& is_in, Reply& out)
{
    if (b.size() < kUrbHeaderSize) return 0;
    const std::uint32_t command = get32(b, 0);
    if (command == kRetUnlink) {
        out = RetUnlink{get32(b, 4), gets32(b, 0x14)};
        return kUrbHeaderSize;
    }
    RetSubmit r;
    r.seqnum = get32(b, 4);
    r.status = gets32(b, 0x14);
    r.actual_length = get32(b, 0x18);
    r.start_frame = gets32(b, 0x1C);
    r.number_of_packets = gets32(b, 0x20);
    r.error_count = gets32(b, 0x24);
    const std::size_t size =
        read_payload(b, is_in(r.seqnum) ? r.actual_length : 0, r.number_of_packets, r.data, r.iso);
    if (size != 0) out = std::move(r);
    return size;
}

// Text from a client can hold line breaks or terminal codes, so bytes outside 0x20 to 0x7E become
// hex escapes: a newline gives \x0a. The backslash turns into \x5c, so that an escape cannot be
// confused with the same characters sent by the client.
std::string printable(std::string_view text)
{
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += ch;
            continue;
        }
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\x%02x", c);
        out += escape;
    }
    return out;
}

} // namespace sim::usbip
