#pragma once
// Record codecs declared by a field table:
//
//     struct Address { std::optional<std::string> name; std::string email; };
//     template <> struct quorvane::json::Codec<Address> : RecordCodec<Address> {
//         static constexpr std::string_view name = "Address";
//         static constexpr auto fields = std::tuple{field("name", &Address::name),
//                                                   field("email", &Address::email)};
//         // static constexpr UnknownFields unknown_fields = UnknownFields::refuse;  // default: skip
//     };
//
// A second table for the same struct, for a place that keeps it in another form, is a struct of
// its own deriving from RecordCodec<T, Table> (Table being that struct), with the same three
// declarations; field_via names the codec of a member kept in another form than its type's own.
//
// The table lists every member of the struct in declaration order: the record is built by
// aggregate initialisation from the values read, so member types need no default constructor
// (a field of an id type with a checked factory works). Options per field:
// {.secret = true} (error texts never show its value), {.default_if_missing = true} (a missing
// member is value-initialised; null is still refused unless the type is optional),
// {.skip_if_absent = true} (not written when absent: an empty optional or an empty container).
//
// Written: an object with the members in table order, an absent optional as null.
// Read from an object: members in any order; a member named twice fails with "duplicate field
// `k`"; an unknown member is skipped (its value still has to be well formed) or refused with
// "unknown field `k`, expected {all names}"; after the closing brace the first member not seen
// that is neither optional nor default_if_missing fails with "missing field `k`".
// Read from an array (positional form): element i is field i; an array that ends before field i
// fails with "invalid length i, expected struct Name with N elements" unless field i is
// default_if_missing; more elements fail as trailing content. Anything else fails with
// "invalid type: {found}, expected struct Name".

#include "quorvane/json/codec.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace quorvane::json {

struct FieldOptions {
    bool secret = false;
    bool default_if_missing = false;
    bool skip_if_absent = false;
};

// `Via` is the codec the member is written and read with; void means Codec<Member>.
template <class Record, class Member, class Via = void>
struct Field {
    using record_type = Record;
    using member_type = Member;
    using via = Via;
    std::string_view name;
    Member Record::*member;
    FieldOptions options;
};

template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view name, Member Record::*member,
                                      FieldOptions options = {}) {
    return {name, member, options};
}

// A member kept in another form than its type's own codec gives it: `Via` has
//     static void write(Writer&, const Member&);
//     template <Source Src> static std::expected<Member, Error> read(Src&);
template <class Via, class Record, class Member>
constexpr Field<Record, Member, Via> field_via(std::string_view name, Member Record::*member,
                                               FieldOptions options = {}) {
    return {name, member, options};
}

enum class UnknownFields : std::uint8_t { skip, refuse };

namespace detail {

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

// These take the table (Codec<R>, or a second table of R), not the record.
template <class T>
using fields_t = std::remove_cvref_t<decltype(T::fields)>;

template <class T>
inline constexpr std::size_t field_count_v = std::tuple_size_v<fields_t<T>>;

template <class T, std::size_t I>
using member_t = typename std::tuple_element_t<I, fields_t<T>>::member_type;

// One slot per field, filled as the members arrive; the record is built once all are settled.
template <class T, class Indices = std::make_index_sequence<field_count_v<T>>>
struct slots_of;
template <class T, std::size_t... I>
struct slots_of<T, std::index_sequence<I...>> {
    using type = std::tuple<std::optional<member_t<T, I>>...>;
};
template <class T>
using slots_t = typename slots_of<T>::type;

template <class T>
inline constexpr auto field_names_v = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, sizeof...(I)>{std::get<I>(T::fields).name...};
}
(std::make_index_sequence<field_count_v<T>>());

template <class T>
inline constexpr UnknownFields unknown_fields_v = [] {
    if constexpr (requires { T::unknown_fields; }) {
        return T::unknown_fields;
    } else {
        return UnknownFields::skip;
    }
}();

// What skip_if_absent leaves out.
template <class M>
constexpr bool is_absent(const M& value) {
    if constexpr (requires { value.has_value(); }) {
        return !value.has_value();
    } else {
        static_assert(
            requires { value.empty(); }, "skip_if_absent needs an optional or a container");
        return value.empty();
    }
}

}  // namespace detail

