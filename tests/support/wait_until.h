// Waiting on an event with a deadline: the condition is checked until it holds or the time is
// up, so a loaded machine makes a test slower, never wrong.
#pragma once

#include <chrono>
#include <thread>

namespace test_support {

using namespace std::chrono_literals;

// True as soon as `done()` holds; false once `limit` has passed without it.
template <class Done>
bool wait_until(Done&& done, std::chrono::milliseconds limit = 10s)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(1ms);
    }
}

} // namespace test_support
