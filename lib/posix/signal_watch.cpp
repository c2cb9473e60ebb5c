/*
 * Turns signals into flags plus a byte in a pipe, so that a polling loop wakes up. The constructor
 * prepares the pipe and clears the flags before it installs the handlers. The handler sets its
 * flag first and writes second; the query methods test a flag and, if it is set, empty the pipe.
 */
#include "signal_watch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <system_error>

namespace posix {

namespace {

// The one piece of shared mutable state: a signal handler can only talk through it.
volatile std::sig_atomic_t g_stop = 0;
volatile std::sig_atomic_t g_resized = 0;
volatile std::sig_atomic_t g_requested = 0;
volatile std::sig_atomic_t g_wake_fd = -1;

extern "C" void on_signal(int signal)
{
    // write() may change errno, which the interrupted code may be about to read.
    const int saved = errno;
    if (signal == SIGWINCH)
        g_resized = 1;
    else if (signal == SIGUSR1)
        g_requested = 1;
    else
        g_stop = 1;
    const char byte = 0;
    if (g_wake_fd >= 0) {
        const ssize_t n = ::write(g_wake_fd, &byte, 1); // a full pipe is awake already
        static_cast<void>(n);
    }
    errno = saved;
}

} // namespace

SignalWatch::SignalWatch(bool watch_resize, bool watch_request)
    : watch_resize_(watch_resize), watch_request_(watch_request)
{
    int ends[2];
    if (::pipe(ends) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot watch the stop signals");
    read_end_.reset(ends[0]);
    write_end_.reset(ends[1]);
    for (int fd : ends) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    g_stop = 0;
    g_resized = 0;
    g_requested = 0;
    g_wake_fd = write_end_.get();
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
        if (!watched(kSignals[i])) continue;
        struct sigaction action {};
        action.sa_handler = kSignals[i] == SIGPIPE ? SIG_IGN : on_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(kSignals[i], &action, &previous_[i]);
    }
}

SignalWatch::~SignalWatch()
{
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
        if (!watched(kSignals[i])) continue;
        ::sigaction(kSignals[i], &previous_[i], nullptr);
    }
    // Cleared before the member destructors close the pipe, so that no handler writes to a closed
    // or reused descriptor number.
    g_wake_fd = -1;
}

bool SignalWatch::watched(int signal) const
{
    // Constructor and destructor both ask this, so only dispositions that were saved are put back.
    return (signal != SIGWINCH || watch_resize_) && (signal != SIGUSR1 || watch_request_);
}

void SignalWatch::drain() const
{
    char bytes[64];
    // The read end is non-blocking, so an empty pipe ends the loop instead of hanging it.
    while (::read(read_end_.get(), bytes, sizeof bytes) > 0) {}
}

bool SignalWatch::stop_requested() const
{
    // Unlike the other two flags, this one stays set: later calls return true as well.
    if (g_stop == 0) return false;
    drain();
    return true;
}

bool SignalWatch::take_resize()
{
    if (g_resized == 0) return false;
    // Cleared before the caller acts, so a later change sets it anew.
    g_resized = 0;
    drain();
    return true;
}

bool SignalWatch::take_request()
{
    if (g_requested == 0) return false;
    g_requested = 0;
    drain();
    return true;
}

} // namespace posix
