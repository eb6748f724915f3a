#pragma once
// The one catalogue of JSON reading errors: their kinds, the fixed texts of malformed JSON, and
// the builders of the conversion messages ("invalid type: ...", "missing field `...`", ...).
// Later code and tests compare these texts exactly, so every message is built here and nowhere
// else. Positions (" at line L column C") are added by the text reader, not here.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorvane::json {

enum class ErrorKind : std::uint8_t {
    syntax,  // malformed JSON, nesting too deep, trailing text
    invalid_type,
    invalid_value,
    invalid_length,
    missing_field,
    duplicate_field,
    unknown_field,
    unknown_variant,
    custom,  // a message chosen by a codec, e.g. "ID must contain decimal digits"
};

struct Error {
    ErrorKind kind = ErrorKind::custom;
    std::string message;
    friend bool operator==(const Error&, const Error&) = default;
};

// The fixed texts of malformed JSON.
namespace syntax {
inline constexpr std::string_view eof_list = "EOF while parsing a list";
inline constexpr std::string_view eof_object = "EOF while parsing an object";
inline constexpr std::string_view eof_string = "EOF while parsing a string";
inline constexpr std::string_view eof_value = "EOF while parsing a value";
inline constexpr std::string_view expected_colon = "expected `:`";
inline constexpr std::string_view expected_list_comma_or_end = "expected `,` or `]`";
inline constexpr std::string_view expected_object_comma_or_end = "expected `,` or `}`";
inline constexpr std::string_view expected_ident = "expected ident";
inline constexpr std::string_view expected_value = "expected value";
inline constexpr std::string_view invalid_escape = "invalid escape";
inline constexpr std::string_view invalid_number = "invalid number";
inline constexpr std::string_view number_out_of_range = "number out of range";
inline constexpr std::string_view invalid_code_point = "invalid unicode code point";
inline constexpr std::string_view control_character =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view key_must_be_string = "key must be a string";
inline constexpr std::string_view lone_leading_surrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view trailing_comma = "trailing comma";
inline constexpr std::string_view trailing_characters = "trailing characters";
inline constexpr std::string_view unexpected_end_of_hex_escape = "unexpected end of hex escape";
inline constexpr std::string_view recursion_limit = "recursion limit exceeded";
}  // namespace syntax

// The value a reader met, for the {found} part of the invalid-type and invalid-value messages.
// A string is held as a view: describe it before the source moves on.
struct Unexpected {
    enum class Kind : std::uint8_t {
        null,
        boolean,
        unsigned_integer,
        signed_integer,
        floating,
        string,
        sequence,
        map,
        unit_variant,
    };
    Kind kind = Kind::null;
    bool boolean_value = false;
    std::uint64_t unsigned_value = 0;
    std::int64_t signed_value = 0;
    double floating_value = 0;
    std::string_view string_value;

    static Unexpected null() { return {}; }
    static Unexpected boolean(bool v) {
        Unexpected u = of(Kind::boolean);
        u.boolean_value = v;
        return u;
    }
    static Unexpected integer(std::uint64_t v) {
        Unexpected u = of(Kind::unsigned_integer);
        u.unsigned_value = v;
        return u;
    }
    static Unexpected integer(std::int64_t v) {
        Unexpected u = of(Kind::signed_integer);
        u.signed_value = v;
        return u;
    }
    static Unexpected floating(double v) {
        Unexpected u = of(Kind::floating);
        u.floating_value = v;
        return u;
    }
    static Unexpected string(std::string_view v) {
        Unexpected u = of(Kind::string);
        u.string_value = v;
        return u;
    }
    static Unexpected sequence() { return of(Kind::sequence); }
    static Unexpected map() { return of(Kind::map); }
    static Unexpected unit_variant() { return of(Kind::unit_variant); }

  private:
    static Unexpected of(Kind kind) {
        Unexpected u;
        u.kind = kind;
        return u;
    }
};

// {found}: null; boolean `true`; integer `5`; floating point `1.5`; string "a\"b"; sequence; map;
// unit variant. With `secret` only the kind is named ("string", "integer", ...): a secret value
// must never reach an error text, whatever its JSON type.
[[nodiscard]] std::string describe(const Unexpected& found, bool secret = false);

// {names}: `a`; `a` or `b`; one of `a`, `b`, `c`. `none` is the text for an empty list.
[[nodiscard]] std::string format_names(std::span<const std::string_view> names, std::string_view none);

[[nodiscard]] Error syntax_error(std::string_view text);
[[nodiscard]] Error custom_error(std::string message);
// "invalid type: {found}, expected {expectation}"
[[nodiscard]] Error invalid_type(const Unexpected& found, std::string_view expectation, bool secret = false);
// "invalid value: {found}, expected {expectation}"
[[nodiscard]] Error invalid_value(const Unexpected& found, std::string_view expectation, bool secret = false);
// "invalid length {n}, expected {expectation}"
[[nodiscard]] Error invalid_length(std::size_t n, std::string_view expectation);
// "missing field `{name}`"
[[nodiscard]] Error missing_field(std::string_view name);
// "duplicate field `{name}`"
[[nodiscard]] Error duplicate_field(std::string_view name);
// "unknown field `{name}`, expected {names}"; "unknown field `{name}`, there are no fields"
[[nodiscard]] Error unknown_field(std::string_view name, std::span<const std::string_view> expected);
// "unknown variant `{name}`, expected {names}"; "unknown variant `{name}`, there are no variants"
[[nodiscard]] Error unknown_variant(std::string_view name, std::span<const std::string_view> expected);

}  // namespace quorvane::json
