/*
 * Turns pending stop signals into a flag by draining a non-blocking signalfd. The constructor
 * changes the signal mask first and SIGPIPE last, and the destructor undoes both in reverse.
 */
#include "signal_watch.h"

#include "sim/desk/error.h"

#include <sys/signalfd.h>

#include <cerrno>

namespace desk {

SignalWatch::SignalWatch()
{
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGHUP);
    if (::pthread_sigmask(SIG_BLOCK, &mask, &old_mask_) != 0)
        throw Error("cannot block the stop signals");
    fd_.reset(::signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!fd_) {
        // Saved before the mask is restored, as that call could overwrite errno.
        int error = errno;
        ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
        throw Error(system_message("cannot watch the stop signals", error));
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &old_pipe_);
}

SignalWatch::~SignalWatch()
{
    ::sigaction(SIGPIPE, &old_pipe_, nullptr);
    fd_.reset();
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

bool SignalWatch::stop_requested()
{
    signalfd_siginfo info;
    // With no signal left the non-blocking read fails and ends the loop; the flag is never reset.
    while (::read(fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        stop_ = true;
    return stop_;
}

} // namespace desk
