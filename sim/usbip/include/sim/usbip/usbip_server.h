// Serves the board's USB device to USB/IP clients (the Linux vhci-hcd driver, the usbip
// tools): a TCP or Unix listening socket, the device list and import operations, then the
// URB stream of the one client that imported the device, carried out by a TransferEngine.
#pragma once

#include "sim/usbip/usbip_protocol.h"
#include "sim/usbip/usbip_transfers.h"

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

struct ServerStats {
    std::uint64_t connections = 0, imports = 0, commands = 0, unlinks = 0;
    std::uint64_t bytes_in = 0, bytes_out = 0;
};

class Server {
public:
    // Opens the listening socket; throws std::runtime_error with a message fit for the user.
    Server(TransferEngine& engine, const ListenAddress& address);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Accepts, reads and writes whatever is ready, waiting at most `timeout_ms` for it.
    void poll(int timeout_ms);

    const ListenAddress& address() const { return address_; }
    // The TCP port actually bound (useful when port 0 asked for any free one).
    std::uint16_t bound_port() const { return bound_port_; }
    bool imported() const { return importer_ != 0; }
    const ServerStats& stats() const { return stats_; }
    // Lines worth showing to the user (client connected, imported, gone, protocol errors).
    std::vector<std::string> take_events();

private:
    struct Connection;

    void accept_all();
    void serve(std::uint64_t id);
    void handle_ops(Connection& c);
    void handle_commands(Connection& c);
    void flush(Connection& c);
    void drop(std::uint64_t id, const std::string& why);
    void send(std::uint64_t id, std::vector<std::uint8_t> bytes);

    TransferEngine& engine_;
    ListenAddress address_;
    int listen_fd_ = -1;
    std::uint16_t bound_port_ = 0;
    std::uint64_t next_id_ = 1;
    std::uint64_t importer_ = 0;
    std::map<std::uint64_t, std::unique_ptr<Connection>> connections_;
    std::string enumeration_error_;
    bool enumeration_done_ = false;
    std::vector<std::string> events_;
    ServerStats stats_;
};

} // namespace sim::usbip
