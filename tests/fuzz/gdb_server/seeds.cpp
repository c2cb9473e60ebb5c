// Writes the seed corpus of the GDB server target: the packet sequences gdb-multiarch sends
// to the board in its tests and a session at the desk (attach, target description, memory
// map, registers, memory, break points and watchpoints, steps, continues and Ctrl-C, monitor
// commands, load, detach and kill), one file each.
// Usage: fuzz_seeds_gdb_server DIR
#include "seed_folder.h"
#include "sim/gdb/rsp.h"

#include <string>
#include <vector>

namespace {

// Builds the client's side of a session as one flat byte string. The adders return the same
// object, so a session reads as a chain; on a temporary such as attach(), the chain has to end in
// bytes() within the same expression.
class Stream {
public:
    Stream& packet(const std::string& payload)
    {
        text_ += sim::gdb::frame(payload);
        // Acknowledges the reply. The target cuts the stream after '#' and two checksum
        // characters, so this '+' is read at the front of the next chunk.
        text_ += '+';
        return *this;
    }
    // Adds bytes without framing: Ctrl-C, which the protocol sends outside packets, and malformed
    // input.
    Stream& raw(const std::string& bytes)
    {
        text_ += bytes;
        return *this;
    }
    // qRcmd carries its text in hex, so "reset" goes out as qRcmd,7265736574.
    Stream& monitor(const std::string& line) { return packet("qRcmd," + sim::gdb::to_hex(line)); }
    std::vector<std::uint8_t> bytes() const { return {text_.begin(), text_.end()}; }

private:
    std::string text_;
};

Stream attach()
{
    Stream s;
    // Numbers in the payloads are hex: 0,ffb asks for 4091 bytes from offset 0, and m11c,4 for
    // four bytes at 0x11c.
    s.raw("+")
        .packet("qSupported:multiprocess+;swbreak+;hwbreak+;qRelocInsn+;fork-events+;"
                "vfork-events+;exec-events+;vContSupported+;QThreadEvents+;no-resumed+;"
                "memory-tagging+")
        .packet("vMustReplyEmpty")
        .packet("QStartNoAckMode")
        .packet("qXfer:features:read:target.xml:0,ffb")
        .packet("qXfer:memory-map:read::0,ffb")
        .packet("qTStatus")
        .packet("?")
        .packet("qfThreadInfo")
        .packet("qsThreadInfo")
        .packet("qAttached")
        .packet("Hc-1")
        .packet("qC")
        .packet("g")
        .packet("m11c,4");
    return s;
}

} // namespace

int main(int argc, char** argv)
{
    SeedFolder out(argc, argv);
    out.Save("attach-and-detach", attach().packet("D").bytes());
    // k stands last because the target stops reading once a kill is requested.
    out.Save("break-continue-step", attach()
                                        .packet("Z1,37c,2")
                                        .packet("vCont;c")
                                        .packet("p0")
                                        .packet("z1,37c,2")
                                        .packet("vCont;s:1;c")
                                        .packet("s")
                                        .packet("g")
                                        .packet("k")
                                        .bytes());
    // Z0 and Z1 are software and hardware break points; Z2, Z3 and Z4 are write, read and access
    // watchpoints. If c lets the board go, it runs 200 us before the next chunk, '+' and 0x03, is
    // read. The points not removed by z0 and z2 stay set for the second c.
    out.Save("points-of-every-kind", attach()
                                         .packet("Z0,37c,2")
                                         .packet("Z1,37c,2")
                                         .packet("Z0,37d,2")
                                         .packet("Z2,10000000,2")
                                         .packet("Z3,10000004,4")
                                         .packet("Z4,10000008,1")
                                         .packet("c")
                                         .raw("\x03")
                                         .packet("z0,37c,2")
                                         .packet("z2,10000000,2")
                                         .packet("c")
                                         .bytes());
    // Register numbers are hex, so Pd is register 13 and p10 is register 16. Values go in target
    // byte order: 78563412 is 0x12345678 on a little-endian core.
    out.Save("registers-and-memory", attach()
                                         .packet("P0=78563412")
                                         .packet("Pd=00100010")
                                         .packet("pf")
                                         .packet("p10")
                                         .packet("p13")
                                         .packet("M10000100,4:01020304")
                                         .packet("m10000100,4")
                                         .packet("m40048000,23c")
                                         .packet("me000e100,4")
                                         .packet("Me000e200,4:00000100")
                                         .packet("s")
                                         .bytes());
    out.Save("bad-stack-then-continue",
             attach().packet("Pd=00000030").packet("c").packet("g").packet("c").bytes());
    out.Save("monitor-commands", attach()
                                     .monitor("help")
                                     .monitor("status")
                                     .monitor("halt")
                                     .monitor("reset")
                                     .monitor("status")
                                     .monitor("no-such-command")
                                     .packet("c")
                                     .raw("\x03")
                                     .bytes());
    // vFlashWrite carries raw bytes, not hex. 0x5a is not a character the protocol escapes, so 64
    // of them stand for 64 bytes; a '#', '$' or '}' would need escaping.
    out.Save("load-a-sector", attach()
                                  .packet("vFlashErase:00001000,00001000")
                                  .packet("vFlashWrite:00001000:" + std::string(64, '\x5a'))
                                  .packet("vFlashDone")
                                  .monitor("reset")
                                  .packet("c")
                                  .bytes());
    // Starts without the handshake. The sum of g is 0x67, so #00 is wrong, while b4 is right for
    // qC (0x71 + 0x43). The unfinished $m0,4 has no '#', so the target reads it in one chunk with
    // the qC packet. The escape in $} is followed directly by the next packet's '$'.
    out.Save("noise-and-bad-checksums", Stream()
                                            .raw("$g#00")
                                            .raw("x\xff$m0,4")
                                            .raw("$qC#b4")
                                            .raw("---+++")
                                            .raw("$}")
                                            .packet("vCont;t")
                                            .bytes());
    return 0;
}
