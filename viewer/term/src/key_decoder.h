// Keys out of the bytes a terminal sends: printable keys as they are, and the escape
// sequences of the arrow, Home, End and page keys. A sequence cut between two reads is
// finished by the next one.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tonvista::term {

enum class KeyKind { Char, Left, Right, Up, Down, Home, End, PageUp, PageDown };

struct Key {
    KeyKind kind;
    char ch = 0; // for Char
    bool operator==(const Key&) const = default;
};

class KeyDecoder {
public:
    std::vector<Key> Feed(std::span<const std::uint8_t> bytes);

private:
    // Returns how many bytes of m_pending form the next key (0: wait for more), and the key.
    std::size_t Decode(Key& key, bool& known) const;
    std::string m_pending;
};

} // namespace tonvista::term
