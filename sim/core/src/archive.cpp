/*
 * Carries values between live state and a snapshot, apart from the plain copying: a 64-bit hash,
 * the errors, section markers and pending events. One description serves both directions, since a
 * call that writes a value when saving overwrites it when loading, so calls must come in the same
 * order both ways. Events and alarms travel as an id and a due cycle, and loading hands them back
 * to the machine. Failures are thrown as SnapshotError.
 */
#include "sim/core/archive.h"

#include <algorithm>

namespace sim {

std::uint64_t hash64(std::span<const std::uint8_t> bytes, std::uint64_t seed)
{
    // Four lanes of eight bytes, each mixed by a multiply and a shift, so that the multiplies
    // overlap; then the lanes, the tail and the length.
    constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;
    std::uint64_t lane[4] = {seed ^ 0x243F6A8885A308D3ull, seed ^ 0x13198A2E03707344ull,
                             seed ^ 0xA4093822299F31D0ull, seed ^ 0x082EFA98EC4E6C89ull};
    std::size_t i = 0;
    for (; i + 32 <= bytes.size(); i += 32) {
        for (int k = 0; k < 4; ++k) {
            std::uint64_t w;
            std::memcpy(&w, bytes.data() + i + 8 * k, 8);
            lane[k] = (lane[k] ^ w) * kMul;
            lane[k] ^= lane[k] >> 29;
        }
    }
    std::uint64_t h = bytes.size();
    for (std::uint64_t l : lane) {
        h = (h ^ l) * kMul;
        h ^= h >> 31;
    }
    // The tail goes in as words of eight bytes, the last filled up with zeros: 45 bytes make one
    // round of the lanes, a full word and a word of five bytes. Inputs that differ only in
    // trailing zeros still start `h` from different lengths.
    for (; i < bytes.size(); i += 8) {
        std::uint64_t w = 0;
        std::memcpy(&w, bytes.data() + i, std::min<std::size_t>(8, bytes.size() - i));
        h = (h ^ w) * kMul;
        h ^= h >> 29;
    }
    return h * kMul ^ (h >> 32);
}

void Archive::fail(const std::string& why) const
{
    // Saving, it is a part that contradicts itself; loading, a file that does.
    throw SnapshotError((saving() ? "cannot save " : "damaged state in ") + std::string(section_) +
                        ": " + why);
}

void Archive::not_now(const std::string& why) const
{
    throw SnapshotError(why);
}

void Archive::refuse(const std::string& why) const
{
    throw SnapshotError(why);
}

void Archive::section(std::string_view name)
{
    std::uint32_t tag = static_cast<std::uint32_t>(
        hash64({reinterpret_cast<const std::uint8_t*>(name.data()), name.size()}));
    const std::uint32_t wanted = tag;
    const std::string_view before = section_;
    section_ = name;
    // Saving leaves the tag as it is; loading replaces it with the file's, so the comparison can
    // fail only then.
    raw(&tag, sizeof tag);
    if (tag != wanted) {
        throw SnapshotError("damaged state: after " + std::string(before) +
                            " comes another part than " + std::string(name));
    }
}

void Archive::event(Machine& machine, std::optional<Machine::EventId>& id,
                    std::function<void()> fire)
{
    // Id 0 stands for no event: an empty optional travels as 0 and comes back empty.
    Machine::EventId plain = id.value_or(0);
    event(machine, plain, std::move(fire));
    id = plain != 0 ? std::optional<Machine::EventId>(plain) : std::nullopt;
}

void Archive::event(Machine& machine, Machine::EventId& id, std::function<void()> fire)
{
    Cycles at = 0;
    if (saving() && id != 0) {
        const auto due = machine.due(id);
        if (!due) {
            fail("an event it holds is no longer waiting");
        }
        at = *due;
    }
    all(id, at);
    if (loading() && id != 0) {
        machine.restore_event(at, id, std::move(fire));
    }
}

void Archive::alarm(Machine& machine, Machine::Alarm& alarm)
{
    Machine::EventId id = alarm.armed;
    Cycles at = 0;
    if (saving() && id != 0) {
        at = machine.due(id).value_or(0);
    }
    all(id, at);
    if (loading()) {
        // Disarm even when the saved id is 0, or an alarm armed before the load would stay armed.
        machine.disarm(alarm);
        if (id != 0) {
            machine.restore_alarm(alarm, at, id);
        }
    }
}

} // namespace sim
