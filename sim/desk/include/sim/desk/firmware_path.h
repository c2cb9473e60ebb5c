// Where the firmware image is when no --firmware is given.
#pragma once

#include <filesystem>
#include <optional>

namespace sim::desk {

// The image `make firmware` builds, build/firmware/Korvana.elf of the source tree: looked
// for in the folders above this executable first (so a copied tree works), then in the
// tree this program was built from. Returns the first candidate that exists, or the
// in-tree path when none does, for the error message.
std::filesystem::path default_firmware_path();

// The checks before loading: exists, is a regular file, starts like an ELF file.
// Throws Error with one line that says what is wrong.
void check_firmware_file(const std::filesystem::path& path);

} // namespace sim::desk
