// One description of a part's state, used both to save it and to load it: a part writes
// `a(field)` for each field, and the same call either appends the field to the snapshot or
// takes it back out. A field added to the description is saved and loaded alike.
#pragma once

#include "sim/core/peripheral.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace sim {

// A snapshot or record that cannot be used: damaged, truncated, foreign, for another image,
// or a state that cannot be saved now. The text is one line for the user.
class SnapshotError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A 64-bit hash over bytes (damage and identity checks, not security).
std::uint64_t hash64(std::span<const std::uint8_t> bytes, std::uint64_t seed = 0);

class Archive;

template <class T>
struct is_string : std::false_type {
};
template <class C>
struct is_string<std::basic_string<C>> : std::true_type {
};
template <class T>
struct is_plain_vector : std::false_type {
};
template <class E>
struct is_plain_vector<std::vector<E>> : std::bool_constant<std::is_arithmetic_v<E>> {
};

template <class T>
concept Describable = requires(T& t, Archive& a)
{
    t.describe(a);
};

class Archive {
public:
    // Appends to `out`.
    static Archive saver(std::vector<std::uint8_t>& out) { return Archive(&out, {}); }
    // Reads from `in`; running past its end, or a section that is not the one expected, throws
    // SnapshotError.
    static Archive loader(std::span<const std::uint8_t> in) { return Archive(nullptr, in); }

    bool loading() const { return out_ == nullptr; }
    bool saving() const { return out_ != nullptr; }
    // Bytes not read yet (loading).
    std::size_t left() const { return in_.size() - at_; }

    // Marks the start of a part's description: a load that finds another part there names
    // both, so that a description changed without a new format version is caught.
    void section(std::string_view name);

    void raw(void* data, std::size_t size)
    {
        if (out_ != nullptr) {
            const auto* p = static_cast<const std::uint8_t*>(data);
            out_->insert(out_->end(), p, p + size);
            return;
        }
        need(size);
        if (size != 0)
            std::memcpy(data, in_.data() + at_, size); // an empty vector's data may be null
        at_ += size;
    }

    template <class T>
    Archive& operator()(T& value)
    {
        field(value);
        return *this;
    }
    template <class... T>
    void all(T&... values)
    {
        (field(values), ...);
    }

    // A value that is saved but must match on load (a layout the code fixes).
    template <class T>
    void expect(T value, std::string_view what)
    {
        T stored = value;
        field(stored);
        if (stored != value) {
            fail(std::string(what) + " differs");
        }
    }

    // Pending events: saved as their due time and id, armed again on load with `fire`, so that
    // events due at the same cycle still run in their order.
    void event(Machine& machine, std::optional<Machine::EventId>& id, std::function<void()> fire);
    void event(Machine& machine, Machine::EventId& id, std::function<void()> fire); // 0: none
    void alarm(Machine& machine, Machine::Alarm& alarm);

    // A load found what no save writes: "damaged state in PART: why" (a save that finds its
    // part inconsistent: "cannot save PART: why").
    [[noreturn]] void fail(const std::string& why) const;
    // A save at a moment this part cannot be kept (the host in the middle of a request):
    // `why` as it is, since nothing is damaged.
    [[noreturn]] void not_now(const std::string& why) const;
    // A whole snapshot that does not fit the run loading it (another sound): `why` as it is.
    [[noreturn]] void refuse(const std::string& why) const;

private:
    Archive(std::vector<std::uint8_t>* out, std::span<const std::uint8_t> in) : out_(out), in_(in)
    {
    }
    void need(std::size_t size) const
    {
        if (size > left()) {
            fail("it ends early");
        }
    }
    // An element count, checked against what is left on load (each element takes a byte at least).
    std::size_t count(std::size_t n)
    {
        std::uint64_t v = n;
        raw(&v, sizeof v);
        if (loading() && v > left()) {
            fail("a length runs past its end");
        }
        return static_cast<std::size_t>(v);
    }

    template <class T>
    void field(T& v)
    {
        if constexpr (Describable<T>) {
            v.describe(*this);
        } else if constexpr (std::is_same_v<T, bool>) {
            std::uint8_t b = v ? 1 : 0;
            raw(&b, 1);
            if (b > 1) {
                fail("a flag holds " + std::to_string(b));
            }
            v = b != 0;
        } else if constexpr (std::is_enum_v<T> || std::is_arithmetic_v<T>) {
            raw(&v, sizeof v);
        } else if constexpr (is_string<T>::value) {
            std::size_t n = count(v.size());
            v.resize(n);
            raw(v.data(), n);
        } else if constexpr (requires {
                                 v.has_value();
                                 v.reset();
                             }) {
            bool has = v.has_value();
            field(has);
            if (!has) {
                v.reset();
                return;
            }
            // Assigned, not emplaced: clang takes a nested struct with member initializers
            // for one without a default constructor while its enclosing class is incomplete.
            if (!v.has_value()) {
                v = typename T::value_type{};
            }
            field(*v);
        } else if constexpr (requires {
                                 typename T::first_type;
                                 typename T::second_type;
                             }) {
            field(v.first);
            field(v.second);
        } else if constexpr (requires {
                                 typename T::key_type;
                                 typename T::mapped_type;
                             }) {
            std::size_t n = count(v.size());
            if (saving()) {
                for (auto& [k, m] : v) {
                    auto key = k;
                    field(key);
                    field(m);
                }
                return;
            }
            v.clear();
            for (std::size_t i = 0; i < n; ++i) {
                typename T::key_type key{};
                field(key);
                field(v[key]);
            }
        } else if constexpr (requires {
                                 std::tuple_size<T>::value;
                                 v[0];
                             }) {
            for (auto& e : v) {
                field(e);
            }
        } else if constexpr (requires {
                                 v.resize(0);
                                 v.begin();
                                 v.size();
                             }) {
            std::size_t n = count(v.size());
            if constexpr (is_plain_vector<T>::value) {
                if (loading()) {
                    need(n * sizeof(typename T::value_type));
                }
                v.resize(n);
                raw(v.data(), n * sizeof(typename T::value_type));
            } else {
                v.resize(n);
                for (auto& e : v) {
                    field(e);
                }
            }
        } else {
            static_assert(std::is_trivially_copyable_v<T> && std::is_standard_layout_v<T>,
                          "give the type a describe(Archive&)");
            raw(&v, sizeof v);
        }
    }

    std::vector<std::uint8_t>* out_;
    std::span<const std::uint8_t> in_;
    std::size_t at_ = 0;
    std::string_view section_ = "the start";
};

} // namespace sim
