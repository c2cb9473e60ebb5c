/*
 * Plays a sound source into a USB audio streaming endpoint, one isochronous packet per host frame.
 * find() picks the first interface whose format and packet size this code can serve. start() asks
 * the host to select that alternate setting, and packets flow only after the host has seen the
 * request complete and called set_live(). From then on the host calls frame() once a millisecond,
 * which pulls samples from the source, packs them and submits them. The source is borrowed by
 * pointer, so it must stay alive until stop().
 */
#include "sim/usbhost/speaker_driver.h"

#include "sim/usbhost/usb_host.h"

#include "sim/core/archive.h"

namespace sim {

namespace {

constexpr std::size_t kKeptSamples = 32000; // history of sent samples kept, at least

// Samples per 1 ms frame from a type I format descriptor: mono, 2-byte subframes, one rate.
std::optional<std::size_t> samples_per_frame(const usb::InterfaceInfo& streaming)
{
    for (const auto& d : streaming.class_descriptors) {
        // The sampling rate ends in byte 10, so a shorter descriptor cannot be read and the search
        // goes on.
        if (d.size() < 11 || d[1] != usb::kClassSpecificInterface || d[2] != usb::kAudioFormatType)
            continue;
        const unsigned channels = d[4], subframe = d[5], rates = d[7];
        if (channels != 1 || subframe != 2 || rates != 1) return std::nullopt;
        // The rate is 24 bits, low byte first: 80 3E 00 is 0x003E80, 16000 Hz, which gives 16
        // samples a frame. The division drops a remainder, so 44100 Hz gives 44.
        const std::uint32_t rate = d[8] | d[9] << 8 | std::uint32_t(d[10]) << 16;
        return rate / 1000;
    }
    return std::nullopt;
}

} // namespace

std::optional<SpeakerDriver::Binding>
SpeakerDriver::find(const std::vector<usb::InterfaceInfo>& interfaces)
{
    for (const auto& i : interfaces) {
        if (i.interface_class != usb::kAudioClass || i.subclass != usb::kAudioStreaming) continue;
        for (const auto& e : i.endpoints) {
            if (e.in() || e.type() != 1) continue;
            const auto samples = samples_per_frame(i);
            // A rate below 1000 Hz rounds to no samples at all, and each sample takes two bytes:
            // 16 samples need a packet size of at least 32.
            if (!samples || *samples == 0 || *samples * 2 > e.max_packet) continue;
            return Binding{i.number, i.alternate, e.address, *samples};
        }
    }
    return std::nullopt;
}

void SpeakerDriver::start(SampleSource& source)
{
    source_ = &source;
    if (!binding_) {
        host_.note("speaker: no audio streaming interface to play into");
        return;
    }
    // The follow-up is a plain value and not a callback, so a snapshot can still be taken while
    // the request is under way.
    host_.control_then(usb::set_interface(binding_->interface, binding_->alternate), {},
                       UsbHost::After::SpeakerLive);
}

void SpeakerDriver::stop()
{
    source_ = nullptr;
    live_ = false;
    // Alternate setting 0 is the idle one of an audio streaming interface. The source is dropped
    // before this request, so frame() is silent at once, whatever the answer.
    if (binding_) host_.control(usb::set_interface(binding_->interface, 0), {}, {});
}

void SpeakerDriver::frame()
{
    if (source_ == nullptr || !live_ || host_.state() != UsbHost::State::Configured) return;
    if (skip_packets_ > 0) {
        --skip_packets_;
        return;
    }
    if (!source_->ready()) return;
    std::vector<std::int16_t>& samples = packet_;
    // Zeroing first means that samples the source leaves untouched go out as silence; the buffer
    // keeps its storage between frames.
    samples.assign(binding_->samples_per_packet, 0);
    source_->fill(samples);
    usb::Transfer t;
    t.address = host_.address();
    t.endpoint = binding_->endpoint;
    t.type = usb::TransferType::Isochronous;
    t.iso_lengths = {samples.size() * 2};
    t.out.reserve(samples.size() * 2);
    for (auto s : samples) {
        t.out.push_back(static_cast<std::uint8_t>(s & 0xFF));
        t.out.push_back(static_cast<std::uint8_t>((s >> 8) & 0xFF));
    }
    sent_samples_.insert(sent_samples_.end(), samples.begin(), samples.end());
    ++packets_;
    // Trimming waits for 64000 samples and cuts back to the last 32000, so the move is paid for
    // once in 32000 samples rather than in each frame.
    if (sent_samples_.size() >= 2 * kKeptSamples) // a long run keeps only the recent past
        sent_samples_.erase(sent_samples_.begin(), sent_samples_.end() - kKeptSamples);
    host_.controller().submit(std::move(t), {});
}

void SpeakerDriver::describe(Archive& a, SampleSource* source)
{
    a.section("speaker driver");
    // A pointer cannot be stored, so the snapshot keeps only whether a source was playing; on
    // loading, the caller's source takes its place.
    bool playing = source_ != nullptr;
    a.all(binding_, playing, live_, sent_samples_, packets_, skip_packets_);
    if (a.loading()) {
        if (playing && source == nullptr)
            a.refuse("the snapshot plays a sound and no sound is given");
        source_ = playing ? source : nullptr;
    }
    if (source_ != nullptr) source_->describe(a);
}

} // namespace sim
