#pragma once
// Codecs for `enum class` types whose cases carry no data, declared by a table of (value, name):
//
//     enum class Transparency { free, busy };
//     template <> struct quorvane::json::Codec<Transparency> : EnumCodec<Transparency> {
//         static constexpr EnumCase<Transparency> cases[] = {{Transparency::free, "Free"},
//                                                            {Transparency::busy, "Busy"}};
//     };
//
// Written as the name string. Read: a string equal to a name, byte for byte ("unknown variant
// `x`, expected `Free` or `Busy`" otherwise), or an object with exactly one member named after a
// case whose value is null. The table order is the order of the names in that message. A table
// of lower-case names gives an enumeration written and read in lower case.
//
// Refusals differ by source, as they always have: from text, any other JSON type (null included)
// is malformed ("expected value"), a non-null payload is "invalid type: {found}, expected unit",
// and a second member "expected value"; from a Value, "invalid type: {found}, expected string or
// map", "... expected unit variant", and "invalid value: map, expected map with a single key".

#include "quorvane/json/codec.hpp"

#include <array>
#include <cstddef>
#include <iterator>
#include <string_view>

namespace quorvane::json {

template <class E>
struct EnumCase {
    E value;
    std::string_view name;
};

namespace detail {

template <class T>
inline constexpr auto case_names_v = [] {
    constexpr auto& cases = Codec<T>::cases;
    std::array<std::string_view, std::size(cases)> names{};
    for (std::size_t i = 0; i < names.size(); ++i)
        names[i] = std::data(cases)[i].name;
    return names;
}();

}  // namespace detail

template <class E>
struct EnumCodec {
    // The name of `value`; empty when the table lacks it.
    static constexpr std::string_view name_of(E value) {
        for (const auto& c : Codec<E>::cases) {
            if (c.value == value) return c.name;
        }
        return {};
    }

    static void write(Writer& w, E value) { w.string(name_of(value)); }

    template <Source Src>
    static std::expected<E, Error> read(Src& src) {
        auto head = src.begin_variant();
        if (!head) return std::unexpected(head.error());
        const EnumCase<E>* match = nullptr;
        for (const auto& c : Codec<E>::cases) {
            if (c.name == head->name) {
                match = &c;
                break;
            }
        }
        if (match == nullptr) {
            return std::unexpected(src.fail(unknown_variant(head->name, detail::case_names_v<E>)));
        }
        if (head->has_payload) {
            if (auto r = src.read_unit_variant(); !r) return std::unexpected(r.error());
            if (auto r = src.end_variant(); !r) return std::unexpected(r.error());
        }
        return match->value;
    }
};

}  // namespace quorvane::json
