/*
 * Runs QEMU as a child process and turns its output into lines. The constructor forks, with the
 * child's stdout and stderr both going into one pipe; take_lines() drains that pipe without
 * blocking, and exited() polls the child and stores its status. Output can still sit in the pipe
 * once exited() returns true, so a last take_lines() is needed to get it.
 */
#include "qemu_guest.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace usbip_test {

QemuGuest::QemuGuest(const std::filesystem::path& kernel, const std::filesystem::path& initrd,
                     const std::filesystem::path& link)
{
    // With panic=-1 a kernel panic reboots at once, and -no-reboot turns that reboot into QEMU
    // exiting, so exited() notices a crashed guest.
    const std::vector<std::string> args{"qemu-system-x86_64",
                                        "-accel",
                                        "tcg",
                                        "-smp",
                                        "1",
                                        "-m",
                                        "512",
                                        "-nographic",
                                        "-no-reboot",
                                        "-nic",
                                        "none",
                                        "-kernel",
                                        kernel.string(),
                                        "-initrd",
                                        initrd.string(),
                                        "-append",
                                        "console=ttyS0 quiet panic=-1 loglevel=4",
                                        "-device",
                                        "virtio-serial-pci",
                                        "-chardev",
                                        "socket,id=usbip,path=" + link.string(),
                                        "-device",
                                        "virtserialport,chardev=usbip,name=usbip"};
    int out[2];
    // Both pipe ends close on exec; the dup2 copies on 1 and 2 don't inherit that flag and stay
    // open in QEMU.
    if (::pipe2(out, O_CLOEXEC) < 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid_ == 0) {
        // -nographic puts the serial console on stdio, so an empty stdin keeps QEMU off the test's
        // own input.
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        // Reached only if exec failed. Descriptor 2 is the pipe by now, so the text arrives
        // through take_lines().
        const char message[] = "cannot start qemu-system-x86_64 (package qemu-system-x86)\n";
        (void)!::write(2, message, sizeof message - 1);
        ::_exit(127);
    }
    ::close(out[1]);
    out_fd_ = out[0];
    ::fcntl(out_fd_, F_SETFL, ::fcntl(out_fd_, F_GETFL) | O_NONBLOCK);
}

QemuGuest::~QemuGuest()
{
    // A status of 0 or more means exited() has already reaped the child, and its pid may belong to
    // another process.
    if (pid_ > 0 && status_ < 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
}

std::vector<std::string> QemuGuest::take_lines()
{
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(out_fd_, buf, sizeof buf);
        // Stops on an empty pipe as well as on end of file or an error.
        if (n <= 0) break;
        partial_.append(buf, static_cast<std::size_t>(n));
    }
    std::vector<std::string> lines;
    // "ab\r\ncd" yields "ab" and leaves "cd" in partial_ for a later call.
    for (std::size_t end; (end = partial_.find('\n')) != std::string::npos;) {
        std::string line = partial_.substr(0, end);
        partial_.erase(0, end + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
            line.pop_back();
        lines.push_back(std::move(line));
    }
    return lines;
}

bool QemuGuest::exited()
{
    if (status_ >= 0) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // Never negative, so it also marks the child as reaped; death by SIGKILL (9) gives 137.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    }
    return false;
}

} // namespace usbip_test
