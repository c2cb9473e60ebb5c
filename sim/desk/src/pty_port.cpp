#include "sim/desk/pty_port.h"

#include "sim/desk/error.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <system_error>

namespace sim::desk {

std::filesystem::path resolved_path(const std::filesystem::path& path)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec).lexically_normal();
    const fs::path folder = fs::weakly_canonical(absolute.parent_path(), ec);
    return ec ? absolute : folder / absolute.filename();
}

namespace {

// Binds the abstract socket that stands for `path`; an empty descriptor when another live
// process holds it.
UniqueFd hold_path(const std::filesystem::path& path)
{
    std::string name = "korvana-sim link " + path.string();
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (name.size() > sizeof sa.sun_path - 1) {
        char hash[32];
        std::snprintf(hash, sizeof hash, "%016zx", std::hash<std::string>{}(path.string()));
        name = "korvana-sim link #" + std::string(hash);
    }
    std::memcpy(sa.sun_path + 1, name.data(), name.size()); // sun_path[0] = 0: abstract
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) throw Error(system_message("cannot place the link " + path.string(), errno));
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), length) == 0) return fd;
    if (errno == EADDRINUSE) return {};
    throw Error(system_message("cannot place the link " + path.string(), errno));
}

} // namespace

LinkGuard::LinkGuard(std::filesystem::path link, const std::string& target)
    : link_(std::move(link)), target_(target), hold_(hold_path(resolved_path(link_)))
{
    namespace fs = std::filesystem;
    if (!hold_)
        throw Error("cannot place the link " + link_.string() + ": another running board holds it");
    std::error_code ec;
    auto status = fs::symlink_status(link_, ec);
    if (fs::exists(status) && !fs::is_symlink(status))
        throw Error("cannot place the link " + link_.string() +
                    ": a file of that name exists and is not a link");
    if (fs::is_symlink(status)) {
        // Only a link to a pseudo-terminal (left by an earlier run) or a dangling one is ours
        // to replace; any other link is the user's.
        auto old_target = fs::read_symlink(link_, ec).string();
        if (!old_target.starts_with("/dev/pts/") && fs::exists(link_, ec))
            throw Error("cannot place the link " + link_.string() + ": it is a link to " +
                        old_target + ", not to a pseudo-terminal");
    }
    // Make the new link under a temporary name, then rename it over the old one.
    fs::path temporary = link_;
    temporary += ".new-" + std::to_string(::getpid());
    fs::remove(temporary, ec);
    fs::create_symlink(target_, temporary, ec);
    if (ec) throw Error("cannot place the link " + link_.string() + ": " + ec.message());
    fs::rename(temporary, link_, ec);
    if (ec) {
        fs::remove(temporary);
        throw Error("cannot place the link " + link_.string() + ": " + ec.message());
    }
}

LinkGuard::~LinkGuard()
{
    std::error_code ec;
    if (std::filesystem::read_symlink(link_, ec) == target_ && !ec)
        std::filesystem::remove(link_, ec);
}

namespace {

void apply_mode(int slave, PtyPort::Mode mode)
{
    termios t{};
    if (::tcgetattr(slave, &t) != 0)
        throw Error(system_message("cannot set up the pseudo-terminal", errno));
    if (mode == PtyPort::Mode::Raw) {
        ::cfmakeraw(&t);
    } else {
        // A USB serial port when it first appears: cooked input with echo, 9600 8N1.
        t.c_iflag = ICRNL | IXON;
        t.c_oflag = OPOST | ONLCR;
        t.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
        t.c_cflag = CS8 | CREAD | HUPCL | CLOCAL;
    }
    ::cfsetispeed(&t, B9600);
    ::cfsetospeed(&t, B9600);
    if (::tcsetattr(slave, TCSANOW, &t) != 0)
        throw Error(system_message("cannot set up the pseudo-terminal", errno));
}

} // namespace

PtyPort::PtyPort(Mode mode)
{
    master_.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!master_ || ::grantpt(master_.get()) != 0 || ::unlockpt(master_.get()) != 0)
        throw Error(system_message("cannot create a pseudo-terminal", errno));
    char name[128];
    if (::ptsname_r(master_.get(), name, sizeof name) != 0)
        throw Error(system_message("cannot name the pseudo-terminal", errno));
    slave_path_ = name;
    // Open the slave once to set its settings; they stay with the pty while the master lives.
    UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave) throw Error(system_message("cannot open " + slave_path_, errno));
    apply_mode(slave.get(), mode);
}

bool PtyPort::slave_open() const
{
    // The master reports a hang-up while no program holds the slave open.
    pollfd p{master_.get(), POLLIN, 0};
    if (::poll(&p, 1, 0) < 0) return false;
    return !(p.revents & POLLHUP);
}

void PtyPort::read_line(TerminalLine& line) const
{
    read_terminal_line(master_.get(), line);
}

std::size_t PtyPort::write_some(std::span<const std::uint8_t> bytes)
{
    if (bytes.empty()) return 0;
    ssize_t n = ::write(master_.get(), bytes.data(), bytes.size());
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::size_t PtyPort::read_some(std::span<std::uint8_t> bytes)
{
    ssize_t n = ::read(master_.get(), bytes.data(), bytes.size());
    return n > 0 ? static_cast<std::size_t>(n) : 0; // EAGAIN, or EIO while nobody has it open
}

void PtyPort::discard_input()
{
    std::uint8_t scratch[4096];
    while (read_some(scratch) > 0) {}
}

UniqueFd PtyPort::watch_slave() const
{
    return UniqueFd(::open(slave_path_.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
}

std::size_t PtyPort::unread(int slave)
{
    int count = 0;
    return ::ioctl(slave, FIONREAD, &count) == 0 && count > 0 ? static_cast<std::size_t>(count) : 0;
}

std::size_t PtyPort::take_unread(int slave)
{
    // Raw, so that a partial line counts too; the port ends with the run anyway.
    termios t{};
    if (::tcgetattr(slave, &t) == 0) {
        ::cfmakeraw(&t);
        ::tcsetattr(slave, TCSANOW, &t);
    }
    std::size_t taken = 0;
    std::uint8_t scratch[4096];
    // The terminal layer hands on what it held back a moment after room is made.
    for (pollfd p{slave, POLLIN, 0}; ::poll(&p, 1, 20) > 0;) {
        const ssize_t n = ::read(slave, scratch, sizeof scratch);
        if (n <= 0) break;
        taken += static_cast<std::size_t>(n);
    }
    return taken;
}

} // namespace sim::desk
