/*
 * Reopens a descriptor through its /proc/self/fd link, since a dup() would share the file status
 * flags, O_NONBLOCK included, with the original.
 */
#include "non_blocking_output.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

namespace posix {

UniqueFd reopen_non_blocking(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISREG(st.st_mode)) return {};
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    return UniqueFd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

} // namespace posix
