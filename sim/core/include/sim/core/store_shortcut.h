// The store shortcut: the core stands in for three internals of libunicorn 2.0 (its page locks
// and its look for translated code on every store) so that a store to RAM costs little. See
// store_shortcut.cpp for why this is sound here.
#pragma once

#include <cstdint>

namespace sim::store_shortcut {

// The library version whose internals the shortcut matches (Debian's libunicorn 2.0.1); on any
// other version every call passes on to the library's own.
inline constexpr unsigned kMajor = 2, kMinor = 0;

// True while stores take the shortcut: the library is 2.0 and the shortcut is switched on.
bool active();
// Page locks answered by the shortcut since the program started.
std::uint64_t calls();
// Switched off, every call passes on to the library's own (for comparing runs). Returns false
// if the library's own cannot be found, leaving the shortcut as it was.
bool set_enabled(bool enabled);

} // namespace sim::store_shortcut
