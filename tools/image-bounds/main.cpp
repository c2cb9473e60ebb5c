// image-bounds ELF: prints the proven bounds of a Cortex-M0 image and fails when one is broken
// or cannot be proven.
#include "image_bounds.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>

namespace {

// The exit statuses in the last line are a contract with main: 2 is returned while the arguments
// are read, 1 for an unreadable or oversized file, a caught exception or a broken bound.
constexpr const char* kUsage =
    "usage: image-bounds [--quiet] [--functions] [--known-miss NAME]... IMAGE.elf\n"
    "Proves the worst-case stack, handler cycles, masked stretches, interrupt deadlines and RAM\n"
    "budget of a Cortex-M0 image from its machine code and its .korvana.bounds notes.\n"
    "  --quiet      print nothing but what is broken\n"
    "  --functions  also print the cycle bound of every function timed\n"
    "  --known-miss NAME  a missed deadline of NAME is a known fault: printed, not failed\n"
    "Exit status: 0 all bounds hold, 1 a bound is broken or cannot be proven, 2 usage.\n";

} // namespace

int main(int argc, char** argv)
{
    std::string path;
    bool quiet = false;
    bool functions = false;
    std::set<std::string> known;
    // Arguments are taken in order and the first wrong one ends the run. --help and --version
    // return where they stand, so an error before them wins and anything after them is not looked
    // at.
    for (int k = 1; k < argc; ++k) {
        const std::string a = argv[k];
        if (a == "--help") {
            std::cout << kUsage;
            return 0;
        }
        if (a == "--version") {
            std::cout << "image-bounds " << KORVANA_VERSION << "\n";
            return 0;
        }
        if (a == "--quiet") {
            quiet = true;
        } else if (a == "--functions") {
            functions = true;
        } else if (a == "--known-miss") {
            if (k + 1 == argc) {
                std::cerr << "image-bounds: --known-miss needs a name (see image-bounds --help)\n";
                return 2;
            }
            // The next argument is taken as the name whatever it looks like, even with a leading
            // dash.
            known.insert(argv[++k]);
        } else if (!a.empty() && a[0] == '-') {
            std::cerr << "image-bounds: unknown option " << a << " (see image-bounds --help)\n";
            return 2;
        } else if (path.empty()) {
            path = a;
        } else {
            std::cerr << "image-bounds: one image only (see image-bounds --help)\n";
            return 2;
        }
    }
    if (path.empty()) {
        std::cerr << "image-bounds: no image given (see image-bounds --help)\n";
        return 2;
    }
    try {
        // Opened at its end, so that tellg gives the size before any byte is read into memory.
        std::ifstream in(path, std::ios::binary | std::ios::ate);
        if (!in) {
            std::cerr << "image-bounds: cannot read " << path << "\n";
            return 1;
        }
        constexpr std::streamoff kLargest = 64 << 20; // far above any image of a 32 KB part
        if (in.tellg() > kLargest) {
            std::cerr << "image-bounds: " << path << " is larger than 64 MiB: no firmware image\n";
            return 1;
        }
        // Back to the start: from the end position the iterators would yield an empty vector.
        in.seekg(0);
        const std::vector<std::uint8_t> file{std::istreambuf_iterator<char>(in), {}};
        const auto image = sim::ElfImage::parse(file, path);
        const auto report = bounds::analyse(image, bounds::read_notes(file, path));
        if (!quiet) {
            report.print(std::cout);
        }
        if (functions) {
            report.print_functions(std::cout);
        }
        // The known misses are the lines that violations() gives without names and
        // violations(known) leaves out, matched by their full text. They go to standard output,
        // also under --quiet, and do not change the exit status.
        const auto broken = report.violations(known);
        for (const auto& line : report.violations()) {
            if (std::find(broken.begin(), broken.end(), line) == broken.end()) {
                std::cout << "known fault: " << line << "\n";
            }
        }
        for (const auto& line : broken) {
            std::cerr << "image-bounds: " << line << "\n";
        }
        return broken.empty() ? 0 : 1;
    } catch (const bounds::Unprovable& e) {
        // This handler has to come before the one for std::exception: Unprovable derives from
        // std::runtime_error, and the wider handler would take it and lose the path and the
        // reason.
        std::cerr << "image-bounds: " << path << ": cannot prove the bounds: " << e.what() << "\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "image-bounds: " << e.what() << "\n";
        return 1;
    }
}
