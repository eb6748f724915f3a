#pragma once
// Codecs: how a C++ type is written to and read from JSON, and the top-level API
// (from_text, from_value, to_text, to_value).
//
// A codec is a specialisation of Codec<T> with
//     static void write(Writer&, const T&);
//     template <Source Src> static std::expected<T, Error> read(Src&);
// and, when T holds a secret, `static constexpr bool secret = true;` (its values then never reach
// an error text). `read` is written once for both sources: TextReader (reader.hpp) and
// ValueReader (value.hpp). An error raised by the codec itself goes through `src.fail(...)` so
// that, read from text, it carries its position:
//
//     if (!valid) return std::unexpected(src.fail(custom_error("ID must contain decimal digits")));
//
// Records, enumerations and tagged variants are declared with tables instead (record.hpp,
// enumeration.hpp, variant.hpp). Built in here: bool ("a boolean"), std::string ("a string"), the integer
// types ("u8" ... "i64"), double ("f64"), float ("f32"), std::optional<T> (null is absent),
// std::vector<T> ("a sequence"), std::set<T> ("a sequence"), std::array<T, N> ("an array of length N"),
// std::map<std::string, T> ("a map"; a key given twice keeps its last value), text::Instant (RFC 3339 text)
// and Value.

#include "quorvane/json/errors.hpp"
#include "quorvane/json/reader.hpp"
#include "quorvane/json/value.hpp"
#include "quorvane/json/writer.hpp"
#include "quorvane/text/instant.hpp"

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorvane::json {

template <class T>
struct Codec;

// What codecs read from: TextReader or ValueReader.
template <class S>
concept Source = requires(S& s, std::string_view expectation, Error error, const Unexpected& found) {
    { s.peek_kind() } -> std::same_as<std::expected<Kind, Error>>;
    { s.read_null() } -> std::same_as<std::expected<void, Error>>;
    { s.read_bool(expectation) } -> std::same_as<std::expected<bool, Error>>;
    { s.read_number(expectation) } -> std::same_as<std::expected<Number, Error>>;
    { s.read_string(expectation) } -> std::same_as<std::expected<std::string_view, Error>>;
    { s.begin_array(expectation) } -> std::same_as<std::expected<void, Error>>;
    { s.has_next_element() } -> std::same_as<std::expected<bool, Error>>;
    { s.finish_array() } -> std::same_as<std::expected<void, Error>>;
    { s.begin_object(expectation) } -> std::same_as<std::expected<void, Error>>;
    { s.next_key() } -> std::same_as<std::expected<std::optional<std::string_view>, Error>>;
    { s.skip_value() } -> std::same_as<std::expected<void, Error>>;
    { s.begin_variant() } -> std::same_as<std::expected<VariantHead, Error>>;
    { s.read_unit_variant() } -> std::same_as<std::expected<void, Error>>;
    { s.end_variant() } -> std::same_as<std::expected<void, Error>>;
    { s.invalid_type(expectation) } -> std::same_as<Error>;
    { s.invalid_value(found, expectation) } -> std::same_as<Error>;
    { s.fail(error) } -> std::same_as<Error>;
    { s.secret() } -> std::same_as<bool>;
    s.set_secret(true);
};

// Marks what is read while it lives as secret; restores the previous state after.
template <Source Src>
class SecretScope {
  public:
    explicit SecretScope(Src& src, bool secret = true) : src_(src), previous_(src.secret()) {
        src_.set_secret(previous_ || secret);
    }
    ~SecretScope() { src_.set_secret(previous_); }
    SecretScope(const SecretScope&) = delete;
    SecretScope& operator=(const SecretScope&) = delete;

  private:
    Src& src_;
    bool previous_;
};

template <class T>
inline constexpr bool is_secret_v = [] {
    if constexpr (requires { Codec<T>::secret; }) {
        return static_cast<bool>(Codec<T>::secret);
    } else {
        return false;
    }
}();

// Reads one T; the way every codec reads the values it contains.
template <class T, Source Src>
[[nodiscard]] std::expected<T, Error> read(Src& src) {
    if constexpr (is_secret_v<T>) {
        SecretScope scope(src);
        return Codec<T>::read(src);
    } else {
        return Codec<T>::read(src);
    }
}

template <class T>
void write(Writer& writer, const T& value) {
    Codec<T>::write(writer, value);
}

// One JSON text holding one value, with only whitespace after it.
template <class T>
[[nodiscard]] std::expected<T, Error> from_text(std::string_view text) {
    TextReader reader(text);
    auto value = read<T>(reader);
    if (!value) return value;
    if (auto end = reader.finish(); !end) return std::unexpected(end.error());
    return value;
}

template <class T>
[[nodiscard]] std::expected<T, Error> from_value(const Value& value) {
    ValueReader reader(value);
    return read<T>(reader);
}

template <class T>
[[nodiscard]] std::string to_text(const T& value) {
    std::string out;
    Writer writer(out);
    write(writer, value);
    return out;
}

namespace detail {
// Parses text this layer wrote, without a nesting limit (the value already existed in memory).
Value value_of_own_text(std::string_view text);
}  // namespace detail

template <class T>
[[nodiscard]] Value to_value(const T& value) {
    return detail::value_of_own_text(to_text(value));
}

// ---------------------------------------------------------------------------------------------
// Built-in codecs

template <>
struct Codec<bool> {
    static void write(Writer& w, bool v) { w.boolean(v); }
    template <Source Src>
    static std::expected<bool, Error> read(Src& src) {
        return src.read_bool("a boolean");
    }
};

template <>
struct Codec<std::string> {
    static void write(Writer& w, const std::string& v) { w.string(v); }
    template <Source Src>
    static std::expected<std::string, Error> read(Src& src) {
        auto text = src.read_string("a string");
        if (!text) return std::unexpected(text.error());
        return std::string(*text);
    }
};

// The integer types; the expectation is the width ("u8", "i64", ...). A number outside the width
// is an invalid value; a number with fraction or exponent an invalid type.
template <class I>
requires(std::integral<I> && !std::same_as<I, bool> && !std::same_as<I, char> && !std::same_as<I, char8_t> &&
         !std::same_as<I, char16_t> && !std::same_as<I, char32_t> &&
         !std::same_as<I, wchar_t>) struct Codec<I> {
    static constexpr std::string_view width() {
        constexpr std::string_view names[] = {"u8", "u16", "u32", "u64", "i8", "i16", "i32", "i64"};
        constexpr int bits = std::numeric_limits<std::make_unsigned_t<I>>::digits;
        constexpr int index = (bits == 8    ? 0
                               : bits == 16 ? 1
                               : bits == 32 ? 2
                                            : 3) +
                              (std::is_signed_v<I> ? 4 : 0);
        return names[index];
    }

    static void write(Writer& w, I v) { w.integer(v); }

    template <Source Src>
    static std::expected<I, Error> read(Src& src) {
        auto number = src.read_number(width());
        if (!number) return std::unexpected(number.error());
        switch (number->type) {
            case Number::Type::unsigned_integer:
                if (number->unsigned_value <=
                    static_cast<std::make_unsigned_t<I>>(std::numeric_limits<I>::max())) {
                    return static_cast<I>(number->unsigned_value);
                }
                break;
            case Number::Type::negative_integer:
                if constexpr (std::is_signed_v<I>) {
                    if (number->signed_value >= std::numeric_limits<I>::min())
                        return static_cast<I>(number->signed_value);
                }
                break;
            case Number::Type::floating:
                return std::unexpected(src.fail(invalid_type(number->unexpected(), width(), src.secret())));
        }
        return std::unexpected(src.invalid_value(number->unexpected(), width()));
    }
};

template <>
struct Codec<double> {
    static void write(Writer& w, double v) { w.floating(v); }
    template <Source Src>
    static std::expected<double, Error> read(Src& src) {
        auto number = src.read_number("f64");
        if (!number) return std::unexpected(number.error());
        switch (number->type) {
            case Number::Type::unsigned_integer:
                return static_cast<double>(number->unsigned_value);
            case Number::Type::negative_integer:
                return static_cast<double>(number->signed_value);
            case Number::Type::floating:
                break;
        }
        return number->floating_value;
    }
};

template <>
struct Codec<float> {
    static void write(Writer& w, float v) { w.floating(static_cast<double>(v)); }
    template <Source Src>
    static std::expected<float, Error> read(Src& src) {
        auto number = src.read_number("f32");
        if (!number) return std::unexpected(number.error());
        switch (number->type) {
            case Number::Type::unsigned_integer:
                return static_cast<float>(number->unsigned_value);
            case Number::Type::negative_integer:
                return static_cast<float>(number->signed_value);
            case Number::Type::floating:
                break;
        }
        return static_cast<float>(number->floating_value);
    }
};

// null is absent; anything else is read as T. Written as null when absent.
template <class T>
struct Codec<std::optional<T>> {
    static constexpr bool secret = is_secret_v<T>;
    static void write(Writer& w, const std::optional<T>& v) {
        if (v) {
            json::write(w, *v);
        } else {
            w.null();
        }
    }
    template <Source Src>
    static std::expected<std::optional<T>, Error> read(Src& src) {
        auto kind = src.peek_kind();
        if (!kind) return std::unexpected(kind.error());
        if (*kind == Kind::null) {
            if (auto r = src.read_null(); !r) return std::unexpected(r.error());
            return std::optional<T>();
        }
        auto value = json::read<T>(src);
        if (!value) return std::unexpected(value.error());
        return std::optional<T>(std::move(*value));
    }
};

template <class T>
struct Codec<std::vector<T>> {
    static void write(Writer& w, const std::vector<T>& v) {
        w.begin_array();
        for (const auto& element : v)
            json::write(w, element);
        w.end_array();
    }
    template <Source Src>
    static std::expected<std::vector<T>, Error> read(Src& src) {
        if (auto r = src.begin_array("a sequence"); !r) return std::unexpected(r.error());
        std::vector<T> out;
        for (;;) {
            auto more = src.has_next_element();
            if (!more) return std::unexpected(more.error());
            if (!*more) return out;
            auto element = json::read<T>(src);
            if (!element) return std::unexpected(element.error());
            out.push_back(std::move(*element));
        }
    }
};

// Exactly N elements: fewer fail with "invalid length {n}, expected an array of length N", more as
// trailing content (from text "trailing characters", from a Value "invalid length {count},
// expected fewer elements in array").
template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
    static void write(Writer& w, const std::array<T, N>& v) {
        w.begin_array();
        for (const auto& element : v)
            json::write(w, element);
        w.end_array();
    }
    template <Source Src>
    static std::expected<std::array<T, N>, Error> read(Src& src) {
        const std::string expectation = "an array of length " + std::to_string(N);
        if (auto r = src.begin_array(expectation); !r) return std::unexpected(r.error());
        std::array<std::optional<T>, N> slots;
        for (std::size_t i = 0; i < N; ++i) {
            auto more = src.has_next_element();
            if (!more) return std::unexpected(more.error());
            if (!*more) return std::unexpected(src.fail(invalid_length(i, expectation)));
            auto element = json::read<T>(src);
            if (!element) return std::unexpected(element.error());
            slots[i].emplace(std::move(*element));
        }
        if (auto r = src.finish_array(); !r) return std::unexpected(r.error());
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            return std::array<T, N>{std::move(*slots[I])...};
        }
        (std::make_index_sequence<N>());
    }
};

