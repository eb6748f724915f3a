#pragma once
// Externally tagged variants: closed sets modelled as std::variant<...>, one case per
// alternative, in the same order:
//
//     struct Connected {};  struct Offline {};  struct AuthRequired {};
//     struct Failed { std::string detail; };
//     using AccountStatus = std::variant<Connected, Offline, AuthRequired, Failed>;
//     template <> struct quorvane::json::Codec<AccountStatus> : VariantCodec<AccountStatus> {
//         static constexpr auto cases = std::tuple{
//             unit_case<Connected>("Connected"), unit_case<Offline>("Offline"),
//             unit_case<AuthRequired>("AuthRequired"), newtype_case("Error", &Failed::detail)};
//     };
//
// Cases:
//   unit_case<Alt>("Name")                 written "Name"; read from "Name" or {"Name":null}
//   newtype_case<Alt>("Name")              {"Name": payload}, the payload being Alt itself
//   newtype_case("Name", &Alt::member)     {"Name": payload}, the payload being that member
//   struct_case<Alt>("Name")               {"Name": {...}}, Alt being a record (record.hpp)
// A bare string naming a newtype or struct case fails with "invalid type: unit variant, expected
// newtype variant" (or "... struct variant"); an unknown name with "unknown variant `x`, expected
// {names}". Other refusals are those of enumeration.hpp.

#include "quorvane/json/codec.hpp"

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace quorvane::json {

enum class CaseForm : std::uint8_t { unit, newtype, structure };

// `Payload Alt::*member` is null when the payload is the alternative itself.
template <class Alt, class Payload, CaseForm Form>
struct VariantCase {
    using alternative = Alt;
    using payload = Payload;
    static constexpr CaseForm form = Form;
    std::string_view name;
    Payload Alt::*member = nullptr;
};

template <class Alt>
constexpr VariantCase<Alt, Alt, CaseForm::unit> unit_case(std::string_view name) {
    return {name};
}

template <class Alt>
constexpr VariantCase<Alt, Alt, CaseForm::newtype> newtype_case(std::string_view name) {
    return {name};
}

template <class Alt, class Payload>
constexpr VariantCase<Alt, Payload, CaseForm::newtype> newtype_case(std::string_view name,
                                                                    Payload Alt::*member) {
    return {name, member};
}

template <class Alt>
constexpr VariantCase<Alt, Alt, CaseForm::structure> struct_case(std::string_view name) {
    return {name};
}

namespace detail {

template <class V>
using cases_t = std::remove_cvref_t<decltype(Codec<V>::cases)>;

template <class V>
inline constexpr auto variant_names_v = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, sizeof...(I)>{std::get<I>(Codec<V>::cases).name...};
}
(std::make_index_sequence<std::tuple_size_v<cases_t<V>>>());

}  // namespace detail

template <class V>
struct VariantCodec {
    static void write(Writer& w, const V& value) {
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            ((value.index() == I ? write_case<I>(w, value) : void()), ...);
        }
        (indices());
    }

    template <Source Src>
    static std::expected<V, Error> read(Src& src) {
        auto head = src.begin_variant();
        if (!head) return std::unexpected(head.error());
        const auto& names = detail::variant_names_v<V>;
        std::size_t index = 0;
        while (index < names.size() && names[index] != head->name)
            ++index;
        if (index == names.size()) return std::unexpected(src.fail(unknown_variant(head->name, names)));
        const bool has_payload = head->has_payload;
        std::expected<V, Error> result = std::unexpected(Error{});
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            ((index == I ? (void)(result = read_case<I>(src, has_payload)) : void()), ...);
        }
        (indices());
        return result;
    }

  private:
    static constexpr auto indices() {
        return std::make_index_sequence<std::tuple_size_v<detail::cases_t<V>>>();
    }

    template <std::size_t I>
    static void write_case(Writer& w, const V& value) {
        constexpr const auto& c = std::get<I>(Codec<V>::cases);
        using Case = std::remove_cvref_t<decltype(c)>;
        static_assert(std::is_same_v<typename Case::alternative, std::variant_alternative_t<I, V>>,
                      "cases must follow the order of the variant's alternatives");
        if constexpr (Case::form == CaseForm::unit) {
            w.string(c.name);
        } else {
            w.begin_object();
            w.key(c.name);
            const auto& alternative = std::get<I>(value);
            if constexpr (std::is_same_v<typename Case::payload, typename Case::alternative>) {
                json::write(w, alternative);
            } else {
                json::write(w, alternative.*(c.member));
            }
            w.end_object();
        }
    }

    template <std::size_t I, Source Src>
    static std::expected<V, Error> read_case(Src& src, bool has_payload) {
        constexpr const auto& c = std::get<I>(Codec<V>::cases);
        using Case = std::remove_cvref_t<decltype(c)>;
        using Alt = typename Case::alternative;
        if constexpr (Case::form == CaseForm::unit) {
            if (has_payload) {
                if (auto r = src.read_unit_variant(); !r) return std::unexpected(r.error());
                if (auto r = src.end_variant(); !r) return std::unexpected(r.error());
            }
            return V(std::in_place_index<I>, Alt{});
        } else {
            if (!has_payload) {
                return std::unexpected(src.fail(
                    invalid_type(Unexpected::unit_variant(),
                                 Case::form == CaseForm::newtype ? "newtype variant" : "struct variant")));
            }
            auto payload = json::read<typename Case::payload>(src);
            if (!payload) return std::unexpected(payload.error());
            if (auto r = src.end_variant(); !r) return std::unexpected(r.error());
            if constexpr (std::is_same_v<typename Case::payload, Alt>) {
                return V(std::in_place_index<I>, std::move(*payload));
            } else {
                return V(std::in_place_index<I>, Alt{std::move(*payload)});
            }
        }
    }
};

}  // namespace quorvane::json
