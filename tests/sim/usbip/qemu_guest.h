// Debian's kernel in QEMU as the USB host of the board: starts the guest with a virtio-serial
// port wired to a Unix socket, and hands back the lines it prints on its serial console.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace usbip_test {

class QemuGuest {
public:
    // `kernel` and `initrd` as built by tools/linux-guest; `link` is the Unix socket the
    // guest's virtio-serial port named "usbip" connects to (it must be listening already).
    QemuGuest(const std::filesystem::path& kernel, const std::filesystem::path& initrd,
              const std::filesystem::path& link);
    ~QemuGuest();
    QemuGuest(const QemuGuest&) = delete;
    QemuGuest& operator=(const QemuGuest&) = delete;

    // Complete console lines that arrived since the last call (without their line ends).
    std::vector<std::string> take_lines();
    // True once QEMU has exited (the guest powered off or it failed); the status is then set.
    bool exited();
    int exit_status() const { return status_; }

private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int status_ = -1;
    std::string partial_;
};

} // namespace usbip_test
