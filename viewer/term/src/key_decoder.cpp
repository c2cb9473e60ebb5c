/*
 * Turns terminal input bytes into keys, keeping whatever does not yet form one in m_pending
 * between reads. Feed appends the new bytes, then has Decode look at the front of that buffer
 * again and again, erasing what each call used. Decode leaves the buffer alone and passes a final
 * letter to FinalKey, or the number before a tilde to NumberKey.
 */
#include "key_decoder.h"

#include <cstdlib>

namespace tonvista::term {

namespace {

constexpr char kEscape = 0x1b;
// Longer than any sequence we take: an escape followed by this much is dropped.
constexpr std::size_t kLongestSequence = 8;

bool FinalKey(char final, KeyKind& kind)
{
    switch (final) {
    case 'A': kind = KeyKind::Up; return true;
    case 'B': kind = KeyKind::Down; return true;
    case 'C': kind = KeyKind::Right; return true;
    case 'D': kind = KeyKind::Left; return true;
    case 'H': kind = KeyKind::Home; return true;
    case 'F': kind = KeyKind::End; return true;
    default: return false;
    }
}

bool NumberKey(int number, KeyKind& kind)
{
    switch (number) {
    case 1:
    case 7: kind = KeyKind::Home; return true;
    case 4:
    case 8: kind = KeyKind::End; return true;
    case 5: kind = KeyKind::PageUp; return true;
    case 6: kind = KeyKind::PageDown; return true;
    default: return false;
    }
}

} // namespace

std::size_t KeyDecoder::Decode(Key& key, bool& known) const
{
    const std::string& p = m_pending;
    known = false;
    if (p[0] != kEscape) {
        key = Key{KeyKind::Char, p[0]};
        known = true;
        return 1;
    }
    if (p.size() < 2) return 0;
    if (p[1] != '[' && p[1] != 'O') return 1; // a lone Escape: ignored
    // CSI or SS3: parameters (digits and ';') up to a final byte.
    for (std::size_t i = 2; i < p.size(); ++i) {
        const char c = p[i];
        if ((c >= '0' && c <= '9') || c == ';') continue;
        if (c == '~') {
            // ESC [ 5 ~ gives atoi the text 5, hence PageUp, and 4 bytes used. atoi stops at a
            // semicolon, so 5;2 also counts as 5.
            known = NumberKey(std::atoi(p.substr(2, i - 2).c_str()), key.kind);
        } else {
            known = FinalKey(c, key.kind);
        }
        return i + 1;
    }
    // An unfinished sequence waits for more bytes while it is under 8 long; from 8 on it is
    // dropped whole, so that it cannot hold up later keys.
    return p.size() >= kLongestSequence ? p.size() : 0;
}

std::vector<Key> KeyDecoder::Feed(std::span<const std::uint8_t> bytes)
{
    m_pending.append(bytes.begin(), bytes.end());
    std::vector<Key> keys;
    while (!m_pending.empty()) {
        Key key{KeyKind::Char};
        bool known = false;
        const std::size_t used = Decode(key, known);
        if (used == 0) break;
        if (known) keys.push_back(key);
        m_pending.erase(0, used);
    }
    return keys;
}

} // namespace tonvista::term