// A JSON array read into a set: the elements in the set's order, each kept once.
template <class T, class Compare>
struct Codec<std::set<T, Compare>> {
    static void write(Writer& w, const std::set<T, Compare>& v) {
        w.begin_array();
        for (const auto& element : v)
            json::write(w, element);
        w.end_array();
    }
    template <Source Src>
    static std::expected<std::set<T, Compare>, Error> read(Src& src) {
        if (auto r = src.begin_array("a sequence"); !r) return std::unexpected(r.error());
        std::set<T, Compare> out;
        for (;;) {
            auto more = src.has_next_element();
            if (!more) return std::unexpected(more.error());
            if (!*more) return out;
            auto element = json::read<T>(src);
            if (!element) return std::unexpected(element.error());
            out.insert(std::move(*element));
        }
    }
};

template <class T, class Compare>
struct Codec<std::map<std::string, T, Compare>> {
    using Map = std::map<std::string, T, Compare>;
    static void write(Writer& w, const Map& v) {
        w.begin_object();
        for (const auto& [key, value] : v) {
            w.key(key);
            json::write(w, value);
        }
        w.end_object();
    }
    template <Source Src>
    static std::expected<Map, Error> read(Src& src) {
        if (auto r = src.begin_object("a map"); !r) return std::unexpected(r.error());
        Map out;
        for (;;) {
            auto key = src.next_key();
            if (!key) return std::unexpected(key.error());
            if (!*key) return out;
            std::string name(**key);
            auto value = json::read<T>(src);
            if (!value) return std::unexpected(value.error());
            out.insert_or_assign(std::move(name), std::move(*value));
        }
    }
};

