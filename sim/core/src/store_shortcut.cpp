#include "sim/core/store_shortcut.h"

#include <unicorn/unicorn.h>

#include <dlfcn.h>

#include <atomic>

// Unicorn 2.0 sends every store to RAM through a slow path that takes a set of page locks,
// allocating and freeing a tree each time, and then looks for translated code in the page (most
// of the 0.2 us a store costs). One engine runs on one thread, so the locks guard nothing here;
// and no memory is both writable and executable (Cpu::map_memory refuses it), so a store never
// meets translated code. The library calls these three through its symbol table, so the
// program's own definitions stand in for them: on 2.0 the locks are a token and a store under
// the token skips the look for code; on any other version, or switched off, every call passes
// on to the library's own. The stand-in holds for every ARM engine in a program that links the
// board, so such a program must not map writable code through the library directly either.
// The state below is process-wide because the symbols it stands in for are.

namespace sim::store_shortcut {
namespace {

using Lock = void* (*)(uc_struct*, std::uint64_t, std::uint64_t);
using Unlock = void (*)(void*);
using Invalidate = void (*)(uc_struct*, void*, std::uint64_t, int, std::uintptr_t);

constexpr char kToken = 0;
void* token()
{
    return const_cast<char*>(&kToken);
}

// The library's own three, found once.
struct Library {
    Lock lock = reinterpret_cast<Lock>(dlsym(RTLD_NEXT, "page_collection_lock_arm"));
    Unlock unlock = reinterpret_cast<Unlock>(dlsym(RTLD_NEXT, "page_collection_unlock_arm"));
    Invalidate invalidate =
        reinterpret_cast<Invalidate>(dlsym(RTLD_NEXT, "tb_invalidate_phys_page_fast_arm"));
    bool complete() const { return lock && unlock && invalidate; }
};
const Library& library()
{
    static const Library own;
    return own;
}

bool matching_version()
{
    static const bool matches = [] {
        unsigned major = 0, minor = 0;
        uc_version(&major, &minor);
        return major == kMajor && minor == kMinor;
    }();
    return matches;
}

std::atomic<bool> enabled{true};
std::atomic<std::uint64_t> answered{0};

} // namespace

bool active()
{
    return matching_version() && enabled.load(std::memory_order_relaxed);
}

std::uint64_t calls()
{
    return answered.load(std::memory_order_relaxed);
}

bool set_enabled(bool on)
{
    if (!on && !library().complete()) return false;
    enabled.store(on, std::memory_order_relaxed);
    return true;
}

} // namespace sim::store_shortcut

using namespace sim::store_shortcut;

extern "C" {
void* page_collection_lock_arm(uc_struct* uc, std::uint64_t start, std::uint64_t end)
{
    if (active()) {
        answered.fetch_add(1, std::memory_order_relaxed);
        return token();
    }
    return library().lock != nullptr ? library().lock(uc, start, end) : token();
}
void page_collection_unlock_arm(void* set)
{
    if (set != token() && library().unlock != nullptr) library().unlock(set);
}
void tb_invalidate_phys_page_fast_arm(uc_struct* uc, void* set, std::uint64_t start, int length,
                                      std::uintptr_t from)
{
    if (set != token() && library().invalidate != nullptr)
        library().invalidate(uc, set, start, length, from);
}
}
