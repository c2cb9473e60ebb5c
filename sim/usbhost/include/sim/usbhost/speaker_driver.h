// The host's speaker driver: binds to the audio streaming interface it finds in the
// configuration descriptor and sends one isochronous packet of samples per frame.
#pragma once

#include "sim/usbhost/configuration.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim {

class Archive;
class UsbHost;

// Where the sound the host plays comes from; one call per 1 ms packet.
class SampleSource {
public:
    virtual ~SampleSource() = default;
    // False while the player has nothing to play: the stream pauses, with no packet in that
    // frame, and goes on once it is true again (the interface stays at its setting).
    virtual bool ready() { return true; }
    virtual void fill(std::span<std::int16_t> samples) = 0;
    // What the source keeps (its position), for snapshots; none by default.
    virtual void describe(Archive&) {}
};

class SpeakerDriver {
public:
    // The streaming alternate setting and its isochronous OUT endpoint.
    struct Binding {
        std::uint8_t interface = 0;
        std::uint8_t alternate = 0;
        std::uint8_t endpoint = 0;
        std::size_t samples_per_packet = 0; // one frame's worth, mono 16-bit
    };
    // An audio streaming alternate setting with an isochronous OUT endpoint and a 16-bit mono
    // format; none if the configuration has none.
    static std::optional<Binding> find(const std::vector<usb::InterfaceInfo>& interfaces);

    explicit SpeakerDriver(UsbHost& host) : host_(host) {}

    void bind(const std::vector<usb::InterfaceInfo>& interfaces) { binding_ = find(interfaces); }
    const std::optional<Binding>& binding() const { return binding_; }
    // The stream stops with a bus reset or a detach; the source stays chosen.
    void reset() { live_ = false; }
    // SET_INTERFACE to the streaming setting has completed.
    void set_live() { live_ = true; }

    void start(SampleSource& source);
    void stop();
    bool streaming() const { return source_ != nullptr; }
    void skip_packets(unsigned n) { skip_packets_ += n; }
    const std::vector<std::int16_t>& sent_samples() const { return sent_samples_; }
    std::uint64_t packets() const { return packets_; }
    // Called at every start of frame.
    void frame();
    // With the source that plays on after a load, if sound was playing.
    void describe(Archive& a, SampleSource* source);

private:
    UsbHost& host_;
    std::optional<Binding> binding_;
    SampleSource* source_ = nullptr;
    bool live_ = false;                // SET_INTERFACE to the streaming setting has completed
    std::vector<std::int16_t> packet_; // the one being filled, kept to spare an allocation
    std::vector<std::int16_t> sent_samples_;
    std::uint64_t packets_ = 0;
    unsigned skip_packets_ = 0;
};

} // namespace sim
