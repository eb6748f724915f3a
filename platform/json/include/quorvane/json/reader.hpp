#pragma once
// The pull reader over one JSON text (RFC 8259), from which records are decoded directly, without
// a generic tree first. It yields one token at a time, decodes a string only when asked, and
// hands out keys that need no unescaping as views into the text, so matching a key allocates
// nothing.
//
// Its interface is the "source" interface that every codec reads from; ValueReader (value.hpp)
// offers the same one over an already parsed Value, so each codec is written once.
//
// Cursor contract: every read_* / begin_* / skip_value / begin_variant call first passes the
// colon still pending after next_key() and any whitespace (space, tab, LF, CR), then consumes
// exactly one value or token. A call that fails leaves the reader unusable; the error it returns
// already carries " at line L column C", the column being the bytes of that line consumed when the
// failure surfaced (for a character that was only looked at, that character counts as consumed).
//
// Strings: input is bytes and must be UTF-8 inside strings ("invalid unicode code point", noted
// when the string closes). Escapes: \" \\ \/ \b \f \n \r \t and \uXXXX; a bad escape letter or a
// non-hex digit in \uXXXX gives "invalid escape"; \u at the end of the text "EOF while parsing a
// string"; a high surrogate not followed by \u "unexpected end of hex escape"; a low surrogate on
// its own, or a high one followed by \u of something other than a low surrogate, "lone leading
// surrogate in hex escape".
//
// Numbers: without fraction or exponent a number is an integer (non-negative as u64, negative as
// i64); -0, integers beyond 64 bits and numbers with fraction or exponent are doubles. A double
// beyond the range of double fails with "number out of range"; one too small to represent reads
// as zero.

#include "quorvane/json/errors.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::json {

// The JSON type of the next value.
enum class Kind : std::uint8_t { null, boolean, number, string, array, object };

struct Number {
    enum class Type : std::uint8_t { unsigned_integer, negative_integer, floating };
    Type type = Type::unsigned_integer;
    std::uint64_t unsigned_value = 0;  // Type::unsigned_integer
    std::int64_t signed_value = 0;     // Type::negative_integer
    double floating_value = 0;         // Type::floating

    static Number of_unsigned(std::uint64_t v) {
        Number n;
        n.unsigned_value = v;
        return n;
    }
    static Number of_negative(std::int64_t v) {
        Number n;
        n.type = Type::negative_integer;
        n.signed_value = v;
        return n;
    }
    static Number of_floating(double v) {
        Number n;
        n.type = Type::floating;
        n.floating_value = v;
        return n;
    }

    [[nodiscard]] Unexpected unexpected() const;
};

// The case named by an externally tagged enumeration: a bare string ("Name") or an object with
// one key ({"Name": payload}).
struct VariantHead {
    std::string_view name;  // valid until the next call on the source
    bool has_payload = false;
};

// Arrays and objects together nest at most this deep; opening one more level fails with
// "recursion limit exceeded". The limit bounds the C++ stack of the recursive codecs.
inline constexpr std::size_t max_nesting = 127;

class TextReader {
  public:
    // `check_utf8` false is only for text this layer wrote itself from strings that may hold any
    // bytes (to_value); outside input is always checked.
    explicit TextReader(std::string_view text, std::size_t max_depth = max_nesting, bool check_utf8 = true);

    // JSON type of the next value, without consuming it. Fails with "EOF while parsing a value"
    // at the end of the text and "expected value" where no value can start.
    [[nodiscard]] std::expected<Kind, Error> peek_kind();

    // Each read_* and begin_* takes the expectation text of its caller: a value of another type
    // fails with "invalid type: {found}, expected {expectation}".
    [[nodiscard]] std::expected<void, Error> read_null(std::string_view expectation = "null");
    [[nodiscard]] std::expected<bool, Error> read_bool(std::string_view expectation);
    [[nodiscard]] std::expected<Number, Error> read_number(std::string_view expectation);
    // The decoded text; the view is valid until the next call.
    [[nodiscard]] std::expected<std::string_view, Error> read_string(std::string_view expectation);

