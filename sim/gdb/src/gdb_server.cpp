/*
 * Lets GDB control one simulated board over a TCP connection. Server::poll moves bytes between the
 * socket and a Session, which splits them into packets, passes each to the Stub and frames its
 * replies. A continue gets no reply at once: the caller runs the board while holding() is false,
 * and a later poll sends the stop that check_stop finds. stops_seen_ and fault_seen_ record what
 * has already been told, so code that moves or resets the board itself must refresh them. What the
 * debugger alters on the board is reported through changed(), because re-execution would not
 * repeat it.
 */
#include "sim/gdb/gdb_server.h"

#include "sim/gdb/history.h"

#include "sim/board/board.h"
#include "sim/board/memory_map.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace sim::gdb {
namespace {

// Registers in the order of the target description.
constexpr unsigned kRegisters = 21;
// GDB numbers registers by their place in the description, so these values must agree with the
// order in kTargetXml: r0 to r12 are 0 to 12, sp is 13, lr is 14, and the names here go on from
// there.
constexpr unsigned kPc = 15, kXpsr = 16, kMsp = 17, kPsp = 18, kPrimask = 19, kControl = 20;
constexpr std::size_t kMaxMemory = 0x800;   // bytes per m or M packet
constexpr std::size_t kMaxPoints = 64;      // break points and watchpoints together
constexpr std::size_t kMaxOutput = 1 << 20; // unread replies before the client is dropped
constexpr int kFaultSignal = 11;            // SIGSEGV: the board faulted and is halted
constexpr std::uint32_t kFlashSector = 0x1000;

constexpr std::string_view kTargetXml = R"(<?xml version="1.0"?>
<!DOCTYPE target SYSTEM "gdb-target.dtd">
<target version="1.0">
  <architecture>armv6s-m</architecture>
  <osabi>none</osabi>
  <feature name="org.gnu.gdb.arm.m-profile">
    <reg name="r0" bitsize="32"/>
    <reg name="r1" bitsize="32"/>
    <reg name="r2" bitsize="32"/>
    <reg name="r3" bitsize="32"/>
    <reg name="r4" bitsize="32"/>
    <reg name="r5" bitsize="32"/>
    <reg name="r6" bitsize="32"/>
    <reg name="r7" bitsize="32"/>
    <reg name="r8" bitsize="32"/>
    <reg name="r9" bitsize="32"/>
    <reg name="r10" bitsize="32"/>
    <reg name="r11" bitsize="32"/>
    <reg name="r12" bitsize="32"/>
    <reg name="sp" bitsize="32" type="data_ptr"/>
    <reg name="lr" bitsize="32"/>
    <reg name="pc" bitsize="32" type="code_ptr"/>
    <reg name="xpsr" bitsize="32"/>
  </feature>
  <feature name="org.gnu.gdb.arm.m-system">
    <reg name="msp" bitsize="32" type="data_ptr"/>
    <reg name="psp" bitsize="32" type="data_ptr"/>
  </feature>
  <feature name="org.korvana.m0-masks">
    <reg name="primask" bitsize="32" type="int" group="system"/>
    <reg name="control" bitsize="32" type="int" group="system"/>
  </feature>
</target>
)";

// "ADDR,LEN" (and what follows a ':' for M).
struct Range {
    std::uint32_t address = 0, length = 0;
    std::string rest;
};

// For "20000000,4:deadbeef" the result is address 0x20000000, length 4 and rest "deadbeef". Both
// numbers are hexadecimal and must parse, or there is no result; the rest is passed on unchecked
// for the caller to decode.
std::optional<Range> parse_range(const std::string& args)
{
    const auto comma = args.find(',');
    if (comma == std::string::npos) return std::nullopt;
    const auto colon = args.find(':', comma);
    const auto address = parse_hex(std::string_view(args).substr(0, comma));
    const auto length = parse_hex(std::string_view(args).substr(
        comma + 1, colon == std::string::npos ? std::string::npos : colon - comma - 1));
    if (!address || !length) return std::nullopt;
    Range r{*address, *length, {}};
    if (colon != std::string::npos) r.rest = args.substr(colon + 1);
    return r;
}

// The board's memory as GDB should see it: flash (written with the vFlash packets, in
// sectors of 4 KB as the part erases them), and every other block readable and writable.
std::string memory_map_xml()
{
    std::string xml = "<?xml version=\"1.0\"?>\n<!DOCTYPE memory-map PUBLIC \"+//IDN "
                      "gnu.org//DTD GDB Memory Map V1.0//EN\" \"http://sourceware.org/gdb/"
                      "gdb-memory-map.dtd\">\n<memory-map>\n";
    char line[160];
    for (const auto& block : memory_map::kBlocks) {
        if (block.base == memory_map::kFlash.base)
            std::snprintf(line, sizeof line,
                          "  <memory type=\"flash\" start=\"%#x\" length=\"%#x\">"
                          "<property name=\"blocksize\">%#x</property></memory>\n",
                          block.base, block.size, kFlashSector);
        else
            std::snprintf(line, sizeof line,
                          "  <memory type=\"ram\" start=\"%#x\" length=\"%#x\"/>\n", block.base,
                          block.size);
        xml += line;
    }
    return xml + "</memory-map>\n";
}

