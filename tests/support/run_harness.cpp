/*
 * Starts the simulator as a child process with its output sent to files, and drives it through
 * signals, polling waits and a raw serial port. The constructor of SimProcess spawns the child,
 * and the waits poll it with a non-blocking waitpid until a deadline. Whichever wait sees the
 * child end stores its status through reap, and from then on status_ keeps signal, wait and the
 * destructor off that pid. Output is read back from the files, so the text parsers work on
 * whatever has been written so far.
 */
#include "run_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace desk_test {

std::string sim_program()
{
    return KORVANA_SIM_PROGRAM;
}

std::string firmware_image()
{
    return KORVANA_ELF_PATH;
}

TempDir::TempDir()
{
    // mkdtemp replaces the X's in place, so the name has to be a writable array.
    char name[] = "/tmp/desk-test-XXXXXX";
    path_ = ::mkdtemp(name);
}

TempDir::~TempDir()
{
    // With an error code, a failed removal doesn't throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

SimProcess::SimProcess(const TempDir& dir, std::vector<std::string> args,
                       const std::string& stdin_file, unsigned fd_limit,
                       const std::string& stderr_file)
    : out_(dir / "stdout.txt"),
      err_(stderr_file.empty() ? dir / "stderr.txt" : std::filesystem::path(stderr_file))
{
    args.insert(args.begin(), sim_program());
    std::vector<char*> argv;
    // These pointers go into the strings of args, which must not change again before the spawn.
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdin_file == kClosedInput)
        posix_spawn_file_actions_addclose(&actions, 0);
    else
        posix_spawn_file_actions_addopen(
            &actions, 0, stdin_file.empty() ? "/dev/null" : stdin_file.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A stderr_file given by the caller is opened without O_CREAT or O_TRUNC, so it must already
    // exist.
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(),
                                     stderr_file.empty() ? O_WRONLY | O_CREAT | O_TRUNC : O_WRONLY,
                                     0644);
    // The child inherits the limit; this process has its own back right after.
    rlimit old{};
    ::getrlimit(RLIMIT_NOFILE, &old);
    if (fd_limit) {
        rlimit low = old;
        // Only the soft limit is lowered; the hard one stays, which lets this process raise its
        // own again after the spawn.
        low.rlim_cur = fd_limit;
        ::setrlimit(RLIMIT_NOFILE, &low);
    }
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    if (fd_limit) ::setrlimit(RLIMIT_NOFILE, &old);
    posix_spawn_file_actions_destroy(&actions);
}

SimProcess::~SimProcess()
{
    // Once reaped, the pid may belong to another process, so it is signalled only while status_ is
    // empty. The waitpid after the kill leaves no zombie.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

bool SimProcess::wait_for_link(const std::filesystem::path& link, Millis limit)
{
    return wait_for(
        [&] {
            // The error code turns a missing path into false instead of an exception. The link
            // itself is tested, so a dangling one counts too.
            std::error_code ec;
            return std::filesystem::is_symlink(link, ec);
        },
        limit);
}

bool SimProcess::wait_for_file(const std::filesystem::path& path, Millis limit)
{
    return wait_for(
        [&] {
            std::error_code ec;
            return std::filesystem::is_regular_file(path, ec);
        },
        limit);
}

bool SimProcess::wait_for(const std::function<bool()>& there, Millis limit)
{
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (there()) return true;
        int status = 0;
        if (pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) == pid_) {
            if (pid_ > 0) reap(status);
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

void SimProcess::signal(int number)
{
    if (pid_ > 0 && !status_) ::kill(pid_, number);
}

std::optional<int> SimProcess::wait(Millis limit)
{
    if (status_ || pid_ <= 0) return status_;
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        // Checked before the deadline, so even a zero limit notices a child that has already
        // ended.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            reap(status);
            return status_;
        }
        if (std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(5ms);
    }
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // This call still returns nullopt, but a later wait returns the status stored here, 137 if
    // SIGKILL (9) ended the child.
    reap(status);
    return std::nullopt;
}

void SimProcess::reap(int status)
{
    // An exit code is kept as it is; death by a signal becomes 128 plus its number, so SIGTERM
    // (15) gives 143.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

double SimProcess::peak_rss_mb() const
{
    // The high-water mark of the program's own memory (the accounting of wait4 would also
    // count this process's memory at the time of the spawn).
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmHWM:")) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    return 0;
}

std::optional<double> SimProcess::summary_speed() const
{
    const std::string text = error_output();
    // The last match counts, and the number is read right after the next parenthesis: "of board
    // time in 2 s (1.5" gives 1.5.
    const auto at = text.rfind("of board time in ");
    const auto open = at == std::string::npos ? at : text.find('(', at);
    if (open == std::string::npos) return std::nullopt;
    return std::strtod(text.c_str() + open + 1, nullptr);
}

static std::string slurp(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string SimProcess::error_output() const
{
    return slurp(err_);
}

std::string SimProcess::output() const
{
    return slurp(out_);
}

SerialPort::SerialPort(const std::filesystem::path& path)
    : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY))
{
}

SerialPort::~SerialPort()
{
    close();
}

void SerialPort::set_line(speed_t speed, tcflag_t cflag)
{
    termios t{};
    ::tcgetattr(fd_, &t);
    ::cfmakeraw(&t);
    // Cleared before cflag is added, so that a caller can still ask for parity or two stop bits.
    t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS | CSTOPB | PARENB | PARODD);
    t.c_cflag |= CLOCAL | CREAD | cflag;
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF);
    // With both at zero a read returns at once, even with no data; read_for does its waiting in
    // poll.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    ::cfsetispeed(&t, speed);
    ::cfsetospeed(&t, speed);
    ::tcsetattr(fd_, TCSANOW, &t);
}

void SerialPort::write(const std::string& bytes)
{
    std::size_t done = 0;
    // A write may take only part of the bytes, so the rest is offered again; on an error the
    // remainder is dropped.
    while (done < bytes.size()) {
        ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
}

void SerialPort::read_for(Millis limit, std::vector<std::uint8_t>& into, std::size_t enough)
{
    auto start = into.size();
    auto until = std::chrono::steady_clock::now() + limit;
    // Only bytes added by this call count: with 100 already in into and enough at 10, it stops at
    // 110 or more, as one read can overshoot.
    while (into.size() - start < enough) {
        auto left =
            std::chrono::duration_cast<Millis>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd_, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the top, where the time left is worked out
        // afresh.
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        std::uint8_t buffer[1024];
        ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n <= 0) break; // the board's side of the port has gone
        into.insert(into.end(), buffer, buffer + n);
    }
}

void SerialPort::close()
{
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::optional<Summary> parse_summary(const std::string& text)
{
    auto at = text.find("frames: ");
    if (at == std::string::npos) return std::nullopt;
    Summary s;
    unsigned long long sent = 0, dropped = 0, audio = 0, uart = 0;
    // All four figures must be read, or there is no summary at all.
    if (std::sscanf(text.c_str() + at,
                    "frames: %llu sent, %llu dropped; audio packets: %llu; UART bytes: %llu", &sent,
                    &dropped, &audio, &uart) != 4)
        return std::nullopt;
    s.sent = sent;
    s.dropped = dropped;
    s.audio_packets = audio;
    s.uart_bytes = uart;
    return s;
}

bool contains(const std::vector<std::uint8_t>& haystack, const std::string& needle)
{
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
           haystack.end();
}

} // namespace desk_test