    [[nodiscard]] std::expected<void, Error> begin_array(std::string_view expectation);
    // Steps to the next element: true when one follows, false when the array closed (the ']' is
    // consumed).
    [[nodiscard]] std::expected<bool, Error> has_next_element();
    // Closes the array when the caller wants no more elements: more elements fail with
    // "trailing characters" ("trailing comma" for a comma before ']').
    [[nodiscard]] std::expected<void, Error> finish_array();

    [[nodiscard]] std::expected<void, Error> begin_object(std::string_view expectation);
    // The next key (valid until the next call), or nullopt when the object closed (the '}' is
    // consumed). The colon is left pending, so an error about the key points just past it.
    [[nodiscard]] std::expected<std::optional<std::string_view>, Error> next_key();

    // Skips one whole value, checking that it is well formed. It keeps its own small stack, so a
    // skipped value may nest deeper than the nesting limit and never recurses.
    [[nodiscard]] std::expected<void, Error> skip_value();

    // Externally tagged enumerations: a string, or an object with one key. After a head with a
    // payload the caller reads the payload (read_unit_variant for a case without data) and then
    // calls end_variant. Any other value fails with "expected value".
    [[nodiscard]] std::expected<VariantHead, Error> begin_variant();
    // The payload of a case without data: null, else "invalid type: {found}, expected unit".
    [[nodiscard]] std::expected<void, Error> read_unit_variant();
    [[nodiscard]] std::expected<void, Error> end_variant();

    // Only whitespace may follow the value: else "trailing characters".
    [[nodiscard]] std::expected<void, Error> finish();

    // "invalid type: {found}, expected {expectation}" about the next value (a scalar is consumed
    // to describe it; a malformed one gives its syntax error instead), with its position.
    [[nodiscard]] Error invalid_type(std::string_view expectation);
    // "invalid value: {found}, expected {expectation}" at the current position.
    [[nodiscard]] Error invalid_value(const Unexpected& found, std::string_view expectation);
    // Completes an error raised by a codec with the current position.
    [[nodiscard]] Error fail(Error error) const;

    // While set, {found} names only the kind of a value, never its content.
    [[nodiscard]] bool secret() const { return secret_; }
    void set_secret(bool secret) { secret_ = secret; }

  private:
    [[nodiscard]] Error locate(Error error, std::size_t offset) const;
    [[nodiscard]] Error error_at(std::string_view text, std::size_t offset) const;
    // The failure surfaced at the byte just consumed.
    [[nodiscard]] Error error_here(std::string_view text) const { return error_at(text, pos_); }
    // The failure surfaced at the byte only looked at: it counts as consumed.
    [[nodiscard]] Error error_peeked(std::string_view text) const;

    void skip_whitespace();
    [[nodiscard]] int peek_byte() const;  // -1 at the end
    [[nodiscard]] std::expected<void, Error> to_value();
    [[nodiscard]] std::expected<void, Error> open_level();
    void close_level();
    // pos_ is at 'n', 't' or 'f': checks the rest of null, true or false.
    [[nodiscard]] std::expected<void, Error> scan_literal();
    [[nodiscard]] std::expected<void, Error> parse_literal(std::string_view rest);
    [[nodiscard]] std::expected<Number, Error> parse_number();
    [[nodiscard]] std::expected<void, Error> scan_number(bool& is_float);
    // pos_ is just past the opening quote. With `decode` the text is returned (a view into the
    // input or into scratch_); without, it is only checked.
    [[nodiscard]] std::expected<std::string_view, Error> scan_string(bool decode);
    [[nodiscard]] std::expected<void, Error> scan_escape(bool decode);
    [[nodiscard]] std::expected<std::uint16_t, Error> scan_hex4();
    [[nodiscard]] std::expected<void, Error> skip_key_and_colon();

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t remaining_depth_;
    bool first_ = false;          // just inside '[' or '{', no element met yet
    bool colon_pending_ = false;  // next_key returned a key whose ':' is not consumed yet
    bool secret_ = false;
    bool check_utf8_ = true;
    std::string scratch_;           // decoded strings that held escapes
    std::vector<char> skip_stack_;  // open brackets of the value being skipped
};

}  // namespace quorvane::json
