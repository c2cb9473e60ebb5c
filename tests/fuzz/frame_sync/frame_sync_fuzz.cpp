// The viewer's frame synchroniser and the terminal viewer's reader on any bytes, read in
// chunks of any size, with the connection dropped and made again at any cut.
//
// Input: one byte c (c & 31 chunk bytes follow), the chunk bytes (bits 0-6: chunk length, 0 taken
// as 1; bit 7: the connection is made again after this chunk), then the stream; the chunks
// repeat the chunk bytes until the stream ends.
//
// Checks: every frame is the 64 bytes (mapped as drawn) right after a 0xFF that itself
// follows an earlier 0xFF since the previous frame ended or the connection was made, and
// the reader yields exactly what a byte-at-a-time synchroniser finds on each connection;
// each frame's raw bytes map to its values, and every byte of the stream is the reader's once:
// in a frame, among the bytes between frames (kept to a bound), or in the frame under way.
#include "frame_reader.h"
#include "frame_sync.h"

#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

namespace {

[[noreturn]] void Fail(const char* what, std::size_t at)
{
    std::fprintf(stderr, "frame_sync: %s (byte %zu)\n", what, at);
    std::abort();
}

struct Cut {
    std::size_t length;
    bool reconnect;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    std::vector<Cut> cuts;
    std::size_t at = 1;
    for (std::size_t i = 0; i < (data[0] & 31u) && at < size; ++i, ++at)
        cuts.push_back({data[at] & 0x7Fu ? data[at] & 0x7Fu : 1u, (data[at] & 0x80u) != 0});
    const std::span<const std::uint8_t> stream(data + at, size - at);
    if (cuts.empty()) cuts.push_back({stream.size() + 1, false});

    tonvista::term::FrameReader reader;
    std::vector<tonvista::FrameValues> read;
    std::vector<tonvista::FrameValues> found;
    tonvista::FrameSynchroniser sync;
    std::size_t start = 0;     // where the current connection began
    std::size_t frame_end = 0; // one past the latest frame, or the connection's start
    std::size_t pos = 0;
    std::size_t accounted = 0; // bytes in frames and handed on as bytes between frames
    for (std::size_t k = 0; pos < stream.size(); ++k) {
        const Cut& cut = cuts[k % cuts.size()];
        const std::size_t n = std::min(cut.length, stream.size() - pos);
        reader.Feed(
            stream.subspan(pos, n),
            [&](const tonvista::FrameValues& v) {
                read.push_back(v);
                for (std::size_t j = 0; j < v.size(); ++j)
                    if (tonvista::MapValueByte(reader.RawBytes()[j]) != v[j])
                        Fail("a raw byte that is not the frame's value", pos);
                accounted += tonvista::kFrameValues + 2 + reader.Between().size();
            },
            [&](std::span<const std::uint8_t> between) { accounted += between.size(); });
        if (reader.Between().size() > tonvista::term::FrameReader::kBetweenLimit + 256)
            Fail("bytes between frames pile up", pos + n);
        for (std::size_t i = pos; i < pos + n; ++i) {
            if (!sync.Feed(stream[i])) continue;
            const tonvista::FrameValues& v = sync.Values();
            if (i + 1 < start + tonvista::kFrameValues + 2)
                Fail("a frame longer than its connection", i);
            const std::size_t first = i + 1 - tonvista::kFrameValues;
            for (int j = 0; j < tonvista::kFrameValues; ++j)
                if (v[static_cast<std::size_t>(j)] !=
                    tonvista::MapValueByte(stream[first + static_cast<std::size_t>(j)]))
                    Fail("a value that did not stand in the input",
                         first + static_cast<std::size_t>(j));
            if (stream[first - 1] != tonvista::kSyncByte)
                Fail("no 0xFF before the values", first - 1);
            bool earlier = false;
            for (std::size_t j = frame_end; j + 1 < first; ++j)
                earlier = earlier || stream[j] == tonvista::kSyncByte;
            if (!earlier) Fail("no first 0xFF of the header since the last frame", first - 1);
            found.push_back(v);
            frame_end = i + 1;
        }
        if (sync.Position() < 0 || sync.Position() > tonvista::kFrameValues + 1)
            Fail("position out of range", pos + n);
        pos += n;
        if (cut.reconnect) {
            reader.Restart();
            sync = tonvista::FrameSynchroniser{};
            start = frame_end = pos;
        }
    }
    if (read != found) Fail("the reader and the synchroniser disagree", stream.size());
    const auto underWay = static_cast<std::size_t>(sync.Position());
    if (accounted + reader.Between().size() + underWay != stream.size())
        Fail("bytes lost or counted twice", stream.size());
    if (reader.FrameCount() != found.size()) Fail("the reader's frame count", stream.size());
    return 0;
}
