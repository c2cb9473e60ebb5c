// Writes the seed corpus of the USB stack target: the traffic the board's tests put on the
// cable (enumeration as Linux does it, audio streaming, the virtual COM port, class
// requests, halts) and the misbehaving hosts the hostile-host tests play, one file each.
// Usage: fuzz_seeds_usb_stack DIR
#include <string>

#include "seed_folder.h"
#include "usb_events.h"

using namespace usbfuzz;

namespace {

// bmRequestType values: bit 7 is the direction, bits 6 and 5 the type, the low bits the recipient.
// 0xA1 is 0x80 (IN) + 0x20 (class) + 0x01 (interface).
constexpr uint8_t kDevIn = 0x80, kDevOut = 0x00, kIfIn = 0x81, kIfOut = 0x01, kEpIn = 0x82,
                  kEpOut = 0x02, kClassIfIn = 0xA1, kClassIfOut = 0x21;
constexpr uint16_t kFeatureUnit = 0x0200;                          // feature unit 2 on interface 0
// The rate is little-endian: 00 C2 01 00 is 0x0001C200. Then come stop bits, parity and data bits.
const Bytes kLineCoding{0x00, 0xC2, 0x01, 0x00, 0x00, 0x00, 0x08}; // 115200 8N1

// 37 is odd, so the values repeat only after 256 bytes (0, 37, 74, ... and 259 wraps to 3 at i =
// 7). Within one packet each byte differs, so a byte stored at the wrong place shows up in the
// target's comparisons.
Bytes Tone(size_t n)
{
    Bytes p;
    for (size_t i = 0; i < n; ++i)
        p.push_back(static_cast<uint8_t>(i * 37));
    return p;
}

// Linux's enumeration: a 64-byte device descriptor read, address, the descriptors, configuration.
EventWriter Enumerated()
{
    EventWriter w;
    w.setup(kControlRead, MakeSetup(kDevIn, 6, 0x0100, 0, 64)).op(kBusReset);
    w.write(MakeSetup(kDevOut, 5, 2, 0, 0), {});
    w.setup(kControlRead, MakeSetup(kDevIn, 6, 0x0100, 0, 18));
    w.setup(kControlRead, MakeSetup(kDevIn, 6, 0x0200, 0, 9));
    // A real host takes this length from the 9-byte header it has just read. A seed cannot react
    // to answers, so the number is fixed here.
    w.setup(kControlRead, MakeSetup(kDevIn, 6, 0x0200, 0, 183));
    // The high byte of wValue is the descriptor type (3, string) and the low byte the index,
    // giving 0x0300 to 0x0303.
    for (uint16_t i = 0; i < 4; ++i)
        w.setup(kControlRead, MakeSetup(kDevIn, 6, static_cast<uint16_t>(0x0300 | i), 0x0409, 255));
    // Has to precede traffic on the other endpoints: the target's model enables them only in a
    // configured device, and it skips their events until then.
    w.write(MakeSetup(kDevOut, 9, 1, 0, 0), {});
    return w;
}

// Selecting alternate setting 1 of interface 1 enables isochronous endpoint 0x01. Without it the
// target would not deliver the packets of the frames that follow.
EventWriter Streaming()
{
    EventWriter w = Enumerated();
    w.write(MakeSetup(kIfOut, 11, 1, 1, 0), {});
    for (int i = 0; i < 6; ++i)
        w.packet(kFrame, Tone(64)).op(kIsoEvent);
    return w;
}

// The same request as single steps: SETUP, each IN packet, the status stage.
EventWriter Stepped(EventWriter w, const Setup& s, int in_packets)
{
    // Takes its own copy of the writer, so calls can be nested. A kIn0 without an armed buffer is
    // skipped by the target, so too high a count does no harm, while too low a count sends the
    // status stage before the data is collected.
    w.setup(kSetup, s);
    for (int i = 0; i < in_packets; ++i)
        w.op(kIn0);
    w.packet(kOut0, {});
    return w;
}

} // namespace

