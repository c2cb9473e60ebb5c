// Ctrl-C and termination requests, seen by polling instead of by a handler.
#pragma once

#include "unique_fd.h"

#include <signal.h>

namespace desk {

using korvana::UniqueFd;

// Blocks SIGINT, SIGTERM and SIGHUP for the life of the object and receives them through
// a signalfd, so the run loop can stop cleanly at a point of its choosing. SIGPIPE is
// ignored meanwhile: a closed output must not end the run without its clean-up.
class SignalWatch {
public:
    SignalWatch();
    ~SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

    // True once a stop was requested.
    bool stop_requested();
    // Readable while a stop signal waits to be taken by stop_requested().
    int fd() const { return fd_.get(); }

private:
    sigset_t old_mask_{};
    struct sigaction old_pipe_ {};
    UniqueFd fd_;
    bool stop_ = false;
};

} // namespace desk
