// `korvana-sim run --usbip` as a user starts it: the device list answers on the socket it
// names, and bad addresses or combinations end in one line and exit status 2.
#include "sim/usbip/usbip_protocol.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace sim::usbip;
namespace fs = std::filesystem;

namespace {

struct Result {
    int status = -1;
    std::string err;
};

// Runs korvana-sim with `args`, standard error captured; returns its pid (still running).
pid_t start(const std::vector<std::string>& args, int& err_fd)
{
    int pipefd[2];
    EXPECT_EQ(::pipe(pipefd), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipefd[1], 2);
        ::close(pipefd[0]);
        std::vector<char*> argv{const_cast<char*>(KORVANA_SIM), const_cast<char*>("run")};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(KORVANA_SIM, argv.data());
        ::_exit(127);
    }
    ::close(pipefd[1]);
    err_fd = pipefd[0];
    return pid;
}

Result finish(pid_t pid, int err_fd)
{
    Result r;
    char buf[4096];
    for (ssize_t n; (n = ::read(err_fd, buf, sizeof buf)) > 0;)
        r.err.append(buf, static_cast<std::size_t>(n));
    ::close(err_fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

Result run(const std::vector<std::string>& args)
{
    int err = -1;
    const pid_t pid = start(args, err);
    return finish(pid, err);
}

} // namespace

// Asks the server on `sock` for its device list, waiting up to 5 s for it to listen; the
// answer waits for the board to enumerate, a fraction of a second of real time.
std::vector<std::uint8_t> device_list(const fs::path& sock)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, sock.c_str(), sizeof sa.sun_path - 1);
    bool connected = false;
    for (int i = 0; i < 100 && !connected; ++i) {
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A server that stops answering ends the read with what came instead of holding the test.
    const timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::vector<std::uint8_t> reply;
    const auto request = encode(OpRequest{kVersion, kOpReqDevlist, 0, {}});
    if (connected && ::write(fd, request.data(), request.size()) == ssize_t(request.size())) {
        std::uint8_t buf[1024];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
            reply.insert(reply.end(), buf, buf + n);
    }
    ::close(fd);
    return reply;
}

fs::path socket_path(const std::string& name)
{
    return fs::temp_directory_path() /
           ("korvana-usbip-" + name + "-" + std::to_string(::getpid()) + ".sock");
}

TEST(UsbipCommand, ServesTheDeviceListOnAUnixSocket)
{
    const fs::path sock = socket_path("cmd");
    int err = -1;
    const pid_t pid = start({"--firmware", KORVANA_ELF, "--usbip", "unix:" + sock.string(),
                             "--duration", "20", "--quiet"},
                            err);
    const auto reply = device_list(sock);
    ::kill(pid, SIGINT);
    const Result r = finish(pid, err);

    ASSERT_EQ(reply.size(), 12 + kDeviceRecordSize + 16);
    EXPECT_EQ(reply[11], 1);
    EXPECT_STREQ(reinterpret_cast<const char*>(reply.data() + 12 + 256), "1-1");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(sock)) << "the socket is removed at exit";
}

TEST(UsbipCommand, ASocketALiveRunHoldsIsRefusedAndAStaleOneReplaced)
{
    const fs::path sock = socket_path("held");
    const std::vector<std::string> args{
        "--firmware", KORVANA_ELF, "--usbip", "unix:" + sock.string(),
        "--duration", "30",        "--quiet"};
    int first_err = -1;
    const pid_t first = start(args, first_err);
    ASSERT_FALSE(device_list(sock).empty()) << "the first run does not serve";

    const Result second =
        run({"--firmware", KORVANA_ELF, "--usbip", "unix:" + sock.string(), "--duration", "2"});
    EXPECT_EQ(second.status, 1) << second.err;
    EXPECT_NE(second.err.find("in use by a running server"), std::string::npos) << second.err;
    EXPECT_EQ(std::count(second.err.begin(), second.err.end(), '\n'), 1) << second.err;
    EXPECT_FALSE(device_list(sock).empty()) << "the first run is no longer reachable";

    // A run that was killed leaves its socket behind; the next run replaces it.
    ::kill(first, SIGKILL);
    finish(first, first_err);
    ASSERT_TRUE(fs::exists(sock));
    int third_err = -1;
    const pid_t third = start(args, third_err);
    EXPECT_FALSE(device_list(sock).empty()) << "a stale socket was not replaced";
    ::kill(third, SIGINT);
    EXPECT_EQ(finish(third, third_err).status, 0);
    EXPECT_FALSE(fs::exists(sock));
}

TEST(UsbipCommand, BadAddressesAndCombinationsAreRefusedInOneLine)
{
    const std::vector<std::vector<std::string>> cases{
        {"--usbip", "127.0.0.1:70000"},
        {"--usbip", "unix:"},
        {"--usbip", "--audio", "silence"},
        {"--usbip", "--fast"},
        // A replay needs no client.
        {"--usbip", "--replay", "run.rec"},
    };
    for (const auto& args : cases) {
        std::vector<std::string> full{"--firmware", KORVANA_ELF};
        full.insert(full.end(), args.begin(), args.end());
        const Result r = run(full);
        EXPECT_EQ(r.status, 2) << args[1];
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    // A file that is not a socket is never replaced.
    const fs::path file =
        fs::temp_directory_path() / ("korvana-usbip-file-" + std::to_string(::getpid()));
    {
        std::FILE* f = std::fopen(file.c_str(), "w");
        std::fclose(f);
    }
    const Result r =
        run({"--firmware", KORVANA_ELF, "--usbip", "unix:" + file.string(), "--duration", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("not a socket"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(file));
    fs::remove(file);
}