// Part `ADDR,LEN` of a document, as qXfer's "m" (more follows) or "l" (the last part).
std::string xfer_part(std::string_view document, const std::string& range_text)
{
    const auto range = parse_range(range_text);
    if (!range) return "E01";
    // Tested before substr, which throws when the start lies beyond the end. Length needs no such
    // test, as substr cuts it to what is left: of a 1000-byte document, "0,200" gives 512 bytes
    // after an "m" and "200,200" the other 488 after an "l".
    if (range->address >= document.size()) return "l";
    const auto chunk = document.substr(range->address, range->length);
    const bool last = range->address + chunk.size() >= document.size();
    return (last ? "l" : "m") + std::string(chunk);
}

Watch watch_kind(char type)
{
    return type == '2' ? Watch::Write : type == '3' ? Watch::Read : Watch::Access;
}

std::uint32_t le32(const std::uint8_t* b)
{
    // Each byte is widened to unsigned 32 bits before its shift; as a plain int, 0x80 << 24 would
    // reach the sign bit. Bytes 78 56 34 12 give 0x12345678.
    return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
           std::uint32_t{b[3]} << 24;
}

} // namespace

Address Address::parse(const std::string& text)
{
    Address a;
    std::string port = text;
    // The last colon divides host from port, so the colons inside a bracketed IPv6 address do no
    // harm: "[::1]:3333" gives host "::1" and port 3333. Without a colon the whole text is the
    // port, and ":3333" falls back to loopback too.
    if (const auto colon = text.rfind(':'); colon != std::string::npos) {
        a.host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (a.host.size() >= 2 && a.host.front() == '[' && a.host.back() == ']')
            a.host = a.host.substr(1, a.host.size() - 2);
        if (a.host.empty()) a.host = "127.0.0.1";
    }
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first character that is not a digit, so the test of `end` refuses
    // "3333x". A value too large for unsigned shows in `ec`, and one from 65536 up must be caught
    // here, before the cast to 16 bits would cut it.
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535)
        throw std::invalid_argument("--gdb takes [ADDRESS:]PORT, not '" + text + "'");
    a.port = static_cast<std::uint16_t>(value);
    return a;
}

