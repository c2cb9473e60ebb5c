// Sound files: read with libsndfile, mixed to mono, resampled to 32 kHz with libsoxr.
#include "sim/desk/audio_source.h"

#include "sim/desk/error.h"

#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace sim::desk {

namespace {

std::int16_t to_s16(float value)
{
    // libsndfile scales 16-bit input to value / 32768, so this gives the file's samples back.
    float scaled = std::round(value * 32768.0f);
    return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

} // namespace

struct FileSource::Impl {
    std::string path;
    SNDFILE* file = nullptr;
    SF_INFO info{};
    soxr_t resampler = nullptr;
    bool loop = false;
    bool input_ended = false;
    bool flushed = false;
    bool read_any_this_pass = false;

    std::vector<float> interleaved; // one chunk as read from the file
    std::vector<float> mono;        // the same chunk mixed down
    std::vector<float> ready;       // 32 kHz samples not yet handed out
    std::size_t ready_at = 0;

    ~Impl()
    {
        if (resampler) soxr_delete(resampler);
        if (file) sf_close(file);
    }

    // Reads the next chunk of the file into `mono`; false at the end of the sound.
    bool read_chunk()
    {
        // At most about 1024 samples of output per chunk, whatever the file's rate: a file
        // at 1 Hz would otherwise turn 1024 frames into 32 million samples at once.
        const sf_count_t chunk =
            std::clamp<sf_count_t>(sf_count_t{1024} * info.samplerate / kSampleRate, 1, 1024);
        interleaved.resize(static_cast<std::size_t>(chunk * info.channels));
        for (;;) {
            sf_count_t frames = sf_readf_float(file, interleaved.data(), chunk);
            if (frames > 0) {
                read_any_this_pass = true;
                mono.resize(static_cast<std::size_t>(frames));
                for (sf_count_t f = 0; f < frames; ++f) {
                    float sum = 0;
                    for (int c = 0; c < info.channels; ++c)
                        sum += interleaved[static_cast<std::size_t>(f * info.channels + c)];
                    mono[static_cast<std::size_t>(f)] = sum / static_cast<float>(info.channels);
                }
                return true;
            }
            if (sf_error(file) != SF_ERR_NO_ERROR)
                throw Error("cannot read sound file " + path + ": " + sf_strerror(file));
            // An empty file would otherwise loop for ever without producing a sample.
            if (!loop || !read_any_this_pass || sf_seek(file, 0, SEEK_SET) < 0) return false;
            read_any_this_pass = false;
        }
    }

    void resample(const float* in, std::size_t count)
    {
        ready.erase(ready.begin(), ready.begin() + static_cast<std::ptrdiff_t>(ready_at));
        ready_at = 0;
        // soxr may hold back samples; pass everything through, then collect what it has.
        std::size_t room = count * 32000 / static_cast<std::size_t>(info.samplerate) + 256;
        std::size_t done_in = 0;
        do {
            std::size_t old_size = ready.size();
            ready.resize(old_size + room);
            std::size_t used = 0, produced = 0;
            soxr_error_t error =
                soxr_process(resampler, in ? in + done_in : nullptr, in ? count - done_in : 0,
                             &used, ready.data() + old_size, room, &produced);
            if (error) throw Error("cannot resample " + path + ": " + error);
            ready.resize(old_size + produced);
            done_in += used;
            if (!in && produced == 0) break;
        } while (in ? done_in < count : true);
    }

    // Makes more 32 kHz samples ready; false when the sound has ended.
    bool refill()
    {
        if (flushed) return false;
        if (!input_ended && read_chunk()) {
            if (resampler) {
                resample(mono.data(), mono.size());
            } else {
                ready.assign(mono.begin(), mono.end());
                ready_at = 0;
            }
            return true;
        }
        input_ended = true;
        flushed = true;
        if (!resampler) return false;
        resample(nullptr, 0); // the samples soxr still holds
        return ready_at < ready.size();
    }
};

FileSource::FileSource(const std::string& path, bool loop) : impl_(std::make_unique<Impl>())
{
    impl_->path = path;
    impl_->loop = loop;
    impl_->file = sf_open(path.c_str(), SFM_READ, &impl_->info);
    if (!impl_->file) throw Error("cannot read sound file " + path + ": " + sf_strerror(nullptr));
    if (impl_->info.channels < 1 || impl_->info.samplerate < 1)
        throw Error("cannot read sound file " + path + ": it has no channels or no sample rate");
    if (impl_->info.samplerate != kSampleRate) {
        soxr_error_t error = nullptr;
        soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        impl_->resampler =
            soxr_create(impl_->info.samplerate, kSampleRate, 1, &error, &io, &quality, nullptr);
        if (error || !impl_->resampler)
            throw Error("cannot resample " + path + ": " + (error ? error : "no resampler"));
    }
    auto slash = path.find_last_of('/');
    description_ = path.substr(slash == std::string::npos ? 0 : slash + 1);
}

FileSource::~FileSource() = default;

std::size_t FileSource::read(std::span<std::int16_t> out)
{
    std::size_t written = 0;
    while (written < out.size()) {
        Impl& s = *impl_;
        if (s.ready_at == s.ready.size() && !s.refill()) break;
        std::size_t take = std::min(out.size() - written, s.ready.size() - s.ready_at);
        for (std::size_t i = 0; i < take; ++i)
            out[written + i] = to_s16(s.ready[s.ready_at + i]);
        s.ready_at += take;
        written += take;
    }
    return written;
}

bool FileSource::restart()
{
    Impl& s = *impl_;
    if (sf_seek(s.file, 0, SEEK_SET) < 0) return false;
    if (s.resampler && soxr_clear(s.resampler) != nullptr) return false;
    s.input_ended = false;
    s.flushed = false;
    s.read_any_this_pass = false;
    s.ready.clear();
    s.ready_at = 0;
    return true;
}

} // namespace sim::desk
