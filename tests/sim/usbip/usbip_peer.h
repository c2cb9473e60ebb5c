// A USB/IP client over a socket as the kernel's vhci-hcd is one, for tests that drive
// `korvana-sim run --usbip` from outside: non-blocking, and every wait has a deadline.
#pragma once

#include "sim/usbip/usbip_protocol.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace usbip_test {

using namespace sim::usbip;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Bus number in the upper 16 bits, device number in the lower: bus 1, device 2 is 0x00010002.
inline constexpr std::uint32_t kDevid = 1u << 16 | 2;

// A client socket, non-blocking; every wait has a deadline.
class Peer {
public:
    // A failed connect gives a Peer whose ok() is false, not an exception. A local connect does
    // not stay in progress, so there is nothing to wait for.
    static Peer unix_socket(const std::filesystem::path& path)
    {
        Peer p(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0));
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        // One byte less than the array, which was zeroed, so the path stays terminated; a longer
        // one is cut.
        std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
        if (::connect(p.fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) p.close();
        return p;
    }
    static Peer tcp(std::uint16_t port, std::chrono::milliseconds limit = 2s)
    {
        Peer p(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A non-blocking TCP connect normally returns EINPROGRESS, and the socket turns writable
        // when the attempt ends.
        if (::connect(p.fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 &&
            (errno != EINPROGRESS || !p.wait(POLLOUT, Clock::now() + limit)))
            p.close();
        return p;
    }
    // Only the descriptor moves; buffers and sequence numbers start afresh, so move a Peer before
    // it has any traffic. The -1 left behind keeps the old object from closing the socket.
    Peer(Peer&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    ~Peer() { close(); }
    void close()
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool ok() const { return fd_ >= 0; }

    // Writes what the socket takes until `bytes` are all gone, the peer stops reading for
    // `stall`, or `limit` has passed; returns how many it took.
    std::size_t push(std::span<const std::uint8_t> bytes, std::chrono::milliseconds limit = 5s,
                     std::chrono::milliseconds stall = 1s)
    {
        std::size_t done = 0;
        const auto until = Clock::now() + limit;
        while (ok() && done < bytes.size() && Clock::now() < until) {
            // MSG_NOSIGNAL turns a closed connection into an error here instead of a SIGPIPE that
            // would end the test process.
            const ssize_t n =
                ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN) break;
            // Waits for the nearer of the two deadlines. Each partial send starts a new stall
            // period, but `limit` still bounds the whole.
            if (!wait(POLLOUT, std::min(until, Clock::now() + stall))) break;
        }
        return done;
    }
    // The next reply, or nothing once `limit` has passed or the server closed.
    std::optional<Reply> reply(std::chrono::milliseconds limit = 5s)
    {
        const auto until = Clock::now() + limit;
        for (;;) {
            Reply r;
            // Whether data follows a reply header depends on the direction of its request, so the
            // decoder asks by sequence number; an unknown number counts as OUT. With 0 bytes
            // decoded, more must be read first.
            const std::size_t n = decode_reply(
                in_, [this](std::uint32_t s) { return in_dir_[s]; }, r);
            if (n > 0) {
                replies_.insert(replies_.end(), in_.begin(),
                                in_.begin() + static_cast<std::ptrdiff_t>(n));
                in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(n));
                return r;
            }
            if (!fill(until)) return std::nullopt;
        }
    }
    // May return fewer than `count` bytes at the deadline or when the server closes, so callers
    // check the size. These bytes do not enter replies().
    std::vector<std::uint8_t> read(std::size_t count, std::chrono::milliseconds limit = 5s)
    {
        const auto until = Clock::now() + limit;
        while (in_.size() < count && fill(until)) {}
        std::vector<std::uint8_t> out(
            in_.begin(),
            in_.begin() + std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(count),
                                                   static_cast<std::ptrdiff_t>(in_.size())));
        in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(out.size()));
        return out;
    }
    std::uint32_t submit(CmdSubmit c)
    {
        c.seqnum = next_seq_++;
        c.devid = kDevid;
        // Noted before sending, so the direction is known by the time the reply is decoded.
        in_dir_[c.seqnum] = c.direction == kDirIn;
        push(encode(c));
        return c.seqnum;
    }
    // Reserves a number for a request the caller builds itself, from the same counter as submit.
    // If that request is IN, expect_in must be called before its reply is read.
    std::uint32_t seq() { return next_seq_++; }
    void expect_in(std::uint32_t seqnum) { in_dir_[seqnum] = true; }

    bool import(const std::string& busid = "1-1")
    {
        push(encode(OpRequest{kVersion, kOpReqImport, 0, busid}));
        // The reply header is version, code and a big-endian status, whose low byte is r[7]. The
        // device record follows only on success.
        const auto r = read(8, 10s);
        if (r.size() < 8 || r[7] != 0) return false;
        return read(kDeviceRecordSize).size() == kDeviceRecordSize;
    }
    // SET_CONFIGURATION(1), then SET_INTERFACE(1, 1) when `streaming`.
    bool configure(bool streaming = false)
    {
        // Each request waits for its status, so the interface is selected only once the
        // configuration is set.
        if (status_of(submit(control({0x00, 9, 1, 0, 0, 0, 0, 0}))) != kStatusOk) return false;
        return !streaming || status_of(submit(control({0x01, 11, 1, 0, 1, 0, 0, 0}))) == kStatusOk;
    }
    // The status of the RET_SUBMIT for `seqnum` (999 when none comes).
    std::int32_t status_of(std::uint32_t seqnum, std::chrono::milliseconds limit = 5s)
    {
        // Looks at the next reply only, so statuses must be asked for in the order they arrive:
        // 999 also stands for a reply of another kind, 998 for another request's. last() is
        // updated even on 998.
        const auto r = reply(limit);
        if (!r || !std::holds_alternative<RetSubmit>(*r)) return 999;
        const auto& ret = std::get<RetSubmit>(*r);
        last_ = ret;
        return ret.seqnum == seqnum ? ret.status : 998;
    }
    const RetSubmit& last() const { return last_; }
    // Every reply taken so far, as the bytes it came in.
    const std::vector<std::uint8_t>& replies() const { return replies_; }

    // Bit 7 of the first setup byte gives the direction, and bytes 6 and 7 the length, low byte
    // first: 12 00 is 18. submit adds the number and device id.
    static CmdSubmit control(std::array<std::uint8_t, 8> setup)
    {
        CmdSubmit c;
        c.direction = (setup[0] & 0x80) ? kDirIn : kDirOut;
        std::copy(setup.begin(), setup.end(), c.setup);
        c.transfer_buffer_length = static_cast<std::uint32_t>(setup[6] | setup[7] << 8);
        return c;
    }

private:
    explicit Peer(int fd) : fd_(fd) {}
    bool wait(short events, Clock::time_point until)
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        // The time left must be positive, since poll waits forever on a negative timeout. Less
        // than a whole millisecond counts as expired.
        pollfd p{fd_, events, 0};
        return left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) > 0 &&
               (p.revents & events);
    }
    // Appends what one read returns. False covers deadline, error and closed connection alike, and
    // ends the caller's wait.
    bool fill(Clock::time_point until)
    {
        if (!ok() || !wait(POLLIN, until)) return false;
        std::uint8_t buf[65536];
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) return false;
        in_.insert(in_.end(), buf, buf + n);
        return true;
    }

    int fd_ = -1;
    // Received but not yet consumed; reply and read both take from its front.
    std::vector<std::uint8_t> in_;
    std::map<std::uint32_t, bool> in_dir_;
    std::uint32_t next_seq_ = 1;
    RetSubmit last_;
    std::vector<std::uint8_t> replies_;
};

} // namespace usbip_test
