// A GDB remote serial protocol server for the board: the target description of a Cortex-M0,
// registers, memory through the core's bus, break points, watchpoints, single steps, Ctrl-C,
// detach and kill. One client at a time; whoever runs the board polls it between slices of
// board time and holds the board while it says so.
#pragma once

#include "sim/core/executor.h"
#include "sim/gdb/monitor.h"
#include "sim/gdb/rsp.h"
#include "tcp_listen.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim {
class Board;
}

namespace sim::gdb {

class History;
class Replay;

// Where the server listens: "[ADDRESS:]PORT" as --gdb takes it, loopback when no address is
// given, "[IPv6]:PORT" for an IPv6 address; port 0 asks for any free one.
struct Address {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    // Throws std::invalid_argument with a message fit for the user.
    static Address parse(const std::string& text);
    std::string describe() const;
};

// The protocol's commands carried out on the board.
class Stub {
public:
    // With `wait`, the board is held from the start (at the reset vector) until a continue.
    Stub(Board& board, bool wait);

    // A client has connected (the board halts, as a probe attaching does) or gone (its break
    // points and watchpoints go, and the board runs on).
    void connected();
    void disconnected();
    // The reply to a packet, or nullopt when there is none yet (continue).
    std::optional<std::string> handle(const std::string& packet);
    // Ctrl-C from the client: the board halts; returns the stop reply if it was running.
    std::optional<std::string> interrupt();
    // Reverse execution (bs, bc) goes back through `history`, which the stub tells of every
    // stop (null: none, and the client is told so in qSupported).
    void set_history(History* history) { history_ = history; }
    // After the board ran: the stop reply if it stopped at a break point or watchpoint, or
    // halted on a fault (SIGSEGV; it stays halted, its registers and memory readable).
    std::optional<std::string> check_stop();

    bool holding() const { return holding_; }
    // The monitor commands; more may be added.
    Monitor& monitor() { return monitor_; }
    // Resets the whole board (monitor reset); it stays held. `listener` runs after each reset.
    void reset();
    void on_reset(std::function<void()> listener)
    {
        reset_listeners_.push_back(std::move(listener));
    }
    bool kill_requested() const { return kill_; }
    bool detach_requested() const { return detach_; }
    void detach_done() { detach_ = false; }

private:
    std::optional<std::string> command(const std::string& packet);
    std::string query(const std::string& packet);
    std::string read_registers();
    std::string write_registers(const std::string& hex);
    std::optional<std::uint32_t> read_register(unsigned n);
    bool write_register(unsigned n, std::uint32_t value);
    std::string read_memory(const std::string& args);
    std::string write_memory(const std::string& args);
    std::string set_point(const std::string& args, bool on);
    std::optional<std::string> resume(bool step, const std::string& address);
    std::optional<std::string> vcont(const std::string& actions);
    std::string stop_reply();
    std::string status() const;
    std::string flash(const std::string& packet);
    void clear_points();
    struct Point {
        char type;
        std::uint32_t address, length;
    };
    void apply_point(const Point& p, bool on);

    std::string reverse(bool to_hit);
    std::optional<std::string> rerun(bool to_hit);
    std::string kept_stop(std::string reply, bool hit);
    Stop forward_step();
    Stop forward_until(Cycles cycle);
    void changed(); // by the debugger: what re-execution would not do again

    Board& board_;
    History* history_ = nullptr;
    bool holding_;
    bool kill_ = false;
    bool detach_ = false;
    int signal_ = 5;
    std::uint64_t stops_seen_ = 0;
    bool fault_seen_ = false; // the board's halt has been reported
    std::vector<Point> points_;
    std::string memory_map_;
    Monitor monitor_;
    std::vector<std::function<void()>> reset_listeners_;
    // A load under way: flash as it will be, and the range erased so far.
    std::optional<std::vector<std::uint8_t>> flash_image_;
    std::uint32_t flash_from_ = 0, flash_to_ = 0;
};

// One client's byte stream, without the socket: packets, acknowledgements (until no-ack mode)
// and Ctrl-C in, the bytes of the replies out.
class Session {
public:
    explicit Session(Stub& stub) : stub_(stub) {}
    std::string receive(std::span<const std::uint8_t> bytes);

private:
    Stub& stub_;
    PacketReader reader_;
    bool no_ack_ = false;
};

// The listening socket and the one connection.
class Server {
public:
    // Throws std::runtime_error with a message fit for the user.
    Server(Board& board, const Address& address, bool wait);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Accepts, reads and answers whatever is ready, waiting at most `timeout_ms` for it; then
    // reports a stop of the board, if any.
    void poll(int timeout_ms);
    bool holding() const { return stub_.holding(); }
    void set_history(History* history) { stub_.set_history(history); }
    bool kill_requested() const { return stub_.kill_requested(); }
    Monitor& monitor() { return stub_.monitor(); }
    void on_reset(std::function<void()> listener) { stub_.on_reset(std::move(listener)); }
    // Where it listens, with the port bound.
    const Address& address() const { return address_; }
    // Connections and departures, for the user.
    std::vector<std::string> take_events();

private:
    void accept_client();
    void read_client();
    void send(const std::string& bytes);
    void flush();
    void drop(const std::string& why);

    Stub stub_;
    Address address_;
    posix::TcpListener listener_;
    int client_ = -1;
    std::optional<Session> session_;
    std::string out_;
    std::vector<std::string> events_;
};

} // namespace sim::gdb
