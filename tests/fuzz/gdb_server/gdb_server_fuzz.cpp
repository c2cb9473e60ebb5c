// The GDB server's packet handling fed one client's byte stream, on the board running the
// firmware image: a fresh board for each input, held as a debugger finds it. Whenever the
// stream lets the board run (continue, detach), it runs 200 us of board time before the
// next chunk is read; a chunk ends after each '#' and its two checksum characters or a
// Ctrl-C.
//
// Checks: no sanitizer report and no unbounded growth (libFuzzer's memory limits); every
// reply is a well-formed stream of acknowledgements and packets with good checksums; the
// server never holds a board that is not stopped for a reason it reported, and it answers a
// status request afterwards.
#include "sim/board/board.h"
#include "sim/gdb/gdb_server.h"
#include "sim/gdb/rsp.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

namespace {

[[noreturn]] void Fail(const std::string& what)
{
    std::fprintf(stderr, "gdb_server: %s\n", what.c_str());
    std::abort();
}

// The replies split again by a reader of our own: only whole packets and acknowledgements.
void CheckReplies(sim::gdb::PacketReader& reader, const std::string& bytes)
{
    for (char c : bytes)
        if (c == 0x03) Fail("a Ctrl-C byte in the replies");
    reader.feed(bytes);
    while (auto input = reader.next()) {
        using Kind = sim::gdb::PacketReader::Input::Kind;
        if (input->kind == Kind::BadPacket) Fail("a malformed reply in: " + bytes.substr(0, 200));
    }
}

std::size_t ChunkEnd(std::span<const std::uint8_t> data, std::size_t from)
{
    for (std::size_t i = from; i < data.size(); ++i) {
        if (data[i] == 0x03) return i + 1;
        if (data[i] == '#') return std::min(data.size(), i + 3);
    }
    return data.size();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    sim::BoardOptions options;
    options.strict = false; // what the debugger does to the board is its own business
    sim::Board board(KORVANA_FUZZ_ELF, options);
    sim::gdb::Stub stub(board, true);
    stub.connected();
    sim::gdb::Session session(stub);
    sim::gdb::PacketReader replies;
    const std::span input(data, size);
    for (std::size_t at = 0; at < size && !stub.kill_requested();) {
        const std::size_t end = ChunkEnd(input, at);
        CheckReplies(replies, session.receive(input.subspan(at, end - at)));
        at = end;
        if (stub.detach_requested()) {
            stub.detach_done();
            stub.connected(); // the next client
        }
        if (!stub.holding()) {
            board.run_for_ns(200'000);
            if (auto stop = stub.check_stop()) CheckReplies(replies, sim::gdb::frame(*stop));
        }
    }
    if (!stub.holding() && !board.halted() && stub.check_stop())
        Fail("a stop that was not reported");
    const auto status = stub.handle("qRcmd," + sim::gdb::to_hex(std::string_view("status")));
    if (!status || status->empty()) Fail("no answer to monitor status");
    return 0;
}
