// Ctrl-C, termination and hang-up requests (and, when asked, changes of the terminal's size),
// seen by polling at a point of the program's choosing instead of acted on in a handler.
#pragma once

#include "unique_fd.h"

#include <csignal>
#include <iterator>

namespace posix {

// While it lives, SIGINT, SIGTERM and SIGHUP (and SIGWINCH with `watch_resize`, SIGUSR1 with
// `watch_request`) only set
// flags and make fd() readable; SIGPIPE is ignored, so a closed pipe shows as a failed write.
// Interrupted calls are restarted, except waits such as select() and poll(), which return
// early. The previous dispositions come back on destruction. One watch at a time.
class SignalWatch {
public:
    explicit SignalWatch(bool watch_resize = false, bool watch_request = false);
    ~SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

    // True once a stop was requested.
    bool stop_requested() const;
    // True once after each change of the terminal's size.
    bool take_resize();
    // True once after each SIGUSR1: a request to the program (it does not stop it).
    bool take_request();
    // Readable once a signal has come, until stop_requested() or take_resize() looks.
    int fd() const { return read_end_.get(); }

private:
    static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGWINCH, SIGUSR1, SIGPIPE};
    bool watched(int signal) const;
    void drain() const;
    UniqueFd read_end_, write_end_;
    bool watch_resize_;
    bool watch_request_;
    struct sigaction previous_[std::size(kSignals)]{};
};

} // namespace posix
