// An output that must never hold up the program that writes it (a status line, a capture on
// standard output): a terminal, pipe or socket paused by its reader only delays the writes.
#pragma once

#include "unique_fd.h"

namespace posix {

// A descriptor of its own for `fd`, opened non-blocking, when writes to it can block (a
// terminal, pipe or named pipe), so that the mode of the descriptor shared with other
// processes stays as it is. Empty for a regular file (its file offset must stay shared) or
// anything that cannot be opened afresh.
UniqueFd reopen_non_blocking(int fd);

} // namespace posix
