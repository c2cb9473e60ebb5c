// The USB/IP wire format, checked byte by byte against the layout the Linux kernel uses.
#include "sim/usbhost/usb_protocol.h"
#include "sim/usbip/usbip_protocol.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using namespace sim::usbip;

namespace {

// Each byte is widened before its shift, because a plain uint8_t becomes a signed int, and 0x80 or
// more shifted by 24 would reach the sign bit. Bytes 00 01 00 05 give 0x10005. Nothing checks the
// range, so at + 3 must lie inside the vector.
std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at)
{
    return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 |
           std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}

std::uint16_t be16(const std::vector<std::uint8_t>& b, std::size_t at)
{
    return std::uint16_t(b[at] << 8 | b[at + 1]);
}

// The sample device shared by the record and reply tests. The offsets and numbers they expect
// follow from these values, so a change here has to be carried into them.
DeviceInfo board()
{
    DeviceInfo d;
    d.path = "/sys/devices/platform/korvana-sim/usb1/1-1";
    d.busid = "1-1";
    d.busnum = 1;
    d.devnum = 5;
    d.id_vendor = 0x1FC9;
    d.id_product = 0x80A7;
    d.bcd_device = 0x0100;
    d.device_class = 0xEF;
    d.device_subclass = 0x02;
    d.device_protocol = 0x01;
    d.configuration_value = 1;
    d.num_configurations = 1;
    // Class, subclass and protocol of each interface. The record holds just their count; the
    // triples themselves go out in the device list reply.
    d.interfaces = {{1, 1, 0}, {1, 2, 0}, {2, 2, 0}, {10, 0, 0}};
    return d;
}

// Feeds `bytes` to a decoder in pieces of `piece` bytes, collecting every command.
std::vector<Command> decode_in_pieces(const std::vector<std::uint8_t>& bytes, std::size_t piece,
                                      Decoder& d)
{
    std::vector<Command> out;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        // The last piece may be shorter: 304 bytes in pieces of 13 make 23 full ones and a rest of
        // 5, and subspan must not be asked for more than is left.
        d.feed(std::span(bytes).subspan(at, std::min(piece, bytes.size() - at)));
        // One feed can complete several commands, as when the whole stream comes at once, so the
        // decoder is drained before the next piece.
        while (auto c = d.next_command())
            out.push_back(std::move(*c));
    }
    return out;
}

} // namespace

TEST(UsbipDevice, RecordHasTheKernelsLayout)
{
    const auto r = encode_device(board());
    // An assertion that ends the test, since the reads below index the record without a range
    // check.
    ASSERT_EQ(r.size(), kDeviceRecordSize);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data())), board().path);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data() + 256)), "1-1");
    EXPECT_EQ(be32(r, 288), 1u);
    EXPECT_EQ(be32(r, 292), 5u);
    EXPECT_EQ(be32(r, 296), kSpeedFull);
    EXPECT_EQ(be16(r, 300), 0x1FC9);
    EXPECT_EQ(be16(r, 302), 0x80A7);
    EXPECT_EQ(be16(r, 304), 0x0100);
    EXPECT_EQ(r[306], 0xEF);
    EXPECT_EQ(r[307], 0x02);
    EXPECT_EQ(r[308], 0x01);
    EXPECT_EQ(r[309], 1);
    EXPECT_EQ(r[310], 1);
    EXPECT_EQ(r[311], 4);
    // The bus number goes in the upper half and the device number in the lower: 1 << 16 | 5 is
    // 0x10005.
    EXPECT_EQ(board().devid(), 0x10005u);
}

TEST(UsbipDevice, OverlongTextsAreCutAndStayTerminated)
{
    DeviceInfo d = board();
    // Longer than the 32-byte field at 256: 31 characters stay, byte 31 is the terminating zero,
    // and the bus number at 288 must not be overwritten by the rest.
    d.busid = std::string(40, 'b');
    const auto r = encode_device(d);
    ASSERT_EQ(r.size(), kDeviceRecordSize);
    EXPECT_EQ(r[256 + 31], 0);
    EXPECT_EQ(r[256 + 30], 'b');
    EXPECT_EQ(be32(r, 288), 1u);
}

