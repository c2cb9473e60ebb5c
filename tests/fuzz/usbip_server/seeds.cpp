// Writes the seed corpus of the USB/IP server target: the streams vhci-hcd and the usbip
// tools send in the board's tests and on a desktop (device list; import, then the URBs of
// Linux's enumeration, configuration, the speaker and the virtual COM port; unlinks), one
// file each.
// Usage: fuzz_seeds_usbip_server DIR
#include "seed_folder.h"
#include "sim/usbip/usbip_protocol.h"

#include <array>
#include <string>

using namespace sim::usbip;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The shift binds before the OR, giving 0x00010002: bus number 1 in the high half and device
// number 2 in the low, as USB/IP packs a devid.
constexpr std::uint32_t kDevid = 1u << 16 | 2u;

// Builds one client's byte stream by appending encoded messages. Submissions and unlinks draw
// their numbers from one counter, so no seqnum repeats within a stream, and a returned copy
// carries on counting where it stopped.
class Stream {
public:
    Stream& import(const std::string& busid = "1-1")
    {
        return add(encode(OpRequest{kVersion, kOpReqImport, 0, busid}));
    }
    // The setup bytes are in wire order, and bit 7 of the first gives the direction, so 0x80 reads
    // and 0x22 writes. For a write, the caller must pass as many data bytes as the setup packet
    // announces; nothing here checks it.
    Stream& control(std::array<std::uint8_t, 8> setup, Bytes out = {})
    {
        CmdSubmit c;
        c.ep = 0;
        c.direction = (setup[0] & 0x80) ? kDirIn : kDirOut;
        // The length is little-endian in bytes 6 and 7: {183, 0} gives 183.
        c.transfer_buffer_length = static_cast<std::uint32_t>(setup[6] | setup[7] << 8);
        std::copy(setup.begin(), setup.end(), c.setup);
        c.data = std::move(out);
        return submit(std::move(c));
    }
    // Takes the bare endpoint number, so 0x83 is passed as 3 with kDirIn. For OUT the length must
    // match the data, as with 5 and "hello".
    Stream& bulk(std::uint32_t ep, std::uint32_t direction, std::uint32_t length, Bytes out = {})
    {
        CmdSubmit c;
        c.ep = ep;
        c.direction = direction;
        c.transfer_buffer_length = length;
        c.data = std::move(out);
        return submit(std::move(c));
    }
    Stream& iso(unsigned packets)
    {
        CmdSubmit c;
        c.ep = 1;
        c.direction = kDirOut;
        c.transfer_flags = 0x0002;
        c.number_of_packets = static_cast<std::int32_t>(packets);
        c.transfer_buffer_length = packets * 64;
        c.data.assign(packets * 64, 0x11);
        // Packets lie back to back in the buffer: for 6 of them, offsets run 0, 64 up to 320 in
        // 384 bytes.
        for (std::uint32_t i = 0; i < packets; ++i)
            c.iso.push_back({i * 64, 64, 0, 0});
        return submit(std::move(c));
    }
    // An unlink uses up a seqnum of its own; the argument names the URB to take back.
    Stream& unlink(std::uint32_t seqnum)
    {
        return add(encode(CmdUnlink{next_++, kDevid, kDirOut, 0, seqnum}));
    }
    Stream& add(const Bytes& b)
    {
        bytes_.insert(bytes_.end(), b.begin(), b.end());
        return *this;
    }
    std::uint32_t last() const { return next_ - 1; }
    const Bytes& bytes() const { return bytes_; }

private:
    // Stamps seqnum and devid at the last moment, so the callers above leave both unset.
    Stream& submit(CmdSubmit c)
    {
        c.seqnum = next_++;
        c.devid = kDevid;
        return add(encode(c));
    }
    Bytes bytes_;
    std::uint32_t next_ = 1;
};

// What the kernel sends once the device is attached: descriptors, then the configuration.
Stream Attached()
{
    Stream s;
    // Bytes 2 and 3 hold the descriptor index and type. The import takes no seqnum, so these seven
    // requests are 1 to 7 and the next URB a caller adds is 8.
    s.import()
        .control({0x80, 6, 0, 1, 0, 0, 64, 0})
        .control({0x80, 6, 0, 1, 0, 0, 18, 0})
        .control({0x80, 6, 0, 2, 0, 0, 9, 0})
        .control({0x80, 6, 0, 2, 0, 0, 183, 0})
        .control({0x80, 6, 0, 3, 0, 0, 255, 0})
        .control({0x80, 6, 2, 3, 0x09, 0x04, 255, 0})
        .control({0x00, 9, 1, 0, 0, 0, 0, 0});
    return s;
}

} // namespace

int main(int argc, char** argv)
{
    SeedFolder folder(argc, argv);
    folder.Save("devlist", Stream().add(encode(OpRequest{kVersion, kOpReqDevlist, 0, {}})).bytes());
    folder.Save("import", Stream().import().bytes());
    folder.Save("import-unknown-busid", Stream().import("2-1").bytes());
    folder.Save("enumerate", Attached().bytes());
    folder.Save("set-address", Stream().import().control({0x00, 5, 3, 0, 0, 0, 0, 0}).bytes());
    // Alternate setting 1 of interface 1 is selected before any audio is sent. The three data
    // bytes are a little-endian sampling rate: 0x007D00 is 32000 Hz.
    folder.Save("speaker", Attached()
                               .control({0x01, 11, 1, 0, 1, 0, 0, 0})
                               .control({0x22, 1, 0, 1, 1, 0, 3, 0}, {0x00, 0x7D, 0x00})
                               .control({0xA1, 0x81, 0, 2, 0, 2, 2, 0})
                               .iso(6)
                               .iso(8)
                               .bytes());
    // The line coding is little-endian too: 0x0001C200 is 115200 baud, then one stop bit, no
    // parity and 8 data bits. Value 3 in the next request raises DTR and RTS.
    folder.Save("serial",
                Attached()
                    .control({0x21, 0x20, 0, 0, 2, 0, 7, 0}, {0x00, 0xC2, 0x01, 0, 0, 0, 8})
                    .control({0x21, 0x22, 3, 0, 2, 0, 0, 0})
                    .bulk(3, kDirIn, 128)
                    .bulk(2, kDirIn, 10)
                    .bulk(3, kDirOut, 5, {'h', 'e', 'l', 'l', 'o'})
                    .bytes());
    Stream unlinked = Attached();
    unlinked.bulk(2, kDirIn, 10);
    // Saved before the next read, because last() moves on with each message; here it is 8.
    const std::uint32_t poll = unlinked.last();
    unlinked.bulk(3, kDirIn, 4096);
    folder.Save("unlink", unlinked.unlink(poll).unlink(unlinked.last()).unlink(1).bytes());
    folder.Save("halt", Attached()
                            .control({0x02, 3, 0, 0, 0x83, 0, 0, 0})
                            .bulk(3, kDirIn, 64)
                            .control({0x02, 1, 0, 0, 0x83, 0, 0, 0})
                            .bytes());
    folder.Save("unknown-endpoint",
                Attached().bulk(5, kDirIn, 64).bulk(4, kDirOut, 1, {1}).bytes());
    folder.Save("stall", Attached().control({0xC0, 0x55, 0, 0, 0, 0, 64, 0}).bytes());
    folder.Save("unconfigure", Attached().control({0x00, 9, 0, 0, 0, 0, 0, 0}).bytes());
    return 0;
}
