// Writing a whole buffer to a descriptor, through short writes and interruptions.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace tonvista::term {

// Returns 0, or the errno of the write that failed (EPIPE when a pipe's reader has gone).
inline int WriteAllTo(int fd, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

} // namespace tonvista::term
