/*
 * Serves one board's device to USB/IP clients over a TCP or Unix socket, driven by calls to
 * poll(). A connection first sends an operation request; an import makes it the importer, of which
 * there is one at a time, with its id in importer_ and 0 for none. Its submits go to the engine,
 * or wait in its held queue while the engine is full, and completions come back through reply()
 * into its output buffer, which flush() writes out. drop() destroys a connection, so code that may
 * have reached it looks the id up again before touching the connection.
 */
#include "sim/usbip/usbip_server.h"

#include "tcp_listen.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <utility>

namespace sim::usbip {

// Owns its socket: erasing a connection from the map closes the descriptor.
struct Server::Connection {
    std::uint64_t id = 0;
    int fd = -1;
    std::string peer;
    Decoder decoder;
    std::vector<std::uint8_t> out;
    std::deque<CmdSubmit> held; // submits read while the engine was full, in their order
    // The sum of transfer_buffer_length over held, IN submits included, so each change to held
    // must adjust it.
    std::size_t held_bytes = 0;
    // Set along with a last reply: nothing more is read, and flush() drops the connection once out
    // is empty.
    bool close_after_flush = false;
    bool imported = false;
    std::chrono::steady_clock::time_point opened;

    ~Connection()
    {
        if (fd >= 0) ::close(fd);
    }
};

namespace {

std::string errno_text(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

void set_nonblocking(int fd)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

} // namespace

// Takes unix:PATH, HOST, HOST:PORT, :PORT or [IPv6]:PORT; a part left out keeps its default, and
// bad input throws std::invalid_argument. A bare number is a host, since only a colon introduces a
// port. An IPv6 address needs its brackets, or its last colon would be taken for the port's.
ListenAddress ListenAddress::parse(const std::string& text)
{
    ListenAddress a;
    if (text.empty()) return a;
    if (text.rfind("unix:", 0) == 0) {
        a.unix_socket = true;
        a.path = text.substr(5);
        if (a.path.empty()) throw std::invalid_argument("--usbip unix:PATH needs a path");
        // sun_path must also hold the terminating zero, so a path of exactly its size is already
        // too long.
        if (a.path.size() >= sizeof(sockaddr_un::sun_path))
            throw std::invalid_argument("--usbip: socket path too long: " + a.path);
        return a;
    }
    std::string host = text, port;
    if (text.front() == '[') { // [IPv6]:PORT
        const auto close = text.find(']');
        if (close == std::string::npos)
            throw std::invalid_argument("--usbip: missing ']' in " + text);
        host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':')
                throw std::invalid_argument("--usbip: expected ':PORT' after ']' in " + text);
            port = text.substr(close + 2);
        }
    } else if (const auto colon = text.rfind(':'); colon != std::string::npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (!host.empty()) a.host = host;
    // A trailing colon, as in "host:", brings the empty port in here, where from_chars fails on
    // it, instead of silently giving the default port.
    if (!port.empty() || text.back() == ':') {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        // from_chars stops at the first character that is no digit, so the end is compared too:
        // "80x" parses as 80 but is rejected.
        if (ec != std::errc() || end != port.data() + port.size() || value > 65535)
            throw std::invalid_argument("--usbip: not a port number: '" + port + "'");
        a.port = static_cast<std::uint16_t>(value);
    }
    return a;
}

std::string ListenAddress::describe() const
{
    if (unix_socket) return "unix:" + path;
    // The brackets keep the address's own colons apart from the port's, in the form parse() reads.
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Listening starts before the enumeration, so clients can connect early and have their requests
// wait. Both handlers given to the engine capture this, so the engine must not call them after the
// server is destroyed.
Server::Server(TransferEngine& engine, const ListenAddress& address, ServerLimits limits)
    : engine_(engine), address_(address), limits_(limits)
{
    if (address_.unix_socket)
        listen_unix();
    else
        listen_tcp();
    set_nonblocking(listen_fd_);
    engine_.on_done([this](const RetSubmit& ret) { reply(encode(ret)); });
    engine_.start([this](const std::string& error) {
        enumeration_done_ = true;
        // Handshake times count from here for connections opened earlier; see make_room().
        ready_at_ = Clock::now();
        enumeration_error_ = error;
        events_.push_back(error.empty()
                              ? "usbip: board enumerated, serving busid " + engine_.device().busid
                              : "usbip: enumeration failed: " + error);
    });
}

void Server::listen_unix()
{
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, address_.path.c_str(), sizeof sa.sun_path - 1);
    const auto* addr = reinterpret_cast<const sockaddr*>(&sa);
    struct stat st {};
    // lstat looks at the path itself, so a symbolic link is refused as not a socket instead of
    // being followed.
    if (::lstat(address_.path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            throw std::runtime_error("--usbip: " + address_.path + " exists and is not a socket");
        // A socket that still answers belongs to a live server; one that refuses is left over
        // from a run that has ended.
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool live = probe >= 0 && ::connect(probe, addr, sizeof sa) == 0;
        // Saved at once, because close() may overwrite errno.
        const int why = errno;
        if (probe >= 0) ::close(probe);
        if (live)
            throw std::runtime_error("--usbip: " + address_.path +
                                     " is in use by a running server");
        // Only a refused connection shows a leftover socket. After another failure, such as
        // missing permission, the path is left alone.
        if (why != ECONNREFUSED)
            throw std::runtime_error("--usbip: cannot use " + address_.path + ": " +
                                     std::strerror(why));
        ::unlink(address_.path.c_str());
    }
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0 || ::bind(listen_fd_, addr, sizeof sa) < 0 ||
        ::listen(listen_fd_, SOMAXCONN) < 0) {
        // The text is made before close(), which could change the errno it reports.
        const std::string message = errno_text("--usbip: cannot listen on " + address_.describe());
        if (listen_fd_ >= 0) ::close(listen_fd_);
        throw std::runtime_error(message);
    }
    // Remembers which file bind() created, so that the destructor can tell it from a later one at
    // the same path.
    if (::stat(address_.path.c_str(), &st) == 0) {
        socket_inode_ = st.st_ino;
        socket_device_ = st.st_dev;
    }
}

void Server::listen_tcp()
{
    auto listener = posix::listen_tcp(address_.host, address_.port, "--usbip", address_.describe());
    // release() takes the descriptor out of the listener; from here on the server closes it. The
    // port is taken back from the listener, so address_ names the one in use.
    listen_fd_ = listener.fd.release();
    bound_port_ = listener.port;
    address_.port = bound_port_;
}

Server::~Server()
{
    connections_.clear();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    // Only the socket this server made: another run may have replaced it meanwhile.
    struct stat st {};
    if (address_.unix_socket && ::lstat(address_.path.c_str(), &st) == 0 &&
        st.st_ino == socket_inode_ && st.st_dev == socket_device_)
        ::unlink(address_.path.c_str());
}

std::vector<std::string> Server::take_events()
{
    // Leaves events_ empty, so each line is handed out once.
    return std::exchange(events_, {});
}

void Server::poll(int timeout_ms)
{
    engine_.update();
    // fds[0] is the listener and fds[i + 1] belongs to ids[i]. Ids are kept instead of pointers
    // because accepting or serving may destroy a connection. One without read room does not ask
    // for POLLIN, or unread data would make poll() return at once each time.
    std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
    std::vector<std::uint64_t> ids;
    for (auto& [id, c] : connections_) {
        // The peer's close is watched even while it is not read from.
        const short events =
            static_cast<short>((read_room(*c) > 0 ? POLLIN : 0) | (c->out.empty() ? 0 : POLLOUT) |
                               (c->close_after_flush ? 0 : POLLRDHUP));
        fds.push_back({c->fd, events, 0});
        ids.push_back(id);
    }
    if (::poll(fds.data(), fds.size(), timeout_ms) < 0) return;
    if (fds[0].revents & POLLIN) accept_all();
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (fds[i + 1].revents) serve(ids[i], fds[i + 1].revents);
    }
    // Operations may wait for the enumeration; completions may have made room for commands
    // and queued output.
    for (auto it = connections_.begin(); it != connections_.end();) {
        // The iterator moves on first, because flush() may erase this connection from the map.
        const std::uint64_t id = (it++)->first;
        auto found = connections_.find(id);
        if (found == connections_.end()) continue;
        if (found->second->imported)
            handle_commands(*found->second);
        else
            handle_ops(*found->second);
        if (connections_.contains(id)) flush(*connections_.at(id));
    }
}