TEST(UsbipOps, DevlistReplyListsDevicesWithTheirInterfaces)
{
    const std::vector<DeviceInfo> devices{board()};
    const auto r = encode_devlist_reply(devices);
    // 12 bytes of version, code, status and device count, then the record, then 4 bytes for each
    // of the four interfaces: the triple and a zero pad.
    ASSERT_EQ(r.size(), 12 + kDeviceRecordSize + 4 * 4);
    EXPECT_EQ(be16(r, 0), kVersion);
    EXPECT_EQ(be16(r, 2), kOpRepDevlist);
    EXPECT_EQ(be32(r, 4), 0u);
    EXPECT_EQ(be32(r, 8), 1u);
    const std::size_t interfaces = 12 + kDeviceRecordSize;
    EXPECT_EQ(std::vector<std::uint8_t>(r.begin() + interfaces, r.end()),
              (std::vector<std::uint8_t>{1, 1, 0, 0, 1, 2, 0, 0, 2, 2, 0, 0, 10, 0, 0, 0}));

    const auto empty = encode_devlist_reply({});
    EXPECT_EQ(empty.size(), 12u);
    EXPECT_EQ(be32(empty, 8), 0u);
}

TEST(UsbipOps, ImportReplyCarriesTheRecordOnlyOnSuccess)
{
    const DeviceInfo d = board();
    const auto ok = encode_import_reply(&d);
    ASSERT_EQ(ok.size(), 8 + kDeviceRecordSize);
    EXPECT_EQ(be16(ok, 2), kOpRepImport);
    EXPECT_EQ(be32(ok, 4), 0u);
    // The 8-byte reply header comes before the record, so the device number at 292 is found at
    // 300.
    EXPECT_EQ(be32(ok, 8 + 292), 5u);

    // A null device stands for a refusal: the reply ends after the status, and a client that
    // waited for a record would hang.
    const auto refused = encode_import_reply(nullptr);
    ASSERT_EQ(refused.size(), 8u);
    EXPECT_NE(be32(refused, 4), 0u);
}

TEST(UsbipOps, RequestsAreDecodedFromAnyPieces)
{
    OpRequest import{kVersion, kOpReqImport, 0, "1-1"};
    const auto bytes = encode(import);
    ASSERT_EQ(bytes.size(), 40u);
    // Single bytes split every field, 7 ends one byte short of the 8-byte header, and 40 is the
    // whole request at once.
    for (std::size_t piece : {1u, 7u, 40u}) {
        Decoder d;
        std::optional<OpRequest> got;
        for (std::size_t at = 0; at < bytes.size() && !got; at += piece) {
            d.feed(std::span(bytes).subspan(at, std::min(piece, bytes.size() - at)));
            got = d.next_op();
        }
        ASSERT_TRUE(got) << "piece " << piece;
        EXPECT_EQ(got->code, kOpReqImport);
        EXPECT_EQ(got->busid, "1-1");
        EXPECT_EQ(d.buffered(), 0u);
    }
    Decoder devlist;
    devlist.feed(encode(OpRequest{kVersion, kOpReqDevlist, 0, {}}));
    auto op = devlist.next_op();
    ASSERT_TRUE(op);
    EXPECT_EQ(op->code, kOpReqDevlist);
}

TEST(UsbipOps, BadVersionOrOperationIsAnError)
{
    struct Case {
        std::uint16_t version, code;
    };
    for (Case c : {Case{0x0106, kOpReqDevlist}, Case{kVersion, 0x8009}}) {
        Decoder d;
        d.feed(encode(OpRequest{c.version, c.code, 0, {}}));
        // An empty result alone could also mean that bytes are still to come; error() tells the
        // two apart.
        EXPECT_FALSE(d.next_op());
        EXPECT_TRUE(d.error()) << std::hex << c.version << " " << c.code;
    }
}

