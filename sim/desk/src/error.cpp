/*
 * Builds error texts such as "cannot open x: Permission denied" from EACCES.
 */
#include "sim/desk/error.h"

#include <cstring>

namespace sim::desk {

std::string system_message(const std::string& what, int error_number)
{
    return what + ": " + std::strerror(error_number);
}

} // namespace sim::desk