int main(int argc, char** argv)
{
    SeedFolder folder(argc, argv);
    auto save = [&](const std::string& name, const EventWriter& w) {
        folder.Save(name, w.bytes());
    };

    save("enumerate", Enumerated());
    // The inner call runs first. Three IN packets carry up to 192 bytes, which covers the 183 that
    // Enumerated() asks for.
    save("enumerate-stepped",
         Stepped(Stepped(EventWriter{}, MakeSetup(kDevIn, 6, 0x0100, 0, 64), 1),
                 MakeSetup(kDevIn, 6, 0x0200, 0, 255), 3));
    save("stream", Streaming());
    save("stream-stop", Streaming().write(MakeSetup(kIfOut, 11, 0, 1, 0), {}).packet(kFrame, {}));
    // The target counts stored samples in whole 4-byte groups: 3 bytes give (3 + 3) / 4 * 2 = 2
    // samples, and 62 bytes give 32.
    save("stream-short-packets", Streaming().packet(kFrame, Tone(3)).packet(kFrame, Tone(62)));
    // For a frame without a packet the target expects the write slot to stay, the read index to
    // meet it and playback to stop; the next packet then has to start from there.
    save("stream-gap", Streaming().packet(kFrame, {}).packet(kFrame, Tone(64)));
    // Sets the line coding, reads it back, then raises DTR and RTS (bits 0 and 1 of the value 3).
    save("serial-open", EventWriter(Enumerated())
                            .write(MakeSetup(kClassIfOut, 0x20, 0, 2, 7), kLineCoding)
                            .setup(kControlRead, MakeSetup(kClassIfIn, 0x21, 0, 2, 7))
                            .write(MakeSetup(kClassIfOut, 0x22, 3, 2, 0), {}));
    save("serial-close",
         EventWriter(Enumerated()).write(MakeSetup(kClassIfOut, 0x22, 0, 2, 0), {}));
    // A frame is handed over only when the stack marks the endpoint idle, hence the kBulkIn
    // between the two. The third kBulkIn acts only if the handler of the second armed another
    // buffer.
    save("serial-frames", EventWriter(Enumerated())
                              .op(kFrameSend)
                              .op(kBulkIn)
                              .op(kFrameSend)
                              .op(kBulkIn)
                              .op(kBulkIn));
    // The UART bytes arrive after a frame was offered to the same endpoint. At most 105 bytes can
    // wait, below the 127 the target keeps, so none are cut off.
    save("serial-uart", EventWriter(Enumerated())
                            .op(kFrameSend)
                            .uart({'h', 'e', 'l', 'l', 'o'}, 0)
                            .op(kBulkIn)
                            .op(kBulkIn)
                            .uart(Tone(100), 0x02)
                            .op(kNotifyIn)
                            .op(kNotifyIn));
    save("serial-host-bytes",
         EventWriter(Enumerated()).packet(kBulkOut, {'A', 'T', '\r'}).packet(kBulkOut, Tone(64)));
    save("serial-break",
         EventWriter(Enumerated()).write(MakeSetup(kClassIfOut, 0x23, 100, 2, 0), {}));
    save("serial-comm-feature", EventWriter(Enumerated())
                                    .write(MakeSetup(kClassIfOut, 0x02, 1, 2, 2), {2, 0})
                                    .setup(kControlRead, MakeSetup(kClassIfIn, 0x03, 1, 2, 2))
                                    .write(MakeSetup(kClassIfOut, 0x04, 1, 2, 0), {}));
    save("serial-encapsulated", EventWriter(Enumerated())
                                    .write(MakeSetup(kClassIfOut, 0x00, 0, 2, 3), {'A', 'T', '\r'})
                                    .setup(kControlRead, MakeSetup(kClassIfIn, 0x01, 0, 2, 64)));
    // Reads current, minimum, maximum and resolution (0x81 to 0x84), then sets the current value.
    // Data is little-endian, so {0x80, 0x00} is 0x0080.
    save("volume", EventWriter(Enumerated())
                       .setup(kControlRead, MakeSetup(kClassIfIn, 0x81, 0x0200, kFeatureUnit, 2))
                       .setup(kControlRead, MakeSetup(kClassIfIn, 0x82, 0x0200, kFeatureUnit, 2))
                       .setup(kControlRead, MakeSetup(kClassIfIn, 0x83, 0x0200, kFeatureUnit, 2))
                       .setup(kControlRead, MakeSetup(kClassIfIn, 0x84, 0x0200, kFeatureUnit, 2))
                       .write(MakeSetup(kClassIfOut, 0x01, 0x0200, kFeatureUnit, 2), {0x80, 0x00}));
    save("mute", EventWriter(Enumerated())
                     .write(MakeSetup(kClassIfOut, 0x01, 0x0100, kFeatureUnit, 1), {1})
                     .setup(kControlRead, MakeSetup(kClassIfIn, 0x81, 0x0100, kFeatureUnit, 1)));
    // The write is spelled out because its status stage is an IN, the reverse of the read that
    // Stepped() plays.
    save("volume-stepped",
         Stepped(Enumerated(), MakeSetup(kClassIfIn, 0x81, 0x0200, kFeatureUnit, 2), 1)
             .setup(kSetup, MakeSetup(kClassIfOut, 0x01, 0x0200, kFeatureUnit, 2))
             .packet(kOut0, {0x10, 0x00})
             .op(kIn0));
    // 0x22 is a class request to an endpoint. The three-byte rate 00 7D 00 is 0x007D00, or 32000
    // Hz.
    save("endpoint-sample-rate",
         EventWriter(Enumerated())
             .write(MakeSetup(0x22, 0x01, 0x0100, 0x0001, 3), {0x00, 0x7D, 0x00}));
    // While 0x83 is halted the target skips kBulkIn, so a frame armed in that time stays armed
    // until CLEAR_FEATURE (request 1) lets the last kBulkIn collect it.
    save("halt-bulk", EventWriter(Enumerated())
                          .write(MakeSetup(kEpOut, 3, 0, 0x83, 0), {})
                          .setup(kControlRead, MakeSetup(kEpIn, 0, 0, 0x83, 2))
                          .op(kFrameSend)
                          .op(kBulkIn)
                          .write(MakeSetup(kEpOut, 1, 0, 0x83, 0), {})
                          .op(kBulkIn));
    // The target does not deliver the first packet, because the endpoint is stalled; {4, 5} can
    // arrive once the halt is lifted.
    save("halt-out", EventWriter(Enumerated())
                         .write(MakeSetup(kEpOut, 3, 0, 0x03, 0), {})
                         .packet(kBulkOut, {1, 2, 3})
                         .write(MakeSetup(kEpOut, 1, 0, 0x03, 0), {})
                         .packet(kBulkOut, {4, 5}));
    save("halt-iso",
         Streaming().write(MakeSetup(kEpOut, 3, 0, 0x01, 0), {}).packet(kFrame, Tone(64)));
    save("status", EventWriter(Enumerated())
                       .setup(kControlRead, MakeSetup(kDevIn, 0, 0, 0, 2))
                       .setup(kControlRead, MakeSetup(kIfIn, 0, 0, 3, 2))
                       .setup(kControlRead, MakeSetup(kEpIn, 0, 0, 0x80, 2))
                       .setup(kControlRead, MakeSetup(kDevIn, 8, 0, 0, 1))
                       .setup(kControlRead, MakeSetup(kIfIn, 10, 0, 1, 1)));
    save("remote-wakeup", EventWriter(Enumerated())
                              .write(MakeSetup(kDevOut, 3, 1, 0, 0), {})
                              .setup(kControlRead, MakeSetup(kDevIn, 0, 0, 0, 2))
                              .write(MakeSetup(kDevOut, 1, 1, 0, 0), {}));
    save("unconfigure",
         Streaming().write(MakeSetup(kDevOut, 9, 0, 0, 0), {}).packet(kFrame, Tone(64)));
    // Setting the same configuration again is not a no-op: the model expects alternate settings
    // back at 0 and halts lifted, which ends the streaming.
    save("reconfigure", Streaming().write(MakeSetup(kDevOut, 9, 1, 0, 0), {}));
    save("suspend-resume",
         Streaming().op(kSuspend).packet(kFrame, {}).op(kResume).packet(kFrame, Tone(64)));
    // The reset discards the armed IN buffer, so the last kIn0 does nothing unless the stack arms
    // a new one.
    save("reset-mid-read", EventWriter(Enumerated())
                               .setup(kSetup, MakeSetup(kDevIn, 6, 0x0200, 0, 255))
                               .op(kIn0)
                               .op(kBusReset)
                               .op(kIn0));
    // A new SETUP ends the running read, so the next IN packet has to belong to the 18-byte
    // request.
    save("setup-mid-read", EventWriter(Enumerated())
                               .setup(kSetup, MakeSetup(kDevIn, 6, 0x0200, 0, 255))
                               .op(kIn0)
                               .setup(kSetup, MakeSetup(kDevIn, 6, 0x0100, 0, 18))
                               .op(kIn0)
                               .packet(kOut0, {}));
    // Two of the seven announced bytes arrive before a new SETUP; the read shows which line coding
    // the stack then reports.
    save("setup-mid-write", EventWriter(Enumerated())
                                .setup(kSetup, MakeSetup(kClassIfOut, 0x20, 0, 2, 7))
                                .packet(kOut0, {0x80, 0x25})
                                .setup(kSetup, MakeSetup(kClassIfIn, 0x21, 0, 2, 7))
                                .op(kIn0)
                                .packet(kOut0, {}));
    save("short-line-coding", EventWriter(Enumerated())
                                  .write(MakeSetup(kClassIfOut, 0x20, 0, 2, 3), {1, 2, 3})
                                  .setup(kControlRead, MakeSetup(kClassIfIn, 0x21, 0, 2, 7)));
    // One length byte holds 200, and the target reads control write data with a limit of 255, so
    // the data survives encoding whole.
    save("long-write",
         EventWriter(Enumerated()).write(MakeSetup(kClassIfOut, 0x20, 0, 2, 200), Tone(200)));
    // The packet is 64 bytes but wLength is 7, so the target checks that EP0Buf is unchanged from
    // index 7 on.
    save("long-out-packet", EventWriter(Enumerated())
                                .setup(kSetup, MakeSetup(kClassIfOut, 0x20, 0, 2, 7))
                                .packet(kOut0, Tone(64))
                                .op(kIn0));
    // Covers an odd string index, SET_DESCRIPTOR, vendor requests, alternate setting 5 and
    // configuration 2. The model aborts the run if either of the last two is accepted.
    save("refused", EventWriter(Enumerated())
                        .setup(kControlRead, MakeSetup(kDevIn, 6, 0x0307, 0x0409, 255))
                        .write(MakeSetup(kDevOut, 7, 0x0100, 0, 18), Tone(18))
                        .write(MakeSetup(0x40, 0x55, 0, 0, 0), {})
                        .setup(kControlRead, MakeSetup(0xC0, 0x55, 0, 0, 64))
                        .write(MakeSetup(kIfOut, 11, 5, 1, 0), {})
                        .write(MakeSetup(kDevOut, 9, 2, 0, 0), {}));
    // Starts from an empty writer, so no configuration is set; the model aborts if SET_INTERFACE
    // or the halt is accepted in that state.
    save("unconfigured-requests", EventWriter()
                                      .write(MakeSetup(kIfOut, 11, 1, 1, 0), {})
                                      .setup(kControlRead, MakeSetup(kIfIn, 10, 0, 1, 1))
                                      .write(MakeSetup(kEpOut, 3, 0, 0x83, 0), {})
                                      .setup(kControlRead, MakeSetup(kEpIn, 0, 0, 0x83, 2)));
    return 0;
}
