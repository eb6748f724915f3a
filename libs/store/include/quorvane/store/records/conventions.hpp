#pragma once
// How the store keeps records as JSON text in its columns: the writer and readers every store
// module calls (to_json, from_json, from_json_column, to_json_value), the form a record is kept
// in when it differs from its codec in the shared model (StoredForm), and the codecs that build
// such forms. The shared values need nothing of their own here: LocalId (decimal text), RemoteRef
// (object), Fingerprint (32 integers), instants (RFC 3339 in UTC), flags, numbers, lists and text
// maps are written and read by their codecs in contracts and platform/json.
//
// Several SQL statements read these texts in place (json_extract on members, kinds compared with
// their quotation marks), so the exact text is part of the storage format, not only its meaning.
//
// Failures are the JSON layer's errors; the store's callers turn them into StoreError::Json, or
// into the row layer's conversion failure when the text came from a column of a row being mapped.

#include "quorvane/json/codec.hpp"
#include "quorvane/json/enumeration.hpp"
#include "quorvane/json/reader.hpp"
#include "quorvane/json/value.hpp"
#include "quorvane/json/writer.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorvane::store::records {

// Stored texts start in a buffer of this size; most fit without growing it.
inline constexpr std::size_t initial_text_capacity = 128;

// The codec a record is kept with in the store. Its JSON codec unless a specialisation names
// another, for records whose stored form is stricter or laid out otherwise.
template <class T>
struct StoredForm {
    using codec = json::Codec<T>;
};

template <class T, json::Source Src>
[[nodiscard]] std::expected<T, json::Error> read_stored(Src& src) {
    using C = typename StoredForm<T>::codec;
    if constexpr (std::is_same_v<C, json::Codec<T>>) {
        return json::read<T>(src);
    } else {
        return C::read(src);
    }
}

template <class T>
void write_stored(json::Writer& writer, const T& value) {
    StoredForm<T>::codec::write(writer, value);
}

// The compact text of a record. Writing a value held in memory cannot fail.
template <class T>
[[nodiscard]] std::string to_json(const T& value) {
    std::string out;
    out.reserve(initial_text_capacity);
    json::Writer writer(out);
    write_stored(writer, value);
    return out;
}

// One stored text holding one record, whitespace allowed around it. Nesting beyond 127 levels
// fails with "recursion limit exceeded"; every error carries its line and column.
template <class T>
[[nodiscard]] std::expected<T, json::Error> from_json(std::string_view text) {
    json::TextReader reader(text);
    auto value = read_stored<T>(reader);
    if (!value) return value;
    if (auto end = reader.finish(); !end) return std::unexpected(end.error());
    return value;
}

// A nullable column: SQL NULL is no value and is not parsed.
template <class T>
[[nodiscard]] std::expected<std::optional<T>, json::Error> from_json_column(
    std::optional<std::string_view> text) {
    if (!text) return std::optional<T>();
    auto value = from_json<T>(*text);
    if (!value) return std::unexpected(std::move(value.error()));
    return std::optional<T>(std::move(*value));
}

// A record as a generic value: every object's members in ascending byte order of their names.
template <class T>
[[nodiscard]] json::Value to_json_value(const T& value) {
    return json::detail::value_of_own_text(to_json(value));
}

// A record read back from a generic value; the errors carry no position.
template <class T>
[[nodiscard]] std::expected<T, json::Error> from_json_value(const json::Value& value) {
    json::ValueReader reader(value);
    return read_stored<T>(reader);
}

// A list whose elements are kept with the codec `Element` instead of their own.
template <class T, class Element>
struct SequenceVia {
    static void write(json::Writer& w, const std::vector<T>& list) {
        w.begin_array();
        for (const auto& element : list)
            Element::write(w, element);
        w.end_array();
    }
    template <json::Source Src>
    static std::expected<std::vector<T>, json::Error> read(Src& src) {
        if (auto r = src.begin_array("a sequence"); !r) return std::unexpected(r.error());
        std::vector<T> out;
        for (;;) {
            auto more = src.has_next_element();
            if (!more) return std::unexpected(more.error());
            if (!*more) return out;
            auto element = Element::read(src);
            if (!element) return std::unexpected(element.error());
            out.push_back(std::move(*element));
        }
    }
};

// Records that are assembled as a generic value before they are written: the text lists each
// object's members in ascending byte order of their names instead of declaration order. Reading
// does not depend on member order, so `Codec` reads them as it reads any record.
template <class T, class Codec = json::Codec<T>>
struct AssembledAsValue {
    static void write(json::Writer& w, const T& value) {
        std::string text;
        json::Writer inner(text);
        Codec::write(inner, value);
        json::write(w, json::detail::value_of_own_text(text));
    }
    template <json::Source Src>
    static std::expected<T, json::Error> read(Src& src) {
        return Codec::read(src);
    }
};

// The bare name a column keeps without quotation marks (a CHECK-guarded state or role column),
// looked up exactly among the enumeration's names; any other text is refused with "unknown variant
// `{text}`, expected {names}", as a quoted name would be.
template <class E>
[[nodiscard]] std::expected<E, json::Error> enum_from_bare_name(std::string_view text) {
    for (const auto& c : json::Codec<E>::cases) {
        if (c.name == text) return c.value;
    }
    return std::unexpected(json::unknown_variant(text, json::detail::case_names_v<E>));
}

template <class E>
[[nodiscard]] std::string_view bare_name(E value) {
    return json::Codec<E>::name_of(value);
}

}  // namespace quorvane::store::records