void Server::accept_all()
{
    for (;;) {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len,
                                 SOCK_CLOEXEC | SOCK_NONBLOCK);
        // The listener does not block, so the loop ends here once no more clients are waiting.
        if (fd < 0) return;
        std::string name = "local client";
        if (peer.ss_family == AF_INET || peer.ss_family == AF_INET6) {
            // Replies are often small; without this the kernel could delay them to gather more
            // bytes.
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            char host[INET6_ADDRSTRLEN] = "?";
            const void* a =
                peer.ss_family == AF_INET
                    ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&peer)->sin_addr)
                    : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr);
            ::inet_ntop(peer.ss_family, a, host, sizeof host);
            name = host;
        }
        if (connections_.size() >= limits_.connections && !make_room()) {
            refuse(fd, name);
            continue;
        }
        auto c = std::make_unique<Connection>();
        // Ids are counted up and not taken from the descriptor, which the system reuses. 0 must
        // not occur, as importer_ uses it for no client.
        c->id = next_id_++;
        c->fd = fd;
        c->peer = name;
        c->opened = Clock::now();
        ++stats_.connections;
        const std::uint64_t id = c->id;
        connections_[id] = std::move(c);
    }
}

// A connection over the cap takes the place of the oldest one that has waited longer than
// the handshake allows without asking for anything, or is closed at once. Requests wait
// for the enumeration, so a connection's time starts once the board is ready. A client that
// connects long before it asks (a guest that boots first) keeps its place while nobody else
// needs it.
bool Server::make_room()
{
    if (!enumeration_done_) return false;
    const auto now = Clock::now();
    const Connection* oldest = nullptr;
    for (const auto& [id, c] : connections_) {
        // The later of the two times: with a handshake of 5 s, a client that connected 2 s before
        // the board was ready can be displaced 7 s after connecting. The importer is never chosen.
        const auto since = std::max(c->opened, ready_at_);
        if (!c->imported && now - since >= limits_.handshake &&
            (!oldest || since < std::max(oldest->opened, ready_at_)))
            oldest = c.get();
    }
    if (!oldest) return false;
    ++stats_.timed_out;
    // The notice reads oldest->peer, so it has to come before drop() destroys that connection.
    notice("usbip: closed the connection from " + oldest->peer +
           " to make room: no request within " + std::to_string(limits_.handshake.count()) + " ms");
    drop(oldest->id, "");
    return true;
}