template <class T, class Table = Codec<T>>
struct RecordCodec {
    static void write(Writer& w, const T& value) {
        w.begin_object();
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (write_field<I>(w, value), ...);
        }
        (indices());
        w.end_object();
    }

    template <Source Src>
    static std::expected<T, Error> read(Src& src) {
        auto kind = src.peek_kind();
        if (!kind) return std::unexpected(kind.error());
        if (*kind == Kind::object) return read_object(src);
        if (*kind == Kind::array) return read_array(src);
        return std::unexpected(src.invalid_type(expectation()));
    }

  private:
    // Everything that looks at the table is a function (or a template parameter): this class is
    // instantiated as a base of the table, before the table exists.
    static constexpr std::size_t count() { return detail::field_count_v<Table>; }
    static constexpr auto indices() { return std::make_index_sequence<detail::field_count_v<Table>>(); }

    static std::string expectation() { return "struct " + std::string(Table::name); }

    template <std::size_t I>
    static void write_field(Writer& w, const T& value) {
        constexpr const auto& f = std::get<I>(Table::fields);
        const auto& member = value.*(f.member);
        if constexpr (f.options.skip_if_absent) {
            if (detail::is_absent(member)) return;
        }
        w.key(f.name);
        using Via = typename std::remove_cvref_t<decltype(f)>::via;
        if constexpr (std::is_void_v<Via>) {
            json::write(w, member);
        } else {
            Via::write(w, member);
        }
    }

    template <std::size_t I, Source Src, class Slots>
    static std::expected<void, Error> read_member(Src& src, Slots& slots) {
        constexpr const auto& f = std::get<I>(Table::fields);
        SecretScope scope(src, f.options.secret);
        using Via = typename std::remove_cvref_t<decltype(f)>::via;
        auto value = [&] {
            if constexpr (std::is_void_v<Via>) {
                return json::read<detail::member_t<Table, I>>(src);
            } else {
                return Via::read(src);
            }
        }();
        if (!value) return std::unexpected(value.error());
        std::get<I>(slots).emplace(std::move(*value));
        return {};
    }

    template <Source Src, class Slots>
    static std::expected<void, Error> read_named(Src& src, Slots& slots, std::size_t index) {
        std::expected<void, Error> result;
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            ((index == I ? (void)(result = std::get<I>(slots) ? std::unexpected(src.fail(duplicate_field(
                                                                    std::get<I>(Table::fields).name)))
                                                              : read_member<I>(src, slots))
                         : void()),
             ...);
        }
        (indices());
        return result;
    }

    // A member not met: absent for an optional, value-initialised for default_if_missing, else
    // `missing` tells the error.
    template <std::size_t I, Source Src, class Slots>
    static void settle(Src& src, Slots& slots, std::optional<Error>& error, auto missing) {
        if (error || std::get<I>(slots)) return;
        using M = detail::member_t<Table, I>;
        constexpr const auto& f = std::get<I>(Table::fields);
        if constexpr (f.options.default_if_missing || detail::is_optional_v<M>) {
            std::get<I>(slots).emplace();
        } else {
            error = src.fail(missing(I));
        }
    }

    template <class Slots>
    static std::expected<T, Error> build(Slots& slots) {
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            return T{std::move(*std::get<I>(slots))...};
        }
        (indices());
    }

    template <Source Src>
    static std::expected<T, Error> read_object(Src& src) {
        if (auto r = src.begin_object(""); !r) return std::unexpected(r.error());
        detail::slots_t<Table> slots;
        for (;;) {
            auto key = src.next_key();
            if (!key) return std::unexpected(key.error());
            if (!*key) break;
            const auto& names = detail::field_names_v<Table>;
            std::size_t index = 0;
            while (index < count() && names[index] != **key)
                ++index;
            if (index == count()) {
                if constexpr (detail::unknown_fields_v<Table> == UnknownFields::refuse) {
                    return std::unexpected(src.fail(unknown_field(**key, names)));
                } else {
                    if (auto r = src.skip_value(); !r) return std::unexpected(r.error());
                    continue;
                }
            }
            if (auto r = read_named(src, slots, index); !r) return std::unexpected(r.error());
        }
        std::optional<Error> error;
        const auto missing = [](std::size_t i) { return missing_field(detail::field_names_v<Table>[i]); };
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (settle<I>(src, slots, error, missing), ...);
        }
        (indices());
        if (error) return std::unexpected(std::move(*error));
        return build(slots);
    }

    template <Source Src>
    static std::expected<T, Error> read_array(Src& src) {
        if (auto r = src.begin_array(""); !r) return std::unexpected(r.error());
        detail::slots_t<Table> slots;
        std::optional<Error> error;
        bool ended = false;
        const auto too_short = [](std::size_t i) {
            return invalid_length(i, expectation() + " with " + std::to_string(count()) +
                                         (count() == 1 ? " element" : " elements"));
        };
        const auto element = [&]<std::size_t I>() {
            if (error) return;
            if (!ended) {
                auto more = src.has_next_element();
                if (!more) {
                    error = more.error();
                    return;
                }
                ended = !*more;
            }
            if (ended) {
                settle_positional<I>(src, slots, error, too_short);
                return;
            }
            if (auto r = read_member<I>(src, slots); !r) error = r.error();
        };
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (element.template operator()<I>(), ...);
        }
        (indices());
        if (error) return std::unexpected(std::move(*error));
        if (!ended) {
            if (auto r = src.finish_array(); !r) return std::unexpected(r.error());
        }
        return build(slots);
    }

    // In the positional form an optional member must still be there (null stands for absent);
    // only default_if_missing lets the array end early.
    template <std::size_t I, Source Src, class Slots>
    static void settle_positional(Src& src, Slots& slots, std::optional<Error>& error, auto too_short) {
        constexpr const auto& f = std::get<I>(Table::fields);
        if constexpr (f.options.default_if_missing) {
            std::get<I>(slots).emplace();
        } else {
            error = src.fail(too_short(I));
        }
    }
};

}  // namespace quorvane::json
