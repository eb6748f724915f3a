#pragma once
// Descriptions of the types that cross the command boundary to the front end, from which its
// TypeScript definitions are generated (typescript.hpp). A named type offers its description by
// specialising Describe<T>:
//
//     template <>
//     struct quorvane::contracts::Describe<Account> {
//         static constexpr TypeName name{"Account", "quorvane_contracts::model"};
//         static TypeDescription describe() { return describe_record<Account>(name); }
//     };
//
// Records and enumerations are described from their JSON codec tables (json/record.hpp,
// enumeration.hpp, variant.hpp), so field names, case names and their order cannot drift apart
// from what the writers produce. A field refers to another named type by reference, so every
// named type is described (and emitted) once, under its own name.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "quorvane/json/enumeration.hpp"
#include "quorvane/json/record.hpp"
#include "quorvane/json/variant.hpp"
#include "quorvane/text/instant.hpp"

namespace quorvane::contracts {

struct TypeDescription;

// How a named type gives its description; called only by whoever walks the references.
using DescribeFn = TypeDescription (*)();

// The exported name of a type and the module it is declared in.
struct TypeName {
    std::string_view name;
    std::string_view module_path;
};

enum class NumberType : std::uint8_t { u8, u16, u32, u64, i8, i16, i32, i64, f32, f64 };

// The type of a field or payload.
struct TypeRef {
    enum class Kind : std::uint8_t {
        named,      // another described type, by reference
        text,       // a string
        flag,       // a boolean
        number,     // `number` holds width and signedness
        timestamp,  // a UTC date-time, carried as RFC 3339 text
        list,       // arguments: {element}
        map,        // arguments: {key, value}
        nullable,   // arguments: {inner}; the value or null, never an omitted key
    };

    Kind kind = Kind::text;
    NumberType number = NumberType::u8;
    std::string name;            // named: the exported name
    std::string qualified_name;  // named: module path "::" name, what tells two types apart
    DescribeFn describe = nullptr;
    std::vector<TypeRef> arguments;

    [[nodiscard]] static TypeRef named(TypeName type, DescribeFn describe);
    [[nodiscard]] static TypeRef text() { return of(Kind::text); }
    [[nodiscard]] static TypeRef flag() { return of(Kind::flag); }
    [[nodiscard]] static TypeRef number_of(NumberType type) {
        TypeRef ref = of(Kind::number);
        ref.number = type;
        return ref;
    }
    [[nodiscard]] static TypeRef timestamp() { return of(Kind::timestamp); }
    [[nodiscard]] static TypeRef list(TypeRef element) { return of(Kind::list, {std::move(element)}); }
    [[nodiscard]] static TypeRef map(TypeRef key, TypeRef value) {
        return of(Kind::map, {std::move(key), std::move(value)});
    }
    [[nodiscard]] static TypeRef nullable(TypeRef inner) { return of(Kind::nullable, {std::move(inner)}); }

    friend bool operator==(const TypeRef&, const TypeRef&) = default;

  private:
    static TypeRef of(Kind kind, std::vector<TypeRef> arguments = {}) {
        TypeRef ref;
        ref.kind = kind;
        ref.arguments = std::move(arguments);
        return ref;
    }
};

struct FieldDescription {
    std::string name;
    TypeRef type;
    // The key may be left out of the JSON object. Optional values of the shared records are
    // written as null instead, so their fields are nullable and never optional.
    bool optional = false;
    friend bool operator==(const FieldDescription&, const FieldDescription&) = default;
};

// One case of an externally tagged enumeration: a unit case is its name as a JSON string, any
// other case an object whose single key is the name.
struct CaseDescription {
    enum class Form : std::uint8_t { unit, newtype, structure };
    std::string name;  // as written in JSON (FolderRole's are lower case)
    Form form = Form::unit;
    std::optional<TypeRef> payload;        // newtype
    std::vector<FieldDescription> fields;  // structure
    friend bool operator==(const CaseDescription&, const CaseDescription&) = default;
};

struct TypeDescription {
    struct Alias {
        TypeRef target;
        friend bool operator==(const Alias&, const Alias&) = default;
    };
    struct Record {
        std::vector<FieldDescription> fields;
        friend bool operator==(const Record&, const Record&) = default;
    };
    struct Enumeration {
        std::vector<CaseDescription> cases;
        friend bool operator==(const Enumeration&, const Enumeration&) = default;
    };

    std::string name;
    std::string module_path;
    std::string documentation;  // empty for most types; kept exactly, leading space included
    std::variant<Alias, Record, Enumeration> shape;