void Server::refuse(int fd, const std::string& peer)
{
    ::close(fd);
    ++stats_.refused;
    notice("usbip: refused a connection from " + peer + ": " + std::to_string(limits_.connections) +
           " connections are open");
}

// Lines a peer can cause by the thousand reach the user at most once a second.
void Server::notice(const std::string& line)
{
    const auto now = Clock::now();
    // Of three lines within a second the first is shown and two are counted; the next line after
    // that second ends in "(and 2 such lines left out)". noticed_ lets the very first line
    // through, when last_notice_ means nothing yet.
    if (noticed_ && now - last_notice_ < std::chrono::seconds(1)) {
        ++notices_unreported_;
        return;
    }
    events_.push_back(notices_unreported_ == 0
                          ? line
                          : line + " (and " + std::to_string(notices_unreported_) +
                                " such lines left out)");
    notices_unreported_ = 0;
    last_notice_ = now;
    noticed_ = true;
}

bool Server::engine_has_room() const
{
    // Tested before a URB is added, so the last one may pass the byte limit: with a limit of 100
    // and 90 outstanding, a URB of 50 still starts. One larger than the whole limit can therefore
    // run too.
    return engine_.outstanding() < limits_.urbs && engine_.outstanding_bytes() < limits_.urb_bytes;
}

bool Server::taking_commands(const Connection& c) const
{
    // When this turns false, decoding stops and read_room() gives 0, so unread data stays in the
    // socket and slows the client down.
    return c.held.size() < limits_.held_urbs && c.held_bytes < limits_.held_bytes &&
           c.out.size() < limits_.reply_bytes;
}

