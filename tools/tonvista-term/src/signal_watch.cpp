#include "signal_watch.h"

namespace tvterm {

namespace {

// The one piece of shared mutable state: a signal handler can only talk through it.
volatile std::sig_atomic_t g_quit = 0;
volatile std::sig_atomic_t g_resized = 0;

extern "C" void OnSignal(int signal)
{
    if (signal == SIGWINCH) {
        g_resized = 1;
    } else {
        g_quit = 1;
    }
}

} // namespace

SignalWatch::SignalWatch()
{
    g_quit = 0;
    g_resized = 0;
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
        struct sigaction action {};
        action.sa_handler = kSignals[i] == SIGPIPE ? SIG_IGN : OnSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0; // no SA_RESTART: a signal wakes the loop out of poll()
        sigaction(kSignals[i], &action, &m_previous[i]);
    }
}

SignalWatch::~SignalWatch()
{
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
        sigaction(kSignals[i], &m_previous[i], nullptr);
}

bool SignalWatch::QuitRequested() const
{
    return g_quit != 0;
}

bool SignalWatch::TakeResize()
{
    if (g_resized == 0) return false;
    g_resized = 0;
    return true;
}

} // namespace tvterm