TEST(UsbipCommands, SubmissionsAndUnlinksSurviveAnySplit)
{
    CmdSubmit out_iso;
    out_iso.seqnum = 7;
    out_iso.devid = 0x10005;
    out_iso.direction = kDirOut;
    out_iso.ep = 1;
    out_iso.transfer_flags = 0x0002;
    out_iso.transfer_buffer_length = 128;
    out_iso.number_of_packets = 2;
    out_iso.interval = 1;
    out_iso.data.resize(128);
    // Values that differ by position show a lost, repeated or shifted byte at any split.
    for (std::size_t i = 0; i < 128; ++i)
        out_iso.data[i] = static_cast<std::uint8_t>(i);
    out_iso.iso = {{0, 64, 0, 0}, {64, 64, 0, 0}};

    CmdSubmit control_in;
    control_in.seqnum = 8;
    control_in.direction = kDirIn;
    control_in.transfer_buffer_length = 255; // IN: no data follows the header
    const auto setup = sim::usb::get_descriptor(sim::usb::kDeviceDescriptor, 0, 0xFF).bytes();
    std::copy(setup.begin(), setup.end(), control_in.setup);

    const CmdUnlink unlink{9, 0x10005, kDirOut, 1, 7};

    std::vector<std::uint8_t> stream;
    for (auto part : {encode(out_iso), encode(control_in), encode(unlink)})
        stream.insert(stream.end(), part.begin(), part.end());
    EXPECT_EQ(stream.size(), 48 + 128 + 32 + 48 + 48u);

    // With 48 the first piece is exactly the isochronous header, so the decoder has to hold it
    // until the 128 data bytes and two 16-byte packet descriptors have come.
    for (std::size_t piece : {std::size_t{1}, std::size_t{13}, std::size_t{48}, stream.size()}) {
        Decoder d;
        // A new decoder reads operation requests; this switches it to URB commands and so comes
        // before the first feed.
        d.start_commands();
        const auto cmds = decode_in_pieces(stream, piece, d);
        ASSERT_EQ(cmds.size(), 3u) << "piece " << piece;
        const auto& a = std::get<CmdSubmit>(cmds[0]);
        EXPECT_EQ(a.seqnum, 7u);
        EXPECT_EQ(a.devid, 0x10005u);
        EXPECT_EQ(a.ep, 1u);
        EXPECT_EQ(a.transfer_flags, 0x0002u);
        EXPECT_EQ(a.number_of_packets, 2);
        EXPECT_EQ(a.data, out_iso.data);
        ASSERT_EQ(a.iso.size(), 2u);
        EXPECT_EQ(a.iso[1].offset, 64u);
        EXPECT_EQ(a.iso[1].length, 64u);
        const auto& b = std::get<CmdSubmit>(cmds[1]);
        EXPECT_EQ(b.direction, kDirIn);
        // The length of 255 is what the client will accept. A decoder that waited for that much
        // data would swallow the unlink behind it.
        EXPECT_TRUE(b.data.empty());
        EXPECT_EQ(b.setup[6], 0xFF);
        EXPECT_EQ(b.setup[3], 1);
        const auto& c = std::get<CmdUnlink>(cmds[2]);
        EXPECT_EQ(c.seqnum, 9u);
        EXPECT_EQ(c.unlink_seqnum, 7u);
        EXPECT_EQ(d.buffered(), 0u);
    }
}

TEST(UsbipCommands, HeaderFieldsSitWhereTheKernelPutsThem)
{
    CmdSubmit bulk;
    // Four different bytes, so that a wrong byte order cannot pass.
    bulk.seqnum = 0x01020304;
    bulk.devid = 0x10005;
    bulk.direction = kDirIn;
    bulk.ep = 3;
    bulk.transfer_flags = kUrbShortNotOk;
    bulk.transfer_buffer_length = 128;
    bulk.number_of_packets = 0;
    const auto b = encode(bulk);
    ASSERT_EQ(b.size(), kUrbHeaderSize);
    EXPECT_EQ(be32(b, 0x00), kCmdSubmit);
    EXPECT_EQ(be32(b, 0x04), 0x01020304u);
    EXPECT_EQ(be32(b, 0x08), 0x10005u);
    EXPECT_EQ(be32(b, 0x0C), kDirIn);
    EXPECT_EQ(be32(b, 0x10), 3u);
    EXPECT_EQ(be32(b, 0x14), kUrbShortNotOk);
    EXPECT_EQ(be32(b, 0x18), 128u);
    EXPECT_EQ(be32(b, 0x20), 0u);
}