// How many more bytes to take from the socket: one operation request before the import,
// then up to one whole command while there is room for its URB and its reply.
std::size_t Server::read_room(const Connection& c) const
{
    const std::size_t have = c.decoder.buffered();
    if (c.close_after_flush) return 0;
    if (!c.imported) return have < kMaxOpRequestSize ? kMaxOpRequestSize - have : 0;
    if (!taking_commands(c)) return 0;
    return have < kMaxCommandSize ? kMaxCommandSize - have : 0;
}

void Server::serve(std::uint64_t id, short revents)
{
    const auto found = connections_.find(id);
    if (found == connections_.end()) return; // gave its place to a new one meanwhile
    Connection& c = *found->second;
    std::uint8_t buf[65536];
    // The room is worked out anew each round, since handling what was read changes it.
    for (std::size_t room; (room = read_room(c)) > 0;) {
        const ssize_t n = ::read(c.fd, buf, std::min(room, sizeof buf));
        if (n > 0) {
            stats_.bytes_in += static_cast<std::uint64_t>(n);
            c.decoder.feed(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)));
            if (c.imported)
                handle_commands(c);
            else
                handle_ops(c);
            if (!connections_.contains(id)) return;
            if (c.decoder.error()) break;
            continue;
        }
        // Nothing more for now: the connection is served again when poll() reports it. A result of
        // 0 means that the peer has closed its side.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
        drop(id, n == 0 ? "closed the connection" : errno_text("read failed"));
        return;
    }
    // Gone while its commands were not being read (or with no more to read).
    if ((revents & (POLLHUP | POLLERR | POLLRDHUP)) && !c.close_after_flush) {
        drop(id, "closed the connection");
        return;
    }
    if (c.imported)
        handle_commands(c);
    else
        handle_ops(c);
    if (connections_.contains(id) && c.decoder.error())
        drop(id, "protocol error: " + c.decoder.error()->message);
}

void Server::handle_ops(Connection& c)
{
    // An import or a list reply ends this phase, so each connection gets one operation answered.
    if (c.imported || c.close_after_flush || !enumeration_done_)
        return; // requests wait until the device has been enumerated
    std::optional<OpRequest> op = c.decoder.next_op();
    if (!op) return;
    const bool usable = enumeration_error_.empty() && engine_.enumerated();
    if (op->code == kOpReqDevlist) {
        std::vector<DeviceInfo> devices;
        // A device already attached is left out, so the list is then empty though the reply still
        // reports success.
        if (usable && importer_ == 0) devices.push_back(engine_.device());
        c.out = encode_devlist_reply(devices);
        c.close_after_flush = true;
        return;
    }
    const bool ours = usable && op->busid == engine_.device().busid;
    if (!ours || importer_ != 0) {
        // The bus id comes from the peer, hence printable().
        events_.push_back("usbip: refused import of '" + printable(op->busid) + "' from " + c.peer +
                          (ours ? " (already attached elsewhere)" : " (no such device)"));
        c.out = encode_import_reply(nullptr);
        c.close_after_flush = true;
        return;
    }
    importer_ = c.id;
    c.imported = true;
    ++stats_.imports;
    // Queued before any command is handled, so the import reply precedes all URB replies. Bytes
    // that came in behind the request are already in the decoder; start_commands() has them read
    // as commands, and handle_commands() takes them at once.
    c.out = encode_import_reply(&engine_.device());
    c.decoder.start_commands();
    events_.push_back("usbip: " + engine_.device().busid + " attached by " + c.peer);
    if (log_) log_->attached(c.peer);
    handle_commands(c);
}