// RFC 3339 text; written in UTC by text::format_rfc3339. A string that does not parse fails
// with the date parser's own message.
template <>
struct Codec<text::Instant> {
    static void write(Writer& w, const text::Instant& v) { w.string(text::format_rfc3339(v)); }
    template <Source Src>
    static std::expected<text::Instant, Error> read(Src& src) {
        auto text = src.read_string("an RFC 3339 formatted date and time string");
        if (!text) return std::unexpected(text.error());
        auto instant = text::parse_rfc3339(*text);
        if (!instant) return std::unexpected(src.fail(custom_error(instant.error().message)));
        return *instant;
    }
};

template <>
struct Codec<Value> {
    static void write(Writer& w, const Value& v);
    template <Source Src>
    static std::expected<Value, Error> read(Src& src) {
        auto kind = src.peek_kind();
        if (!kind) return std::unexpected(kind.error());
        switch (*kind) {
            case Kind::null:
                if (auto r = src.read_null(); !r) return std::unexpected(r.error());
                return Value();
            case Kind::boolean: {
                auto b = src.read_bool("a boolean");
                if (!b) return std::unexpected(b.error());
                return Value(*b);
            }
            case Kind::number: {
                auto n = src.read_number("a number");
                if (!n) return std::unexpected(n.error());
                switch (n->type) {
                    case Number::Type::unsigned_integer:
                        return Value(n->unsigned_value);
                    case Number::Type::negative_integer:
                        return Value(n->signed_value);
                    case Number::Type::floating:
                        return Value(n->floating_value);
                }
                return Value();
            }
            case Kind::string: {
                auto s = src.read_string("a string");
                if (!s) return std::unexpected(s.error());
                return Value(*s);
            }
            case Kind::array: {
                if (auto r = src.begin_array("a sequence"); !r) return std::unexpected(r.error());
                Value::Array array;
                for (;;) {
                    auto more = src.has_next_element();
                    if (!more) return std::unexpected(more.error());
                    if (!*more) return Value(std::move(array));
                    auto element = read(src);
                    if (!element) return std::unexpected(element.error());
                    array.push_back(std::move(*element));
                }
            }
            case Kind::object: {
                if (auto r = src.begin_object("a map"); !r) return std::unexpected(r.error());
                Value::Object object;
                for (;;) {
                    auto key = src.next_key();
                    if (!key) return std::unexpected(key.error());
                    if (!*key) return Value(std::move(object));
                    std::string name(**key);
                    auto member = read(src);
                    if (!member) return std::unexpected(member.error());
                    object.insert_or_assign(std::move(name), std::move(*member));
                }
            }
        }
        return Value();
    }
};

}  // namespace quorvane::json
