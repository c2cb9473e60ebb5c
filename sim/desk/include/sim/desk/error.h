// Errors the desk run reports to the user as one line.
#pragma once

#include <stdexcept>
#include <string>

namespace sim::desk {

// Something in the user's input or environment is wrong: a bad option, a file that
// cannot be read, a path that cannot be used. The message is complete and ready to print.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A command line that cannot be understood; reported with a hint to --help.
class UsageError : public Error {
public:
    using Error::Error;
};

// "what: strerror(errno)" for a failed system call.
std::string system_message(const std::string& what, int error_number);

} // namespace sim::desk
