// Writes the seed corpus of the frame synchroniser target: the byte streams the board's
// virtual COM port carries (spectrum frames of silence and tones, frames mixed with UART
// bytes, a stream opened mid-frame), each read in a few chunkings.
// Usage: fuzz_seeds_frame_sync DIR
#include "seed_folder.h"

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

namespace {

// A frame as the board sends it: 0xFF 0xFF and 64 values, with a peak at `bin`.
Bytes Frame(int bin, std::uint8_t peak)
{
    Bytes f{0xFF, 0xFF};
    for (int i = 0; i < 64; ++i)
        f.push_back(i == bin ? peak : static_cast<std::uint8_t>(i == 0 ? 2 : 0));
    return f;
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    SeedFolder folder(argc, argv);
    // Chunkings: one read, the 64-byte USB packets, single bytes, 7-byte reads with a
    // reconnect after the second read.
    const std::vector<std::pair<std::string, Bytes>> chunkings = {
        {"whole", {0}}, {"packets", {1, 64}}, {"bytes", {1, 1}}, {"reconnect", {2, 7, 0x80 | 7}}};
    const Bytes uart{'h', 'e', 'l', 'l', 'o', '\r', '\n'};
    const Bytes f12 = Frame(12, 90), f2 = Frame(2, 10);
    const std::vector<std::pair<std::string, Bytes>> streams = {
        {"silence", Cat({Frame(0, 2), Frame(0, 2)})},
        {"tone", Cat({Frame(8, 120), Frame(8, 121), Frame(8, 119)})},
        {"loud", Cat({Frame(8, 0xFF), Frame(63, 200)})}, // values above 128 and a 0xFF inside
        {"uart", Cat({Frame(4, 50), uart, Frame(4, 51)})},
        {"mid-frame", Cat({Bytes(f12.begin() + 30, f12.end()), f12})},
        {"split-header", Cat({Bytes{0xFF, 'x'}, Bytes(f2.begin() + 1, f2.end())})},
    };
    for (const auto& [sname, stream] : streams) {
        for (const auto& [cname, cut] : chunkings) {
            folder.Save(sname + "-" + cname, Cat({cut, stream}));
        }
    }
    return 0;
}
