// The board on the test bench: the image on a fresh board with the USB host model on its
// cable (through a capture of the recent past), the sound the host plays, and what can be
// seen from outside: spectrum frames, the other bytes of the virtual COM port, what the
// board's UART sends, the LED and the watchmen. Time runs only when advance() is called.
#pragma once

#include "capture_ring.h"

#include "sim/board/board.h"
#include "sim/core/coverage.h"
#include "sim/board/frame_finder.h"
#include "sim/desk/audio_source.h"
#include "sim/desk/source_feed.h"
#include "sim/usbhost/usb_host.h"

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim::scenario {

// The board halted (a fault, a lock-up or, in test mode, a misuse of the hardware).
class BoardStopped : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Bytes in arrival order, numbered from the first; only the most recent are kept.
class ByteLog {
public:
    void append(std::span<const std::uint8_t> bytes);
    std::uint64_t end() const { return base_ + bytes_.size(); }
    std::uint64_t begin() const { return base_; }
    // The first occurrence of `pattern` starting at or after `from`: where it ends.
    std::optional<std::uint64_t> find(std::span<const std::uint8_t> pattern,
                                      std::uint64_t from) const;
    // Up to `count` bytes that end at `to`, for messages.
    std::vector<std::uint8_t> tail(std::uint64_t to, std::size_t count) const;

    static constexpr std::size_t kKept = 1 << 20;

private:
    std::uint64_t base_ = 0;
    std::deque<std::uint8_t> bytes_;
};

struct SeenFrame {
    std::uint64_t number; // counted from the scenario's start
    std::uint64_t at_ns;
    frames::Frame values;
};

class Bench {
public:
    // With `coverage`, every board the bench plugs in feeds it.
    Bench(const ElfImage& image, bool open_port, Coverage* coverage = nullptr);
    ~Bench();
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;

    // Scenario time: board time, carried on over unplugging (a new board starts at 0).
    std::uint64_t now_ns() const;
    // Runs board and host for `ns` (at most a millisecond at a time) and takes in what came
    // out. Throws BoardStopped.
    void advance(std::uint64_t ns);

    bool plugged() const { return plugged_ != nullptr; }
    Board* board();
    UsbHost* host();

    // --- what the host does
    void play(std::unique_ptr<desk::AudioSource> sound);
    void stop_sound();
    bool playing() const { return sound_ != nullptr; }
    void open_port(std::optional<usb::LineCoding> coding);
    void close_port();
    // A control transfer; the result arrives in the slot (empty until it ends).
    std::shared_ptr<std::optional<usb::TransferResult>> control(const usb::Request& setup,
                                                                std::vector<std::uint8_t> data);
    void send_port(std::vector<std::uint8_t> bytes);
    void send_uart(std::span<const std::uint8_t> bytes, std::optional<std::uint32_t> rate);
    void bus_reset(bool enumerate);
    void suspend();
    void resume();
    void unplug();
    void plug();

    // --- what is seen
    bool attached() const;
    bool enumerated() const;
    bool configured() const;
    bool streaming() const;
    bool suspended() const { return suspended_; }
    bool led() const;
    const std::deque<SeenFrame>& frames() const { return frames_; }
    std::uint64_t frames_seen() const { return frames_seen_; }
    const ByteLog& port_bytes() const { return port_; }
    const ByteLog& uart_bytes() const { return uart_; }
    // Changes of the LED since the board was plugged in, in scenario time.
    std::vector<std::uint64_t> led_changes_ns() const;
    std::uint32_t stack_peak_bytes();
    std::vector<std::uint32_t> stray_writes();
    const std::vector<std::string>& faults() const { return faults_; }
    // Breaches of the USB protocol the host has seen, those of hosts unplugged before included.
    std::vector<std::string> host_problems() const;

    // A snapshot of board and host in the form `korvana-sim run --from` goes on from. Throws
    // sim::SnapshotError when they cannot be saved now (the host enumerating, say).
    std::vector<std::uint8_t> save_snapshot();
    // Puts board and host back as `file` has them (playing `sound`, the sound it was taken
    // with, if it plays one); the host goes on with the port as it was. Throws
    // sim::SnapshotError and leaves the board as it was.
    void load_snapshot(std::span<const std::uint8_t> file,
                       std::unique_ptr<desk::AudioSource> sound);

    // The packets on the cable in the last second, as a pcap file.
    void save_capture(const std::filesystem::path& path) const;

    static constexpr std::uint64_t kKeptCaptureNs = 1'000'000'000;

private:
    struct Plugged;

    void take_in();
    void follow_host();
    void retire_sound();

    const ElfImage& image_;
    Coverage* coverage_ = nullptr;
    std::unique_ptr<Plugged> plugged_;
    std::uint64_t offset_ns_ = 0; // scenario time at which the present board started
    bool want_port_open_;
    std::optional<usb::LineCoding> port_coding_ = usb::LineCoding{};
    std::unique_ptr<desk::AudioSource> sound_;
    std::unique_ptr<desk::SourceFeed> feed_;
    struct Retired {
        std::unique_ptr<desk::AudioSource> sound;
        std::unique_ptr<desk::SourceFeed> feed;
    };
    std::vector<Retired> retired_;
    std::vector<std::uint8_t> snapshot_backup_;
    bool suspended_ = false;

    ByteLog port_;
    ByteLog uart_;
    std::deque<SeenFrame> frames_;
    std::uint64_t frames_seen_ = 0;
    std::uint32_t stack_peak_before_ = 0; // of boards unplugged earlier
    std::vector<std::uint32_t> stray_before_;
    std::vector<std::string> problems_before_;
    std::vector<std::string> faults_;
};

} // namespace sim::scenario