    [[nodiscard]] std::string qualified_name() const;
    friend bool operator==(const TypeDescription&, const TypeDescription&) = default;
};

// Specialised by every named type with `static constexpr TypeName name` and
// `static TypeDescription describe()`, or by a type that is described inline (a wrapper around
// text, say) with `static TypeRef ref()`.
template <class T>
struct Describe;

template <class T>
[[nodiscard]] TypeRef type_ref();

namespace detail {

template <class T>
inline constexpr bool undescribed_v = false;

template <class T>
struct TypeRefOf {
    static TypeRef get() {
        if constexpr (requires { Describe<T>::describe(); }) {
            return TypeRef::named(Describe<T>::name, &Describe<T>::describe);
        } else if constexpr (requires { Describe<T>::ref(); }) {
            return Describe<T>::ref();
        } else if constexpr (std::is_same_v<T, std::string>) {
            return TypeRef::text();
        } else if constexpr (std::is_same_v<T, bool>) {
            return TypeRef::flag();
        } else if constexpr (std::is_same_v<T, text::Instant>) {
            return TypeRef::timestamp();
        } else if constexpr (std::is_same_v<T, float>) {
            return TypeRef::number_of(NumberType::f32);
        } else if constexpr (std::is_same_v<T, double>) {
            return TypeRef::number_of(NumberType::f64);
        } else if constexpr (std::is_integral_v<T>) {
            constexpr NumberType unsigned_types[] = {NumberType::u8, NumberType::u16, NumberType::u32,
                                                     NumberType::u64};
            constexpr NumberType signed_types[] = {NumberType::i8, NumberType::i16, NumberType::i32,
                                                   NumberType::i64};
            constexpr std::size_t index = sizeof(T) == 1 ? 0 : sizeof(T) == 2 ? 1 : sizeof(T) == 4 ? 2 : 3;
            return TypeRef::number_of(std::is_signed_v<T> ? signed_types[index] : unsigned_types[index]);
        } else {
            static_assert(undescribed_v<T>, "no description for this type: specialise Describe<T>");
        }
    }
};

template <class T>
struct TypeRefOf<std::optional<T>> {
    static TypeRef get() { return TypeRef::nullable(type_ref<T>()); }
};

template <class T>
struct TypeRefOf<std::vector<T>> {
    static TypeRef get() { return TypeRef::list(type_ref<T>()); }
};

template <class T, class Compare, class Allocator>
struct TypeRefOf<std::map<std::string, T, Compare, Allocator>> {
    static TypeRef get() { return TypeRef::map(TypeRef::text(), type_ref<T>()); }
};

template <class Fields>
std::vector<FieldDescription> described_fields(const Fields& fields) {
    std::vector<FieldDescription> out;
    std::apply(
        [&](const auto&... f) {
            (out.push_back(FieldDescription{
                 std::string(f.name),
                 type_ref<typename std::remove_cvref_t<decltype(f)>::member_type>(),
                 f.options.skip_if_absent,
             }),
             ...);
        },
        fields);
    return out;
}

template <class Case>
CaseDescription described_case(const Case& c) {
    CaseDescription out;
    out.name = std::string(c.name);
    if constexpr (Case::form == json::CaseForm::unit) {
        out.form = CaseDescription::Form::unit;
    } else if constexpr (Case::form == json::CaseForm::newtype) {
        out.form = CaseDescription::Form::newtype;
        out.payload = type_ref<typename Case::payload>();
    } else {
        out.form = CaseDescription::Form::structure;
        out.fields = described_fields(json::Codec<typename Case::alternative>::fields);
    }
    return out;
}

}  // namespace detail

template <class T>
TypeRef type_ref() {
    return detail::TypeRefOf<std::remove_cvref_t<T>>::get();
}

// A record, from the field table of its codec (json/record.hpp).
template <class T>
[[nodiscard]] TypeDescription describe_record(TypeName type, std::string documentation = {}) {
    return TypeDescription{std::string(type.name), std::string(type.module_path), std::move(documentation),
                           TypeDescription::Record{detail::described_fields(json::Codec<T>::fields)}};
}

// An enumeration, from the case table of the codec of T: an EnumCodec (unit cases only) or a
// VariantCodec. The case names are the JSON names.
template <class T>
[[nodiscard]] TypeDescription describe_enumeration(TypeName type, std::string documentation = {}) {
    TypeDescription::Enumeration enumeration;
    if constexpr (std::is_base_of_v<json::EnumCodec<T>, json::Codec<T>>) {
        for (const auto& c : json::Codec<T>::cases)
            enumeration.cases.push_back(CaseDescription{std::string(c.name)});
    } else {
        static_assert(std::is_base_of_v<json::VariantCodec<T>, json::Codec<T>>,
                      "describe_enumeration needs an EnumCodec or a VariantCodec");
        std::apply([&](const auto&... c) { (enumeration.cases.push_back(detail::described_case(c)), ...); },
                   json::Codec<T>::cases);
    }
    return TypeDescription{std::string(type.name), std::string(type.module_path), std::move(documentation),
                           std::move(enumeration)};
}

// Another name for an existing shape, such as an identifier that travels as text.
[[nodiscard]] TypeDescription describe_alias(TypeName type, TypeRef target, std::string documentation = {});

template <class... T>
[[nodiscard]] std::vector<TypeRef> type_refs() {
    return {type_ref<T>()...};
}

// Why a set of descriptions cannot be emitted.
struct DescriptionError {
    std::string message;
    friend bool operator==(const DescriptionError&, const DescriptionError&) = default;
};

// Every named type reachable from `roots` (through fields, payloads, lists, maps and nullable
// values), each once, ordered by exported name so that the output does not depend on the order
// of the roots. Two different types exported under one name are refused: the front end could
// not tell them apart.
[[nodiscard]] std::expected<std::vector<TypeDescription>, DescriptionError> collect_types(
    std::span<const TypeRef> roots);

}  // namespace quorvane::contracts
