// USB/IP wire format as the Linux vhci-hcd driver speaks it: the device list and import
// operations that open a connection, then URB submissions and unlinks with their replies.
// All fields on the wire are big-endian; the setup packet inside a submission is kept raw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sim::usbip {

inline constexpr std::uint16_t kVersion = 0x0111;
inline constexpr std::uint16_t kOpReqDevlist = 0x8005;
inline constexpr std::uint16_t kOpRepDevlist = 0x0005;
inline constexpr std::uint16_t kOpReqImport = 0x8003;
inline constexpr std::uint16_t kOpRepImport = 0x0003;

inline constexpr std::uint32_t kCmdSubmit = 1;
inline constexpr std::uint32_t kCmdUnlink = 2;
inline constexpr std::uint32_t kRetSubmit = 3;
inline constexpr std::uint32_t kRetUnlink = 4;

inline constexpr std::uint32_t kDirOut = 0;
inline constexpr std::uint32_t kDirIn = 1;

inline constexpr std::uint32_t kSpeedFull = 2;

inline constexpr std::size_t kOpHeaderSize = 8;
inline constexpr std::size_t kBusIdSize = 32;
inline constexpr std::size_t kDeviceRecordSize = 312;
inline constexpr std::size_t kUrbHeaderSize = 48;
inline constexpr std::size_t kIsoDescriptorSize = 16;

// Limits beyond which a peer is treated as broken rather than served.
inline constexpr std::uint32_t kMaxTransferLength = 1u << 20;
inline constexpr std::uint32_t kMaxIsoPackets = 1024;
// The longest command the decoder ever holds: header, OUT data and iso descriptors.
inline constexpr std::size_t kMaxCommandSize =
    kUrbHeaderSize + kMaxTransferLength + kMaxIsoPackets * kIsoDescriptorSize;
// An import request, the longest operation request.
inline constexpr std::size_t kMaxOpRequestSize = kOpHeaderSize + kBusIdSize;

// Negative errno values the kernel expects in status fields.
inline constexpr std::int32_t kStatusOk = 0;
inline constexpr std::int32_t kStatusStall = -32;        // -EPIPE
inline constexpr std::int32_t kStatusConnReset = -104;   // -ECONNRESET
inline constexpr std::int32_t kStatusNoDevice = -19;     // -ENODEV
inline constexpr std::int32_t kStatusOverflow = -75;     // -EOVERFLOW
inline constexpr std::int32_t kStatusShortPacket = -121; // -EREMOTEIO
inline constexpr std::int32_t kStatusProtocol = -71;     // -EPROTO
inline constexpr std::int32_t kStatusInvalid = -22;      // -EINVAL
inline constexpr std::int32_t kStatusMessageSize = -90;  // -EMSGSIZE
inline constexpr std::int32_t kStatusBadRequest = -53;   // -EBADR

// transfer_flags bits the server honours.
inline constexpr std::uint32_t kUrbShortNotOk = 0x0001;
inline constexpr std::uint32_t kUrbZeroPacket = 0x0040;

struct InterfaceInfo {
    std::uint8_t cls = 0, subclass = 0, protocol = 0;
};

// What the device list and the import reply announce about one exported device.
struct DeviceInfo {
    std::string path;
    std::string busid;
    std::uint32_t busnum = 0, devnum = 0, speed = kSpeedFull;
    std::uint16_t id_vendor = 0, id_product = 0, bcd_device = 0;
    std::uint8_t device_class = 0, device_subclass = 0, device_protocol = 0;
    std::uint8_t configuration_value = 0, num_configurations = 0;
    std::vector<InterfaceInfo> interfaces;

    std::uint32_t devid() const { return busnum << 16 | devnum; }
};

struct IsoPacket {
    std::uint32_t offset = 0, length = 0, actual_length = 0;
    std::int32_t status = 0;
};

// Requests that open a connection.
struct OpRequest {
    std::uint16_t version = 0, code = 0;
    std::uint32_t status = 0;
    std::string busid; // OP_REQ_IMPORT only
};

struct CmdSubmit {
    std::uint32_t seqnum = 0, devid = 0, direction = 0, ep = 0;
    std::uint32_t transfer_flags = 0, transfer_buffer_length = 0;
    std::int32_t start_frame = 0;
    std::int32_t number_of_packets = 0; // 0 (or -1) for non-isochronous transfers
    std::int32_t interval = 0;
    std::uint8_t setup[8] = {};
    std::vector<std::uint8_t> data; // OUT data, transfer_buffer_length bytes
    std::vector<IsoPacket> iso;
};

struct CmdUnlink {
    std::uint32_t seqnum = 0, devid = 0, direction = 0, ep = 0;
    std::uint32_t unlink_seqnum = 0;
};

struct RetSubmit {
    std::uint32_t seqnum = 0;
    std::int32_t status = 0;
    std::uint32_t actual_length = 0;
    std::int32_t start_frame = 0;
    std::int32_t number_of_packets = 0;
    std::int32_t error_count = 0;
    std::vector<std::uint8_t> data; // IN data, actual_length bytes
    std::vector<IsoPacket> iso;
};

struct RetUnlink {
    std::uint32_t seqnum = 0;
    std::int32_t status = 0;
};

using Command = std::variant<CmdSubmit, CmdUnlink>;

std::vector<std::uint8_t> encode_device(const DeviceInfo& device);
std::vector<std::uint8_t> encode_devlist_reply(std::span<const DeviceInfo> devices);
// Status 0 with the device's record, or a non-zero status alone.
std::vector<std::uint8_t> encode_import_reply(const DeviceInfo* device);
std::vector<std::uint8_t> encode(const RetSubmit& ret);
std::vector<std::uint8_t> encode(const RetUnlink& ret);

// Encoders of the client's side, used by tests and tools that act as the kernel.
std::vector<std::uint8_t> encode(const OpRequest& request);
std::vector<std::uint8_t> encode(const CmdSubmit& cmd);
std::vector<std::uint8_t> encode(const CmdUnlink& cmd);

// A malformed or unsupported stream; the connection cannot continue.
struct DecodeError {
    std::string message;
};

// Cuts the byte stream of one connection into messages: first one operation request,
// then URB commands. Bytes may arrive in any pieces.
class Decoder {
public:
    void feed(std::span<const std::uint8_t> bytes);

    // The operation request, once complete (before any command).
    std::optional<OpRequest> next_op();
    // The next complete command, once the operation phase is over.
    std::optional<Command> next_command();
    // Switches to URB commands (after a successful import).
    void start_commands() { commands_ = true; }

    const std::optional<DecodeError>& error() const { return error_; }
    std::size_t buffered() const { return buffer_.size() - pos_; }

private:
    std::span<const std::uint8_t> pending() const;
    void consume(std::size_t n);

    std::vector<std::uint8_t> buffer_;
    std::size_t pos_ = 0;
    bool commands_ = false;
    std::optional<DecodeError> error_;
};

using Reply = std::variant<RetSubmit, RetUnlink>;

// Parses one reply from the server's side, for tests acting as the kernel: returns the
// bytes consumed, or 0 while incomplete. IN data follows a RET_SUBMIT only when `is_in`
// says the submission with that seqnum was an IN transfer.
std::size_t decode_reply(std::span<const std::uint8_t> bytes,
                         const std::function<bool(std::uint32_t)>& is_in, Reply& out);

// Text a peer sent, fit to print on a terminal: control and non-ASCII bytes and the
// backslash become \xNN escapes.
std::string printable(std::string_view text);

} // namespace sim::usbip
