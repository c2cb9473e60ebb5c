// Serves the board's USB device to USB/IP clients (the Linux vhci-hcd driver, the usbip
// tools): a TCP or Unix listening socket, the device list and import operations, then the
// URB stream of the one client that imported the device, carried out by a TransferEngine.
#pragma once

#include "sim/usbip/usbip_protocol.h"
#include "sim/usbip/usbip_transfers.h"

#include <chrono>
#include <span>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sim::usbip {

inline constexpr std::uint16_t kDefaultPort = 3240;

// Where to listen: "HOST:PORT", "HOST", ":PORT" or "unix:PATH"; empty means 127.0.0.1:3240.
struct ListenAddress {
    bool unix_socket = false;
    std::string host = "127.0.0.1";
    std::uint16_t port = kDefaultPort;
    std::string path;

    // Throws std::invalid_argument with a message fit for the user.
    static ListenAddress parse(const std::string& text);
    std::string describe() const;
};

// What one peer may make the server hold. The network has no authentication, so each is
// a bound. At the limit of outstanding URBs, further submits wait in a queue of their own
// while unlinks behind them are still carried out; once that queue or the unread replies
// are full too, the peer is simply not read from until there is room again, as a device
// NAKs, so its own writes block. Its close is seen all the same.
struct ServerLimits {
    std::size_t connections = 16;                   // open at once; more are refused
    std::chrono::milliseconds handshake{5000};      // for the device list or import request
    std::size_t urbs = 256;                         // outstanding URBs of the attached client
    std::size_t urb_bytes = std::size_t{4} << 20;   // bytes those URBs carry or may bring back
    std::size_t held_urbs = 256;                    // submits waiting for the engine's room
    std::size_t held_bytes = std::size_t{4} << 20;  // bytes those carry or may bring back
    std::size_t reply_bytes = std::size_t{1} << 20; // replies the client has not read
};

struct ServerStats {
    std::uint64_t connections = 0, imports = 0, commands = 0, unlinks = 0;
    std::uint64_t bytes_in = 0, bytes_out = 0;
    std::uint64_t refused = 0, timed_out = 0; // connections over the cap, or too slow to ask
};

// What reaches the served board from outside, in the order it does, for a record of the run:
// each run of the board, and each command of the attached client as it takes effect, with
// what the board's transfers answered. Commands the server answers on its own (for another
// device, or for a URB it still held back) never reach the board and are not seen here.
class ServedLog {
public:
    virtual ~ServedLog() = default;
    virtual void ran(std::uint64_t ns) = 0; // the board is about to run this long
    virtual void run_ended(bool early) = 0; // that run is over (early: at a debugger's stop)
    virtual void attached(const std::string& peer) = 0;
    virtual void submitted(const CmdSubmit& cmd) = 0; // just before the engine takes it
    virtual void unlinked(const CmdUnlink& unlink) = 0;
    virtual void detached() = 0; // the client has gone: its URBs in flight are dropped
    virtual void replied(std::span<const std::uint8_t> reply) = 0; // RET_SUBMIT, RET_UNLINK
};

class Server {
public:
    // Opens the listening socket; throws std::runtime_error with a message fit for the user.
    // A Unix socket that a live server holds is refused; one left by an ended run is replaced.
    Server(TransferEngine& engine, const ListenAddress& address, ServerLimits limits = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Accepts, reads and writes whatever is ready, waiting at most `timeout_ms` for it.
    void poll(int timeout_ms);

    // Every command that reaches the board goes to `log` too (null: none).
    void set_log(ServedLog* log) { log_ = log; }
    // Drops the URBs in flight of a client this server has never had (one a snapshot was
    // taken with), as when a client disconnects; returns how many there were.
    std::size_t drop_orphans();
    // Closes the attached client's connection, as when it disconnects (its URBs in flight, and
    // any of a client the state was loaded with, are dropped); returns how many there were.
    std::size_t drop_client();
    // While on, the board's answers are noted (ServedLog::replied) but not sent: the client
    // has them already, from when the board first ran the stretch it runs again.
    void hold_replies(bool on) { holding_replies_ = on; }

    const ListenAddress& address() const { return address_; }
    // The TCP port actually bound (useful when port 0 asked for any free one).
    std::uint16_t bound_port() const { return bound_port_; }
    bool imported() const { return importer_ != 0; }
    const ServerStats& stats() const { return stats_; }
    // Lines worth showing to the user (client connected, imported, gone, protocol errors).
    std::vector<std::string> take_events();

private:
    struct Connection;

    using Clock = std::chrono::steady_clock;

    void listen_unix();
    void listen_tcp();
    void accept_all();
    bool make_room();
    void refuse(int fd, const std::string& peer);
    void notice(const std::string& line);
    std::size_t read_room(const Connection& c) const;
    bool engine_has_room() const;
    bool taking_commands(const Connection& c) const;
    void start(CmdSubmit submit);
    void reply(std::vector<std::uint8_t> bytes);
    void unlink(Connection& c, const CmdUnlink& unlink);
    void serve(std::uint64_t id, short revents);
    void handle_ops(Connection& c);
    void handle_commands(Connection& c);
    void flush(Connection& c);
    void drop(std::uint64_t id, const std::string& why);
    void send(std::uint64_t id, std::vector<std::uint8_t> bytes);

    TransferEngine& engine_;
    ListenAddress address_;
    ServerLimits limits_;
    int listen_fd_ = -1;
    std::uint64_t socket_inode_ = 0, socket_device_ = 0; // the Unix socket this server made
    std::uint16_t bound_port_ = 0;
    std::uint64_t next_id_ = 1;
    std::uint64_t importer_ = 0;
    std::map<std::uint64_t, std::unique_ptr<Connection>> connections_;
    std::string enumeration_error_;
    bool enumeration_done_ = false;
    Clock::time_point ready_at_{};
    Clock::time_point last_notice_{};
    bool noticed_ = false;
    bool holding_replies_ = false;
    std::uint64_t notices_unreported_ = 0;
    std::vector<std::string> events_;
    ServerStats stats_;
    ServedLog* log_ = nullptr;
};

} // namespace sim::usbip
