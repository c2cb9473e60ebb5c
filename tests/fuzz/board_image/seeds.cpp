// Writes the seed corpus of board_image: one input for each kind of host action, in the
// forms the device meets from real hosts and the edges of each.
#include "host_actions.h"
#include "seed_folder.h"

#include <string>

using boardfuzz::ActionWriter;
using boardfuzz::Bytes;

// Each seed is one chain of ActionWriter calls, saved as its bytes under the given name. The order
// of the calls is the order of the actions, so a gap after a request gives the board time to
// answer before the input ends.
int main(int argc, char** argv)
{
    SeedFolder out(argc, argv);
    auto save = [&](const std::string& name, const ActionWriter& w) { out.Save(name, w.bytes()); };

    // The numbers of a setup packet in their order on the wire. In type, bit 7 set means that data
    // goes to the host, so each row of kReads has it: 0x80 standard, 0xA1 class, 0xC0 vendor.
    struct Read {
        const char* name;
        std::uint8_t type, request;
        std::uint16_t value, index, length;
    };
    // For descriptors the high byte of value is the type and the low byte the index: 0x0302 is
    // string 2. The lengths try both sides of the real size: 64 for an 18-byte device descriptor,
    // and 3 for a string, which ends inside its first UTF-16 character.
    static constexpr Read kReads[] = {
        {"device-descriptor", 0x80, 6, 0x0100, 0, 18},
        {"device-descriptor-64", 0x80, 6, 0x0100, 0, 64},
        {"configuration-head", 0x80, 6, 0x0200, 0, 9},
        {"configuration-all", 0x80, 6, 0x0200, 0, 0xFFFF},
        {"string-languages", 0x80, 6, 0x0300, 0, 255},
        {"string-1", 0x80, 6, 0x0301, 0x0409, 255},
        {"string-2-short", 0x80, 6, 0x0302, 0x0409, 3},
        {"string-unknown", 0x80, 6, 0x0309, 0x0409, 255},
        {"qualifier", 0x80, 6, 0x0600, 0, 10},
        {"status-device", 0x80, 0, 0, 0, 2},
        {"status-interface", 0x81, 0, 0, 1, 2},
        {"status-endpoint", 0x82, 0, 0, 0x83, 2},
        {"get-configuration", 0x80, 8, 0, 0, 1},
        {"get-interface", 0x81, 10, 0, 1, 1},
        {"volume-current", 0xA1, 0x81, 0x0200, 0x0200, 2},
        {"volume-minimum", 0xA1, 0x82, 0x0200, 0x0200, 2},
        {"volume-maximum", 0xA1, 0x83, 0x0200, 0x0200, 2},
        {"volume-resolution", 0xA1, 0x84, 0x0200, 0x0200, 2},
        {"mute-current", 0xA1, 0x81, 0x0100, 0x0200, 1},
        {"line-coding", 0xA1, 0x21, 0, 2, 7},
        {"vendor-in", 0xC0, 0x01, 0, 0, 64},
    };
    for (const Read& r : kReads)
        save(r.name,
             ActionWriter().control(r.type, r.request, r.value, r.index, r.length).gap(2000));

    // There is no length here: it is taken from data, so that the two agree in these seeds.
    struct Write {
        const char* name;
        std::uint8_t type, request;
        std::uint16_t value, index;
        Bytes data;
    };
    // Numbers in data are little-endian: 0x80, 0x25 is 0x2580, 9600 baud, followed by stop bits 0,
    // parity 2 (even) and 7 data bits. The short line coding carries 2 of the 7 bytes.
    const Write writes[] = {
        {"set-configuration-0", 0x00, 9, 0, 0, {}},
        {"set-configuration-1", 0x00, 9, 1, 0, {}},
        {"set-interface-off", 0x01, 11, 0, 1, {}},
        {"set-interface-on", 0x01, 11, 1, 1, {}},
        {"halt-bulk-in", 0x02, 3, 0, 0x83, {}},
        {"clear-halt-bulk-out", 0x02, 1, 0, 0x03, {}},
        {"halt-iso", 0x02, 3, 0, 0x01, {}},
        {"mute-on", 0x21, 0x01, 0x0100, 0x0200, {1}},
        {"volume-set", 0x21, 0x01, 0x0200, 0x0200, {0x00, 0xF0}},
        {"line-coding-9600-7e1", 0x21, 0x20, 0, 2, {0x80, 0x25, 0, 0, 0, 2, 7}},
        {"line-coding-short", 0x21, 0x20, 0, 2, {0x00, 0xC2}},
        {"line-state-off", 0x21, 0x22, 0, 2, {}},
        {"send-break", 0x21, 0x23, 0xFFFF, 2, {}},
        {"encapsulated", 0x21, 0x00, 0, 2, Bytes(40, 0x41)},
        {"vendor-out", 0x40, 0x01, 0, 0, Bytes(8, 0x55)},
        {"set-descriptor", 0x00, 7, 0x0100, 0, Bytes(18, 0x12)},
    };
    for (const Write& w : writes)
        save(w.name, ActionWriter()
                         .control(w.type, w.request, w.value, w.index,
                                  static_cast<std::uint16_t>(w.data.size()), w.data)
                         .gap(2000));

    // An empty packet, both sides of 64, and 1023, the most that a full-speed isochronous packet
    // can hold.
    for (std::size_t n : {0, 1, 63, 64, 65, 200, 1023})
        save("iso-" + std::to_string(n), ActionWriter().iso(Bytes(n, 0x5A)).gap(3000));
    // 64 fills one full-speed bulk packet; 200 needs three full ones and a rest of 8.
    for (std::size_t n : {1, 64, 200})
        save("bulk-out-" + std::to_string(n), ActionWriter().bulk_out(Bytes(n, 0x61)).gap(3000));
    const Bytes text{'h', 'e', 'l', 'l', 'o', '\r', '\n'};
    // The second argument packs the format: data bits less 5 in bits 0-1, parity from bit 2, a
    // second stop bit in bit 5. 8n1 is 3, 7e1 is 2 | 2 << 2 = 10, 5o2 is 1 << 2 | 1 << 5 = 36.
    save("uart-115200-8n1", ActionWriter().uart(4, 3, text).gap(5000));
    save("uart-9600-7e1", ActionWriter().uart(0, 2 | 2 << 2, text).gap(10000));
    save("uart-1m-5o2", ActionWriter().uart(7, 0 | 1 << 2 | 1 << 5, Bytes(100, 0xFF)).gap(5000));
    // After the reset the host asks for the device descriptor again, as an enumeration begins.
    save("bus-reset",
         ActionWriter().put(boardfuzz::kBusReset).gap(12000).control(0x80, 6, 0x0100, 0, 64));
    save("suspend-resume",
         ActionWriter().put(boardfuzz::kSuspend).gap(5000).put(boardfuzz::kResume).gap(3000));
    save("raw-in-bulk", ActionWriter().raw_in(3).raw_in(3 | 16).raw_in(2).gap(1000));
    save("raw-out-bulk",
         ActionWriter().raw_out(3, Bytes(64, 0x30)).raw_out(3 | 16, Bytes(10, 0x31)));
    // The device-descriptor request by hand: the eight setup bytes hold value 0x0100 and length
    // 18, low byte first. The empty OUT at the end is the status stage of a control read.
    save("raw-setup-then-in", ActionWriter()
                                  .put(boardfuzz::kRawSetup)
                                  .append({0x80, 6, 0, 1, 0, 0, 18, 0})
                                  .raw_in(0)
                                  .raw_in(0)
                                  .raw_out(0 | 16, {}));
    // The action byte is followed by its argument, 0 to stop and 1 to start; left out, the next
    // byte of the input would be taken for it.
    save("stream-stop-start", ActionWriter()
                                  .put(boardfuzz::kStream)
                                  .put(0)
                                  .gap(3000)
                                  .put(boardfuzz::kStream)
                                  .put(1)
                                  .gap(3000));
    // The argument runs the other way from kStream's: 1 closes the port and 0 opens it.
    save("port-close-open", ActionWriter()
                                .put(boardfuzz::kPort)
                                .put(1)
                                .gap(2000)
                                .put(boardfuzz::kPort)
                                .put(0)
                                .gap(2000));
    // The first request announces 7 bytes but brings 3, and the next setup follows with no gap
    // between them.
    save("cut-by-setup", ActionWriter()
                             .control(0x21, 0x20, 0, 2, 7, {0x00, 0xC2, 1})
                             .control(0x80, 6, 0x0100, 0, 18)
                             .gap(3000));
    save("cancel",
         ActionWriter().control(0x80, 6, 0x0200, 0, 0xFFFF).put(boardfuzz::kCancel).gap(1000));
    return 0;
}
