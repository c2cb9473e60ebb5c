// The store shortcut takes effect in a run of the emulator library's engine (the floor's).
#include "floor.h"
#include "sim/core/store_shortcut.h"

#include <gtest/gtest.h>

#include <unicorn/unicorn.h>

namespace {

namespace shortcut = sim::store_shortcut;

bool library_matches()
{
    unsigned major = 0, minor = 0;
    uc_version(&major, &minor);
    return major == shortcut::kMajor && minor == shortcut::kMinor;
}

TEST(StoreShortcut, AnswersThePageLocksOfARun)
{
    if (!library_matches())
        GTEST_SKIP() << "libunicorn is not " << shortcut::kMajor << "." << shortcut::kMinor
                     << ": the shortcut passes every call on";
    ASSERT_TRUE(shortcut::active());
    const auto before = shortcut::calls();
    // A workload of the library's engine with stores in every pass.
    sim::Floor floor({1'000'000, 300'000, 60'000, 200'000, 100'000, 10'000, 10'000, 40'000, 0}, 40,
                     sim::Floor::Engine::Library);
    floor.run_for(0.02);
    EXPECT_GT(shortcut::calls() - before, 1000u)
        << "stores no longer go through the shortcut: the stand-ins are not linked in or the "
           "library stopped calling them";
}

} // namespace