std::string Address::describe() const
{
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// --- Stub

Stub::Stub(Board& board, bool wait) : board_(board), holding_(wait), memory_map_(memory_map_xml())
{
    // Stops the executor counted before this stub existed are taken as already told.
    stops_seen_ = board_.executor().debug_stops();
    // The handlers capture `this`, so the Stub must stay at its address as long as its monitor is
    // used. Server holds it as a member and cannot be copied.
    monitor_.add("halt", "halt", "holds the board where it is", [this](const auto&) {
        const bool was = holding_;
        holding_ = true;
        // A board that was already held keeps the signal of its earlier stop; only a running one
        // is marked as interrupted (2, SIGINT).
        if (!was) signal_ = 2;
        return std::string(was ? "board already held\n" : "board held\n") + status();
    });
    monitor_.add("status", "status", "board state, pc, board time, cycles and instructions",
                 [this](const auto&) { return status(); });
    monitor_.add("reset", "reset",
                 "resets the whole board; it stays held at its reset vector (flushregs shows it)",
                 [this](const auto&) {
                     reset();
                     return "board reset\n" + status();
                 });
}

void Stub::reset()
{
    board_.reset();
    changed();
    fault_seen_ = false;
    // Read after the board's reset, so that only stops from here on count as new. Clearing
    // fault_seen_ likewise lets a fault that happens again after the reset be reported again. The
    // listeners run last, when the stub is already in its held state.
    stops_seen_ = board_.executor().debug_stops();
    holding_ = true;
    signal_ = 5;
    for (const auto& listener : reset_listeners_)
        listener();
}

// A load as a probe does it: sectors erased, then written, then the whole of it programmed at
// once when the client says it is done (the core decodes flash again then).
std::string Stub::flash(const std::string& packet)
{
    if (packet.rfind("vFlashErase:", 0) == 0) {
        const auto r = parse_range(packet.substr(12));
        // The length is compared with the room left after the address instead of adding the two,
        // since a 32-bit sum can wrap: 0x1000 + 0xFFFFF000 is 0. The address test before it keeps
        // the subtraction from going below zero.
        if (!r || r->length == 0 || r->address >= Board::kFlashSize ||
            r->length > Board::kFlashSize - r->address || r->address % kFlashSector != 0 ||
            r->length % kFlashSector != 0)
            return "E01";
        // The first erase of a load copies the present flash and starts with an inverted, empty
        // range, so that min and max below take over its bounds. Erasing 0x1000 bytes at 0x1000
        // and again at 0x4000 gives the range 0x1000 to 0x5000; the sectors between are programmed
        // with the contents they had.
        if (!flash_image_) {
            flash_image_.emplace(Board::kFlashSize);
            board_.debug_read(Board::kFlash, flash_image_->data(), flash_image_->size());
            flash_from_ = Board::kFlashSize;
            flash_to_ = 0;
        }
        std::fill_n(flash_image_->begin() + r->address, r->length, std::uint8_t{0xFF});
        flash_from_ = std::min(flash_from_, r->address);
        flash_to_ = std::max(flash_to_, r->address + r->length);
        return "OK";
    }
    if (packet.rfind("vFlashWrite:", 0) == 0) {
        // The first colon after the prefix ends the address. Everything behind it is raw data,
        // already unescaped by the PacketReader, and may contain further colons, so its size comes
        // from the packet's length.
        const auto colon = packet.find(':', 12);
        const auto at = parse_hex(std::string_view(packet).substr(
            12, colon == std::string::npos ? std::string::npos : colon - 12));
        if (!at || colon == std::string::npos || !flash_image_) return "E01";
        const std::size_t size = packet.size() - colon - 1;
        // Only into what was erased, as flash takes it.
        if (*at < flash_from_ || *at > flash_to_ || size > flash_to_ - *at) return "E01";
        std::copy_n(packet.begin() + static_cast<std::ptrdiff_t>(colon + 1), size,
                    flash_image_->begin() + *at);
        return "OK";
    }
    if (packet == "vFlashDone") {
        if (!flash_image_) return "OK";
        board_.program_flash(
            flash_from_, std::span(flash_image_->data() + flash_from_, flash_to_ - flash_from_));
        // Ends the load: the next erase reads the flash afresh, and a write before that erase is
        // refused.
        flash_image_.reset();
        changed();
        return "OK";
    }
    return "";
}

std::string Stub::status() const
{
    Executor& core = board_.executor();
    const std::uint32_t pc = core.pc();
    const int exception = core.active_exception();
    char text[256];
    // The strings behind both c_str() calls are temporaries that live until the whole call is
    // over, so the pointers hold. Text beyond the buffer is cut, not overrun. A halted board is
    // shown as halted even while it is also held.
    std::snprintf(text, sizeof text,
                  "board %s at pc %#010x (%s), %s\nboard time %.9f s, cycle %llu, %llu "
                  "instructions\n",
                  board_.halted() ? "halted"
                  : holding_      ? "held"
                                  : "running",
                  pc, board_.image().describe(pc).c_str(),
                  exception == 0 ? "thread mode"
                                 : ("exception " + std::to_string(exception)).c_str(),
                  board_.seconds(), static_cast<unsigned long long>(board_.now()),
                  static_cast<unsigned long long>(board_.instructions()));
    std::string out = text;
    if (board_.halted()) out += board_.halt_report() + "\n";
    return out;
}

void Stub::connected()
{
    // No stop reply is sent on connecting; the signal waits for the client's '?'. A board held
    // from the start keeps 5 (SIGTRAP), one caught running gets 2.
    if (!holding_) signal_ = 2;
    holding_ = true;
    board_.executor().set_debugger_attached(true); // faults stop before their handler
}

void Stub::disconnected()
{
    clear_points();
    board_.executor().set_debugger_attached(false);
    holding_ = false;
}

void Stub::clear_points()
{
    while (!points_.empty()) {
        const Point p = points_.back();
        // Taken out of the list before it is removed from the executor: apply_point counts the
        // points still listed, and one that found itself there would leave its break point set.
        points_.pop_back();
        apply_point(p, false);
    }
}

// The executor has one break point per instruction address and one watchpoint per kind and
// range, while the client may set several points on each (Z0 and Z1, addr and addr|1): the
// executor's is set with the first of them and removed with the last.
void Stub::apply_point(const Point& p, bool on)
{
    const bool code = p.type == '0' || p.type == '1';
    const auto same = [&](const Point& q) {
        if (code) return (q.type == '0' || q.type == '1') && (q.address & ~1u) == (p.address & ~1u);
        return watch_kind(q.type) == watch_kind(p.type) && q.address == p.address &&
               q.length == p.length;
    };
    // Callers add a point before this count and erase it before this count, hence 1 or 0. With Z0
    // at 0x100 and then Z1 at 0x101, the second finds 2 and changes nothing; removing either
    // leaves 1 and again changes nothing; removing the other leaves 0 and clears the executor's
    // break point.
    const auto others = std::count_if(points_.begin(), points_.end(), same);
    if (others != (on ? 1 : 0)) return; // `p` is in points_ while it is being set
    Executor& core = board_.executor();
    if (code)
        core.set_breakpoint(p.address, on);
    else
        core.set_watchpoint(watch_kind(p.type), p.address, p.length, on);
}

std::optional<std::string> Stub::interrupt()
{
    // A held board has no new stop to tell, so a Ctrl-C that arrives late gets no second stop
    // reply.
    if (holding_) return std::nullopt;
    holding_ = true;
    signal_ = 2;
    return kept_stop(stop_reply(), false);
}

// Every stop the client hears of is kept, to go back to.
std::string Stub::kept_stop(std::string reply, bool hit)
{
    if (history_ != nullptr)
        history_->stopped(hit ? History::Why::Hit : History::Why::Step, board_.now(), reply);
    return reply;
}

std::string Stub::reverse(bool to_hit)
{
    if (history_ == nullptr) return "E01";
    std::optional<std::string> reply = rerun(to_hit);
    if (!reply) {
        // Nothing to re-execute from: back to a stop the client saw.
        const History::Back back = to_hit ? history_->continue_back() : history_->step_back();
        reply = history_->reply();
        // The beginning of what is kept: the client says "No more reverse-execution history".
        if (back == History::Back::AtStart) reply = "T05replaylog:begin;";
    }
    // Going back changes both the executor's count and perhaps the halt, so the present values
    // become the known ones. Otherwise the next check_stop could take the difference for a new
    // stop.
    stops_seen_ = board_.executor().debug_stops();
    fault_seen_ = board_.halted();
    return *reply;
}

// Re-executes from the latest checkpoint before now: to the step before the current one, or to
// the last break point or watchpoint hit before now (from each earlier checkpoint to the next
// while there is none). Nullopt: no checkpoint to use.
std::optional<std::string> Stub::rerun(bool to_hit)
{
    const Cycles now = board_.now();
    const std::uint64_t done = board_.instructions();
    const auto [first, end] = history_->usable(now);
    if (first == end) return std::nullopt;
    // Works in two passes over a stretch: the first counts the steps or hits in it, the second
    // runs again from the same checkpoint and ends at the wanted one. The decrement in the
    // condition lets the index reach 0 without wrapping: with first 0 and end 3 the body sees 2, 1
    // and 0.
    for (std::size_t i = end; i-- > first;) {
        // This checkpoint's stretch: up to the next one, or to now.
        const bool last = i + 1 == end;
        const Cycles to = last ? now : history_->checkpoint_at(i + 1).cycle;
        const std::uint64_t to_done = last ? done : history_->checkpoint_at(i + 1).instructions;
        // A position is the pair of board time and instruction count. The stretch goes on while
        // either is short of its target, just as a change in either counts as movement below.
        const auto before = [&] { return board_.now() < to || board_.instructions() < to_done; };
        // Counts the steps or hits on the way.
        history_->restore(i);
        std::uint64_t count = 0;
        // A hit where the checkpoint was taken (the break point due as the board goes on) is
        // this stretch's: the one before ends short of it.
        bool start = true;
        while (before() && !board_.halted()) {
            const Cycles was = board_.now();
            const std::uint64_t ran = board_.instructions();
            const Stop stop = to_hit ? forward_until(to) : forward_step();
            const bool moved = board_.now() != was || board_.instructions() != ran;
            // A break without movement is one due at the very place the board stands. It counts as
            // a hit just once, right after the restore; later ones belong to a hit already counted
            // on arrival.
            if (to_hit && stop == Stop::Break && !moved && std::exchange(start, false)) ++count;
            start = false;
            // Steps off a break point that stopped the board in place, which running on would only
            // meet again. If nothing moved for another reason, or the step halts the board, the
            // loop ends rather than spin.
            if (!moved && (stop != Stop::Break || forward_step() == Stop::Halted)) break;
            // The second before() leaves out a hit exactly at the end of the stretch: that is
            // either where the board is now or the start of the next stretch, which counts it
            // itself.
            if (!to_hit || (stop == Stop::Break && moved && before())) ++count;
        }
        // Both values must match exactly, so a run that overshoots fails as well as one that falls
        // short. The nullopt then makes reverse() use the stops kept instead.
        if (board_.now() != to || board_.instructions() != to_done) {
            // The run went another way: not exact; back to where it was by the same way.
            history_->restore(end - 1);
            while (board_.now() < now && forward_until(now) == Stop::Break) {}
            return std::nullopt;
        }
        if (!to_hit && count == 0) return std::nullopt;
        // Tries the stretch before this one. With checkpoints at cycles 100 and 200, the board at
        // 250 and one hit at 150, the stretch from 200 counts none and the one from 100 to 200
        // finds it.
        if (to_hit && count == 0) {
            if (i > first) continue;
            // No hit since the oldest checkpoint: the beginning of what is kept.
            history_->restore(first);
            history_->moved_to(board_.now());
            return std::string("T05replaylog:begin;");
        }
        history_->restore(i);
        start = true;
        // Five steps counted mean the fifth led to the present place, so four are repeated and the
        // board ends one step earlier. Three hits counted all lie before the present place, so the
        // third is the one wanted. The way of counting must mirror the first pass, or the two
        // would disagree about which hit is which.
        for (std::uint64_t n = 0, want = to_hit ? count : count - 1; n < want;) {
            const Cycles was = board_.now();
            const std::uint64_t ran = board_.instructions();
            const Stop stop = to_hit ? forward_until(to) : forward_step();
            const bool moved = board_.now() != was || board_.instructions() != ran;
            if (to_hit && stop == Stop::Break && !moved && std::exchange(start, false)) {
                if (++n == want) break;
                forward_step();
                continue;
            }
            start = false;
            if (!moved && stop == Stop::Break) forward_step();
            if (!to_hit || (stop == Stop::Break && moved)) ++n;
        }
        history_->moved_to(board_.now());
        signal_ = 5;
        // After a hit the reply is built from the executor's last debug stop, so a watchpoint's
        // address is included; a step back gets the plain form.
        return to_hit ? stop_reply() : std::string("T05thread:1;");
    }
    return std::nullopt;
}

// Forward through the history's replay, which feeds the inputs of a stretch run before.
Stop Stub::forward_step()
{
    Replay* replay = history_ != nullptr ? history_->replay() : nullptr;
    return replay != nullptr ? replay->step() : board_.step();
}

Stop Stub::forward_until(Cycles cycle)
{
    Replay* replay = history_ != nullptr ? history_->replay() : nullptr;
    return replay != nullptr ? replay->run_until(cycle) : board_.run_until(cycle);
}

void Stub::changed()
{
    if (history_ != nullptr) history_->changed();
}

std::optional<std::string> Stub::check_stop()
{
    const std::uint64_t stops = board_.executor().debug_stops();
    const bool fault = board_.halted() && !fault_seen_;
    if (stops == stops_seen_ && !fault) return std::nullopt;
    // Both are updated before the test of holding_, so a stop that occurs while the board is held
    // is dropped here and does not turn up after the next continue.
    stops_seen_ = stops;
    fault_seen_ = board_.halted();
    if (holding_) return std::nullopt;
    holding_ = true;
    // A fault caught before its handler is reported as a bus error, as a probe does; a board
    // that halted (a fault found outside the core, or one without a debugger's catch) as SIGSEGV.
    signal_ = fault                                                           ? kFaultSignal
              : board_.executor().debug_stop().kind == DebugStop::Kind::Fault ? 10
                                                                              : 5;
    const auto kind = board_.executor().debug_stop().kind;
    return kept_stop(stop_reply(), !fault && (kind == DebugStop::Kind::Breakpoint ||
                                              kind == DebugStop::Kind::Watchpoint));
}

std::string Stub::stop_reply()
{
    char text[64];
    std::snprintf(text, sizeof text, "T%02xthread:1;", signal_);
    std::string reply = text;
    const DebugStop& d = board_.executor().debug_stop();
    // The signal is tested too, because the executor's last debug stop may be an old watchpoint
    // when Ctrl-C or a fault is the reason now. A write to 0x20000010 gives
    // "T05thread:1;watch:20000010;".
    if (signal_ == 5 && d.kind == DebugStop::Kind::Watchpoint) {
        const char* what = d.watch == Watch::Write  ? "watch"
                           : d.watch == Watch::Read ? "rwatch"
                                                    : "awatch";
        std::snprintf(text, sizeof text, "%s:%x;", what, d.data_address);
        reply += text;
    }
    return reply;
}

std::optional<std::string> Stub::handle(const std::string& packet)
{
    try {
        return command(packet);
    } catch (const std::exception&) {
        return std::string("E01"); // a request the board cannot carry out
    }
}

std::optional<std::string> Stub::command(const std::string& packet)
{
    // An empty string and nullopt differ: the first goes out as an empty packet, which tells GDB
    // the request is not supported, the second sends nothing. Returning here also keeps substr(1)
    // from throwing on an empty packet.
    if (packet.empty()) return std::string();
    const std::string args = packet.substr(1);
    switch (packet[0]) {
    case '?': return stop_reply();
    case 'g': return read_registers();
    case 'G': return write_registers(args);
    case 'p': {
        const auto n = parse_hex(args);
        if (!n) return std::string("E01");
        const auto value = read_register(*n);
        return value ? le_hex(*value) : std::string("E01");
    }
    case 'P': {
        const auto eq = args.find('=');
        if (eq == std::string::npos) return std::string("E01");
        const auto n = parse_hex(std::string_view(args).substr(0, eq));
        const auto bytes = from_hex(std::string_view(args).substr(eq + 1));
        // The value comes as the target's four bytes, low byte first, not as a number:
        // "P0=78563412" sets r0 to 0x12345678.
        if (!n || !bytes || bytes->size() != 4) return std::string("E01");
        return write_register(*n, le32(bytes->data())) ? "OK" : "E01";
    }
    case 'm': return read_memory(args);
    case 'M': return write_memory(args);
    case 'Z': return set_point(args, true);
    case 'z': return set_point(args, false);
    case 'c': return resume(false, args);
    case 's': return resume(true, args);
    case 'b':
        if (packet == "bs" || packet == "bc") return reverse(packet == "bc");
        return std::string();
    case 'C':
    case 'S': { // the signal is not delivered: a Cortex-M0 has none
        // What stands before the ';' is the signal number, an address may follow: "C05;1000"
        // continues from 0x1000.
        const auto semi = args.find(';');
        return resume(packet[0] == 'S', semi == std::string::npos ? "" : args.substr(semi + 1));
    }
    case 'D':
        clear_points();
        holding_ = false;
        // The connection is not closed here, as the OK has still to be sent; Server::read_client
        // sees the flag, flushes and then drops the client.
        detach_ = true;
        return std::string("OK");
    case 'k': kill_ = true; return std::nullopt;
    case 'H': return std::string("OK");
    case 'T': return std::string("OK");
    case 'q':
    case 'Q': return query(packet);
    case 'v':
        if (packet == "vCont?") return std::string("vCont;c;C;s;S;t");
        if (packet.rfind("vCont;", 0) == 0) return vcont(packet.substr(6));
        if (packet.rfind("vKill", 0) == 0) {
            kill_ = true;
            return std::string("OK");
        }
        if (packet.rfind("vFlash", 0) == 0) return flash(packet);
        return std::string();
    default: return std::string(); // not supported
    }
}

std::string Stub::query(const std::string& packet)
{
    // PacketSize is hexadecimal: 0x4000 is 16384, the same as PacketReader::kMaxPacket, and the
    // two must change together. Reverse execution is offered only if a history is set by the time
    // the client asks.
    if (packet.rfind("qSupported", 0) == 0)
        return std::string("PacketSize=4000;qXfer:features:read+;qXfer:memory-map:read+;"
                           "QStartNoAckMode+;vContSupported+") +
               (history_ != nullptr ? ";ReverseStep+;ReverseContinue+" : "");
    if (packet == "QStartNoAckMode") return "OK";
    if (packet == "qAttached") return "1";
    if (packet == "qC") return "QC1";
    if (packet == "qfThreadInfo") return "m1";
    if (packet == "qsThreadInfo") return "l";
    if (packet.rfind("qSymbol", 0) == 0) return "OK";
    // The memory map has no document name, hence the two colons at its end, while the features
    // request names one: "qXfer:features:read:target.xml:0,ffb".
    const std::string features = "qXfer:features:read:", memory = "qXfer:memory-map:read::";
    if (packet.rfind(features, 0) == 0) {
        const std::string rest = packet.substr(features.size());
        const auto colon = rest.find(':');
        if (colon == std::string::npos || rest.substr(0, colon) != "target.xml") return "E00";
        return xfer_part(kTargetXml, rest.substr(colon + 1));
    }
    if (packet.rfind(memory, 0) == 0) return xfer_part(memory_map_, packet.substr(memory.size()));
    if (packet.rfind("qRcmd,", 0) == 0) {
        const auto line = from_hex(std::string_view(packet).substr(6));
        if (!line) return "E01";
        const std::string out = monitor_.run(
            std::string_view(reinterpret_cast<const char*>(line->data()), line->size()));
        // A command that prints nothing is answered with "OK", since an empty reply would mean
        // that qRcmd itself is not supported.
        return out.empty() ? "OK" : to_hex(out);
    }
    return "";
}

std::optional<std::uint32_t> Stub::read_register(unsigned n)
{
    const Executor& core = board_.executor();
    // The cast relies on the first 15 values of Reg being r0 to r12, sp and lr in GDB's order.
    if (n < 15) return core.reg(static_cast<Reg>(n));
    switch (n) {
    case kPc: return core.pc();
    case kXpsr: return core.reg(Reg::XPSR);
    case kMsp: return core.reg(Reg::MSP);
    case kPsp: return core.reg(Reg::PSP);
    case kPrimask: return core.reg(Reg::PRIMASK);
    case kControl: return core.reg(Reg::CONTROL);
    default: return std::nullopt;
    }
}

bool Stub::write_register(unsigned n, std::uint32_t value)
{
    Executor& core = board_.executor();
    if (n < 15) {
        core.set_reg(static_cast<Reg>(n), value);
    } else if (n == kPc) {
        core.set_pc(value);
    } else if (n == kXpsr) {
        core.set_reg(Reg::XPSR, value); // IPSR follows the exception state
    } else if (n == kMsp) {
        core.set_reg(Reg::MSP, value);
    } else if (n == kPsp) {
        core.set_reg(Reg::PSP, value);
    } else if (n == kPrimask) {
        core.set_reg(Reg::PRIMASK, value & 1u);
    } else if (n == kControl) {
        core.set_reg(Reg::CONTROL, value);
    } else {
        return false;
    }
    // Reached only after a register was really written; an unknown number has returned false by
    // then and leaves the checkpoints alone.
    core.registers_changed();
    changed();
    return true;
}

std::string Stub::read_registers()
{
    std::string out;
    // The optional can be read without a test because read_register has a value for each number
    // below kRegisters. The reply is 21 times 8, or 168 hex digits.
    for (unsigned n = 0; n < kRegisters; ++n)
        out += le_hex(*read_register(n));
    return out;
}

std::string Stub::write_registers(const std::string& hex)
{
    const auto bytes = from_hex(hex);
    // Needs r0 to xpsr, 17 registers or 68 bytes. A client that sends back all 84 bytes of a 'g'
    // reply is accepted, but the last four registers are left as they are; 'P' writes those.
    if (!bytes || bytes->size() < 17 * 4) return "E01";
    for (unsigned n = 0; n < 17; ++n)
        write_register(n, le32(bytes->data() + 4 * n));
    return "OK";
}

std::string Stub::read_memory(const std::string& args)
{
    const auto r = parse_range(args);
    if (!r || r->length > kMaxMemory) return "E01";
    std::vector<std::uint8_t> bytes(r->length);
    const std::size_t done = board_.debug_read(r->address, bytes.data(), bytes.size());
    // A read that succeeds only in part is answered with the bytes it got, so the reply may be
    // shorter than asked: 12 bytes of 16 give 24 digits. Only a read that gets nothing is an
    // error.
    if (done == 0 && r->length > 0) return "E01";
    bytes.resize(done);
    return to_hex(bytes);
}

std::string Stub::write_memory(const std::string& args)
{
    const auto r = parse_range(args);
    if (!r || r->length > kMaxMemory) return "E01";
    const auto bytes = from_hex(r->rest);
    // Compared before anything is written, so a packet whose data does not fit its stated length
    // leaves memory untouched.
    if (!bytes || bytes->size() != r->length) return "E01";
    const bool written =
        board_.debug_write(r->address, bytes->data(), bytes->size()) == bytes->size();
    changed(); // a part may have been written before a failure
    return written ? "OK" : "E01";
}

std::string Stub::set_point(const std::string& args, bool on)
{
    if (args.size() < 2 || args[1] != ',' || args[0] < '0' || args[0] > '4') return "";
    const char type = args[0];
    const auto r = parse_range(args.substr(2));
    if (!r) return "E01";
    const bool code = type == '0' || type == '1';
    // For break points the number after the address is a kind, not a size. Storing 1 in its place
    // lets a removal match whatever kind it names.
    const std::uint32_t length = code ? 1 : r->length;
    if (!code && (r->length == 0 || r->length > 64)) return "E01";
    auto it = std::find_if(points_.begin(), points_.end(), [&](const Point& p) {
        return p.type == type && p.address == r->address && p.length == length;
    });
    // Setting a point twice or removing one that is absent succeeds without effect. So each
    // combination of type, address and length is in the list at most once, on which the counting
    // in apply_point depends.
    if (on == (it != points_.end())) return "OK"; // already so
    if (on && points_.size() >= kMaxPoints) return "E01";
    if (on) {
        points_.push_back({type, r->address, length});
        apply_point(points_.back(), true);
    } else {
        // Copied because the erase destroys the element that `it` refers to.
        const Point p = *it;
        points_.erase(it);
        apply_point(p, false);
    }
    return "OK";
}

std::optional<std::string> Stub::resume(bool step, const std::string& address)
{
    if (!address.empty()) {
        const auto at = parse_hex(address);
        if (!at) return std::string("E01");
        board_.executor().set_pc(*at);
        changed();
    }
    // Comes before the history is told of going forward, since the board will not move and nothing
    // ahead of it should be dropped. Setting fault_seen_ keeps check_stop from sending the same
    // halt again.
    if (board_.halted()) { // a halted board goes nowhere: it stops again at once
        fault_seen_ = true;
        signal_ = kFaultSignal;
        return stop_reply();
    }
    if (history_ != nullptr) history_->resuming();
    if (!step) {
        holding_ = false;
        return std::nullopt;
    }
    const Stop stop = forward_step();
    // A step runs to its end here and is answered directly, so a break point or fault it meets is
    // marked as told. A continue only releases the board.
    stops_seen_ = board_.executor().debug_stops();
    fault_seen_ = board_.halted();
    signal_ = stop == Stop::Halted ? kFaultSignal : 5;
    return kept_stop(stop_reply(), false);
}

std::optional<std::string> Stub::vcont(const std::string& actions)
{
    // One thread: the first action decides.
    const std::string first = actions.substr(0, actions.find(';'));
    if (first.empty()) return std::string("E01");
    switch (first[0]) {
    case 'c':
    case 'C': return resume(false, "");
    case 's':
    case 'S': return resume(true, "");
    // When the board is already held, interrupt() returns nothing and the stop reply is built
    // anew, as this request has to be answered.
    case 't': return interrupt().value_or(stop_reply());
    default: return std::string("E01");
    }
}

// --- Session

std::string Session::receive(std::span<const std::uint8_t> bytes)
{
    std::string out;
    // One read may bring several packets or only part of one; the reader keeps an unfinished
    // packet until the next call.
    reader_.feed(bytes);
    while (auto input = reader_.next()) {
        using Kind = PacketReader::Input::Kind;
        switch (input->kind) {
        case Kind::Ack:
        case Kind::Nak: break; // replies are not kept for a resend: the link is reliable
        case Kind::Interrupt:
            if (auto reply = stub_.interrupt()) out += frame(*reply);
            break;
        case Kind::BadPacket:
            if (!no_ack_) out += "-";
            break;
        case Kind::Packet: {
            if (!no_ack_) out += "+";
            const auto reply = stub_.handle(input->payload);
            if (reply) out += frame(*reply);
            // Set after the "+" and the reply are queued, so this packet is itself still
            // acknowledged and the change applies from the next one.
            if (input->payload == "QStartNoAckMode") no_ack_ = true;
            break;
        }
        }
    }
    return out;
}

// --- Server

Server::Server(Board& board, const Address& address, bool wait)
    : stub_(board, wait), address_(address),
      listener_(posix::listen_tcp(address.host, address.port, "--gdb", address.describe()))
{
    // With port 0 the system picks the port, so the one really bound replaces it.
    address_.port = listener_.port;
}

Server::~Server()
{
    if (client_ >= 0) ::close(client_);
}

std::vector<std::string> Server::take_events()
{
    return std::exchange(events_, {});
}

void Server::poll(int timeout_ms)
{
    pollfd fds[2] = {{listener_.fd.get(), POLLIN, 0}, {client_, POLLIN, 0}};
    // Asked for only while output is waiting. A socket can nearly always be written to, so
    // otherwise poll would return at once and never wait out its timeout.
    if (client_ >= 0 && !out_.empty()) fds[1].events |= POLLOUT;
    const nfds_t n = client_ >= 0 ? 2 : 1;
    if (::poll(fds, n, timeout_ms) > 0) {
        if (fds[0].revents & POLLIN) accept_client();
        if (n == 2 && client_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
            read_client();
    }
    if (client_ >= 0) {
        // Done even when no socket was ready, because the stop comes from the board and not from
        // the client. If send() drops the client, flush() finds no connection and does nothing.
        if (auto reply = stub_.check_stop()) send(frame(*reply));
        flush();
    }
}

void Server::accept_client()
{
    // Non-blocking, so that a slow client cannot stall the thread that runs the board.
    const int fd = ::accept4(listener_.fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    if (client_ >= 0) {
        ::close(fd); // one debugger at a time
        events_.push_back("gdb: refused a second client");
        return;
    }
    client_ = fd;
    // A fresh Session discards any half-read packet of the previous client and turns
    // acknowledgements on again.
    session_.emplace(stub_);
    out_.clear();
    stub_.connected();
    events_.push_back("gdb: debugger connected; board halted");
}

void Server::read_client()
{
    std::uint8_t buffer[4096];
    const ssize_t got = ::read(client_, buffer, sizeof buffer);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
        drop("debugger gone; board running");
        return;
    }
    if (got < 0) return;
    send(session_->receive(std::span(buffer, static_cast<std::size_t>(got))));
    // send() may have dropped the client for too much unread output; then there is no connection
    // left to flush or detach.
    if (client_ < 0) return;
    if (stub_.detach_requested()) {
        // Cleared so that the next client is not dropped after its first packet. The flush must
        // precede drop(), which throws away whatever is still in out_.
        stub_.detach_done();
        flush();
        drop("debugger detached; board running");
    } else if (stub_.kill_requested()) {
        flush();
    }
}

void Server::send(const std::string& bytes)
{
    out_ += bytes;
    if (out_.size() > kMaxOutput) drop("debugger does not read its replies; dropped");
}

void Server::flush()
{
    while (client_ >= 0 && !out_.empty()) {
        // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE, which by default
        // ends the process. The call may take only part of the data; the rest stays in out_, and
        // when the socket is full it waits for the next poll.
        const ssize_t n = ::send(client_, out_.data(), out_.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) return;
            drop("debugger connection failed: " + std::string(std::strerror(errno)));
            return;
        }
        out_.erase(0, static_cast<std::size_t>(n));
    }
}

void Server::drop(const std::string& why)
{
    if (client_ < 0) return;
    ::close(client_);
    // Marks the connection as gone, which ends the loop in flush() and makes a second drop()
    // return at once, so the descriptor is closed only once.
    client_ = -1;
    out_.clear();
    stub_.disconnected();
    events_.push_back("gdb: " + why);
}

} // namespace sim::gdb
