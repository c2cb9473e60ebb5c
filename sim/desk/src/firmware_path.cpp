/*
 * Finds the default firmware image and checks that a chosen one looks like an ELF file. The search
 * climbs from the running executable's directory, so it does not depend on the current directory;
 * the check reads four bytes and throws Error with the reason.
 */
#include "sim/desk/firmware_path.h"

#include "sim/desk/error.h"

#include <fstream>
#include <system_error>

#ifndef KORVANA_SOURCE_DIR
#define KORVANA_SOURCE_DIR "."
#endif

namespace sim::desk {

namespace {

const std::filesystem::path kImage = std::filesystem::path("build") / "firmware" / "Korvana.elf";

} // namespace

std::filesystem::path default_firmware_path()
{
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        for (auto dir = exe.parent_path(); !dir.empty(); dir = dir.parent_path()) {
            if (std::filesystem::is_regular_file(dir / kImage, ec)) return dir / kImage;
            // The parent of the root is the root itself, so without this the loop would not end.
            if (dir == dir.root_path()) break;
        }
    }
    // Returned without a look at the disk; check_firmware_file reports it if nothing is there.
    return std::filesystem::path(KORVANA_SOURCE_DIR) / kImage;
}

void check_firmware_file(const std::filesystem::path& path)
{
    std::error_code ec;
    auto status = std::filesystem::status(path, ec);
    if (!std::filesystem::exists(status))
        throw Error("firmware image " + path.string() +
                    " not found (build it with `make firmware` or give --firmware)");
    if (!std::filesystem::is_regular_file(status))
        throw Error("firmware image " + path.string() + " is not a file");
    std::ifstream in(path, std::ios::binary);
    char magic[4] = {};
    if (!in.read(magic, 4))
        throw Error("firmware image " + path.string() +
                    " cannot be read or is too short to be an ELF file");
    if (magic[0] != 0x7f || magic[1] != 'E' || magic[2] != 'L' || magic[3] != 'F')
        throw Error("firmware image " + path.string() + " is not an ELF file");
}

} // namespace sim::desk