void Server::handle_commands(Connection& c)
{
    const std::uint64_t id = importer_;
    // Held submits go first, in the order they came, as far as the engine has room.
    while (!c.held.empty() && engine_has_room()) {
        CmdSubmit submit = std::move(c.held.front());
        c.held.pop_front();
        // The length is read before start() moves the submit away.
        c.held_bytes -= submit.transfer_buffer_length;
        start(std::move(submit));
    }
    while (taking_commands(c)) {
        std::optional<Command> command = c.decoder.next_command();
        if (!command) break;
        ++stats_.commands;
        if (auto* submit = std::get_if<CmdSubmit>(&*command)) {
            // A submit for another device id is answered here and never reaches the engine or the
            // log.
            if (submit->devid != engine_.device().devid()) {
                RetSubmit ret;
                ret.seqnum = submit->seqnum;
                ret.status = kStatusNoDevice;
                send(id, encode(ret));
            } else if (c.held.empty() && engine_has_room()) {
                start(std::move(*submit));
            } else {
                // Also taken while the engine has room but older submits are still held, because a
                // newer one must not overtake them.
                c.held_bytes += submit->transfer_buffer_length;
                c.held.push_back(std::move(*submit));
            }
        } else {
            unlink(c, std::get<CmdUnlink>(*command));
        }
    }
}

void Server::start(CmdSubmit submit)
{
    // Logged first: the submit is moved away on the next line, and a refused URB is answered from
    // within engine_.submit(), so its reply would otherwise be logged ahead of it.
    if (log_) log_->submitted(submit);
    engine_.submit(std::move(submit));
}

// An answer of the board's transfers, to the client that has the device.
void Server::reply(std::vector<std::uint8_t> bytes)
{
    if (log_) log_->replied(bytes);
    // While holding_replies_ is set, replies are logged but not sent.
    if (!holding_replies_) send(importer_, std::move(bytes));
}

// A URB still pending, in the engine or held back before it, is dropped and answered here
// alone; one that has completed already had its RET_SUBMIT sent, and the unlink is answered
// with status 0.
void Server::unlink(Connection& c, const CmdUnlink& unlink)
{
    ++stats_.unlinks;
    const auto held = std::find_if(c.held.begin(), c.held.end(), [&](const CmdSubmit& s) {
        return s.seqnum == unlink.unlink_seqnum;
    });
    if (held == c.held.end()) {
        if (log_) log_->unlinked(unlink);
        reply(encode(engine_.unlink(unlink)));
        return;
    }
    c.held_bytes -= held->transfer_buffer_length;
    c.held.erase(held);
    // A held submit was never logged, so its unlink goes out through send(), past the log, unlike
    // the engine's answer above.
    send(c.id, encode(RetUnlink{unlink.seqnum, kStatusConnReset}));
}

// Only appends to the output buffer; flush() does the writing.
void Server::send(std::uint64_t id, std::vector<std::uint8_t> bytes)
{
    auto it = connections_.find(id);
    if (it == connections_.end()) return; // the client has gone; its completions go nowhere
    auto& out = it->second->out;
    out.insert(out.end(), bytes.begin(), bytes.end());
}

void Server::flush(Connection& c)
{
    while (!c.out.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
        // that would end the process.
        const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n > 0) {
            stats_.bytes_out += static_cast<std::uint64_t>(n);
            c.out.erase(c.out.begin(), c.out.begin() + n);
            continue;
        }
        // What is left stays in out, and poll() then waits for POLLOUT.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        return drop(c.id, errno_text("write failed"));
    }
    // drop() destroys c, so nothing may use it after this.
    if (c.close_after_flush) drop(c.id, "");
}

void Server::drop(std::uint64_t id, const std::string& why)
{
    auto it = connections_.find(id);
    if (it == connections_.end()) return;
    // When the importer goes, its URBs in the engine are cancelled and the device becomes free for
    // the next import. Held submits vanish with the connection.
    if (id == importer_) {
        if (log_) log_->detached();
        engine_.cancel_all();
        importer_ = 0;
        events_.push_back("usbip: " + engine_.device().busid + " detached: " + it->second->peer +
                          " " + why);
    }
    connections_.erase(it);
}

std::size_t Server::drop_client()
{
    if (importer_ == 0) return drop_orphans();
    // Counted before drop() cancels them. Only URBs in the engine count, not those still held.
    const std::size_t count = engine_.outstanding();
    drop(importer_, "(the board went on from another state)");
    return count;
}

// Cancels URBs that are pending in the engine without a client to answer, and returns how many
// there were.
std::size_t Server::drop_orphans()
{
    const std::size_t count = engine_.outstanding();
    if (log_) log_->detached();
    engine_.cancel_all();
    return count;
}

} // namespace sim::usbip
