// Tells a port that has gone from one that is only quiet. A quiet port waits out its read
// time-out before it answers a read with no byte; a vanished one answers every read at once,
// successfully and with no byte, or (under Wine) refuses to flush before each empty read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tonvista {

class EmptyReadWatch {
public:
    static constexpr std::size_t kEmptyReads = 50;
    static constexpr std::uint64_t kWithinUs = 10'000;
    static constexpr std::size_t kRefusedReads = 3;

    // One read's outcome as it returns at `nowUs` (a steady clock in microseconds): whether it
    // brought a byte, and whether the port refused the flush just before it. True once the
    // port has gone: the last kEmptyReads reads were all empty and took kWithinUs at most
    // together, or the last kRefusedReads were empty and each came after a refused flush.
    bool Gone(bool gotByte, bool flushRefused, std::uint64_t nowUs)
    {
        // A read began when the one before it returned (the first one: at once).
        const std::uint64_t began = m_reads == 0 ? nowUs : m_lastUs;
        m_lastUs = nowUs;
        ++m_reads;
        if (gotByte) {
            m_empty = 0;
            m_refused = 0;
            return false;
        }
        m_refused = flushRefused ? m_refused + 1 : 0;
        m_began[m_next] = began;
        m_next = (m_next + 1) % kEmptyReads;
        if (m_empty < kEmptyReads) ++m_empty;
        // With the ring full, the slot written next holds the oldest of the last kEmptyReads.
        const bool atOnce = m_empty == kEmptyReads && nowUs - m_began[m_next] <= kWithinUs;
        return atOnce || m_refused >= kRefusedReads;
    }

private:
    std::array<std::uint64_t, kEmptyReads> m_began{}; // when the last empty reads began
    std::size_t m_next = 0;
    std::size_t m_empty = 0;   // empty reads in a row, up to kEmptyReads
    std::size_t m_refused = 0; // empty reads in a row after a refused flush
    std::uint64_t m_reads = 0;
    std::uint64_t m_lastUs = 0;
};

} // namespace tonvista
