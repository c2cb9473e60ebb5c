// A GDB remote protocol client of a few packets on a run's GDB port, for tests that debug
// `korvana-sim run` from outside: every wait has a deadline.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace test_support {

class GdbPeer {
public:
    using Clock = std::chrono::steady_clock;
    using Millis = std::chrono::milliseconds;

    explicit GdbPeer(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) close();
    }
    ~GdbPeer() { close(); }
    GdbPeer(const GdbPeer&) = delete;
    GdbPeer& operator=(const GdbPeer&) = delete;
    bool ok() const { return fd_ >= 0; }

    void send_packet(const std::string& body)
    {
        unsigned sum = 0;
        for (char ch : body)
            sum += static_cast<unsigned char>(ch);
        char tail[4];
        std::snprintf(tail, sizeof tail, "#%02x", sum & 0xFF);
        send_raw("$" + body + tail);
    }
    void send_raw(const std::string& bytes)
    {
        if (ok()) (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    // Waits until what came so far contains `text`.
    bool wait_for(const std::string& text, Millis limit)
    {
        for (const auto until = Clock::now() + limit; in_.find(text) == std::string::npos;)
            if (!fill(until)) return false;
        return true;
    }
    // The payload of the reply to `body` ("" when none comes within `limit`); the
    // acknowledgements are passed over.
    std::string ask(const std::string& body, Millis limit = std::chrono::seconds(60))
    {
        send_packet(body);
        for (const auto until = Clock::now() + limit;;) {
            const auto start = in_.find('$');
            const auto end = start == std::string::npos ? start : in_.find('#', start);
            if (end != std::string::npos && end + 2 < in_.size()) {
                std::string payload = in_.substr(start + 1, end - start - 1);
                in_.erase(0, end + 3);
                send_raw("+");
                return payload;
            }
            if (!fill(until)) return "";
        }
    }
    void close()
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    // More of what the server sent, by `until`; false when nothing more comes.
    bool fill(Clock::time_point until)
    {
        const auto left = std::chrono::duration_cast<Millis>(until - Clock::now()).count();
        pollfd p{fd_, POLLIN, 0};
        if (!ok() || left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
        char buf[4096];
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) return false;
        in_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    int fd_;
    std::string in_;
};

} // namespace test_support