TEST(UsbipCommands, MalformedSubmissionsStopTheStream)
{
    auto base = [] {
        CmdSubmit c;
        c.direction = kDirIn;
        c.ep = 3;
        c.transfer_buffer_length = 64;
        return c;
    };
    // Each copy breaks one field of a valid submission, so an error can be traced to that field.
    // The two limits are exceeded by exactly one.
    std::vector<CmdSubmit> bad(4, base());
    bad[0].direction = 2;
    bad[1].ep = 16;
    bad[2].transfer_buffer_length = kMaxTransferLength + 1;
    bad[3].number_of_packets = static_cast<std::int32_t>(kMaxIsoPackets) + 1;
    for (const CmdSubmit& c : bad) {
        Decoder d;
        d.start_commands();
        d.feed(encode(c));
        EXPECT_FALSE(d.next_command());
        EXPECT_TRUE(d.error());
    }
    Decoder unknown;
    unknown.start_commands();
    std::vector<std::uint8_t> junk(48, 0);
    // The last byte of the big-endian command word, which makes the command 9.
    junk[3] = 9;
    unknown.feed(junk);
    EXPECT_FALSE(unknown.next_command());
    EXPECT_TRUE(unknown.error());
}

TEST(UsbipReplies, RetSubmitLaysOutStatusDataAndIsoPackets)
{
    RetSubmit in;
    in.seqnum = 42;
    in.status = kStatusOk;
    in.actual_length = 3;
    in.data = {0xFF, 0xFF, 0x10};
    const auto a = encode(in);
    ASSERT_EQ(a.size(), 48 + 3u);
    EXPECT_EQ(be32(a, 0), kRetSubmit);
    EXPECT_EQ(be32(a, 4), 42u);
    EXPECT_EQ(be32(a, 8), 0u); // devid, direction, ep are 0 in replies
    EXPECT_EQ(be32(a, 0x14), 0u);
    EXPECT_EQ(be32(a, 0x18), 3u);
    EXPECT_EQ(a[48], 0xFF);
    EXPECT_EQ(a[50], 0x10);

    RetSubmit iso;
    iso.seqnum = 43;
    iso.actual_length = 128;
    iso.start_frame = 0x123;
    iso.number_of_packets = 2;
    iso.iso = {{0, 64, 64, 0}, {64, 64, 64, 0}};
    const auto b = encode(iso);
    // No data follows although actual_length is 128, as for an OUT transfer: just the header and
    // two descriptors of 16 bytes.
    ASSERT_EQ(b.size(), 48 + 32u);
    EXPECT_EQ(be32(b, 0x1C), 0x123u);
    EXPECT_EQ(be32(b, 0x20), 2u);
    EXPECT_EQ(be32(b, 48 + 16), 64u);     // second packet offset
    EXPECT_EQ(be32(b, 48 + 16 + 8), 64u); // its actual_length

    RetSubmit stall;
    stall.seqnum = 44;
    stall.status = kStatusStall;
    const auto c = encode(stall);
    // The status travels as a two's complement number: -32 becomes 0xFFFFFFE0.
    EXPECT_EQ(be32(c, 0x14), 0xFFFFFFE0u);

    const auto u = encode(RetUnlink{45, kStatusConnReset});
    ASSERT_EQ(u.size(), kUrbHeaderSize);
    EXPECT_EQ(be32(u, 0), kRetUnlink);
    EXPECT_EQ(be32(u, 4), 45u);
    EXPECT_EQ(be32(u, 0x14), static_cast<std::uint32_t>(-104));
}

TEST(UsbipReplies, ClientSideParsesWhatTheServerSends)
{
    RetSubmit in;
    in.seqnum = 5;
    in.actual_length = 2;
    in.data = {1, 2};
    std::vector<std::uint8_t> stream = encode(in);
    const auto u = encode(RetUnlink{6, 0});
    stream.insert(stream.end(), u.begin(), u.end());

    Reply r;
    // A reply's direction field is 0, so its header can't say whether data follows. The client has
    // to remember that by sequence number, and decode_reply asks it here.
    auto is_in = [](std::uint32_t seq) { return seq == 5; };
    EXPECT_EQ(decode_reply(std::span(stream).first(40), is_in, r), 0u);
    // The header and one of two data bytes: 0 means incomplete, and the caller tries again with
    // more.
    EXPECT_EQ(decode_reply(std::span(stream).first(49), is_in, r), 0u);
    const std::size_t n = decode_reply(stream, is_in, r);
    ASSERT_EQ(n, 50u);
    EXPECT_EQ(std::get<RetSubmit>(r).data, (std::vector<std::uint8_t>{1, 2}));
    // The return value is the length consumed, 48 + 2 for the first reply, and the caller moves on
    // by it to reach the next.
    ASSERT_EQ(decode_reply(std::span(stream).subspan(n), is_in, r), 48u);
    EXPECT_EQ(std::get<RetUnlink>(r).seqnum, 6u);
}
