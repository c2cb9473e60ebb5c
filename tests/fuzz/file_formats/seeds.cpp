// Seeds of file_formats: the example scenarios, a saved-frames file, and envelopes of a record
// and a snapshot that are almost right.
#include "seed_folder.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::vector<std::uint8_t> Tagged(std::uint8_t kind, const std::string& body)
{
    std::vector<std::uint8_t> bytes{kind};
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

} // namespace

int main(int argc, char** argv)
{
    SeedFolder seeds(argc, argv);
    for (const auto& entry : std::filesystem::directory_iterator(KORVANA_SCENARIOS)) {
        if (entry.path().extension() != ".yaml") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        seeds.Save("scenario-" + entry.path().stem().string(), Tagged(0, text));
    }
    std::string csv = "frame,time_s,utc,uart_hex";
    std::string row = "1,0.033,2026-12-21T18:00:00Z,4b6f";
    for (int bin = 0; bin < 64; ++bin) {
        csv += "," + std::to_string(bin * 250) + " Hz";
        row += "," + std::to_string(bin == 8 ? 200 : 0);
    }
    seeds.Save("frames", Tagged(3, csv + "\n" + row + "\n"));
    seeds.Save("frames-cut", Tagged(3, csv + "\n" + row.substr(0, 60)));
    seeds.Save("record-magic", Tagged(1, std::string("KORVREC1", 8) + std::string(28, '\0')));
    seeds.Save("snapshot-magic", Tagged(2, std::string("KORVSNAP", 8) + std::string(28, '\1')));
    return 0;
}
