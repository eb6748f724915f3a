/*
 * Parses JSON text on demand: the caller asks for the value it expects and TextReader moves pos_
 * over exactly that much text. Each read first passes through to_value, which consumes the colon a
 * preceding key left pending, then looks at one byte to choose a scanner or report a type error.
 * Containers are walked by begin_array with has_next_element or finish_array, and by begin_object
 * with next_key; they share one depth counter and one first_ flag. Decoded strings share scratch_,
 * so a returned view may be overwritten by the next string that contains an escape. After the
 * outermost value, finish checks that only whitespace is left.
 */
#include "quorvane/json/reader.hpp"

#include "quorvane/text/utf8.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include <fmt/format.h>

namespace quorvane::json {
namespace {

using std::unexpected;

// Bytes that end the plain run of a string: the closing quote, an escape, a raw control character.
constexpr std::array<bool, 256> string_special = [] {
    // Indexed by unsigned byte value. Bytes from 0x80 up stay false, so UTF-8 text belongs to the
    // plain run and is validated separately.
    std::array<bool, 256> table{};
    for (int c = 0; c < 0x20; ++c)
        table[c] = true;
    table['"'] = true;
    table['\\'] = true;
    return table;
}();

// Takes an int so that the -1 peek_byte returns at the end of the text can be passed directly; it
// is simply not a digit.
bool is_digit(int c) {
    return c >= '0' && c <= '9';
}

// Returns -1 for a byte that is not a hex digit, which scan_hex4 turns into an error.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Whether a syntactically valid number token that std::from_chars found out of range is too
// large (an error) rather than too small (read as zero): the decimal exponent of its first
// significant digit decides.
bool is_too_large(std::string_view token) {
    // The token has already passed scan_number, so there is a digit after the optional minus sign,
    // and another after an exponent mark and its sign. The indexing below relies on that.
    std::size_t i = token[0] == '-' ? 1 : 0;
    std::int64_t int_digits = 0;
    bool significant = false;
    for (; i < token.size() && is_digit(token[i]); ++i) {
        // Zeros before the first nonzero digit are not counted, so an integer part of 0 leaves
        // int_digits at 0 and the fraction decides.
        if (token[i] != '0') significant = true;
        if (significant) ++int_digits;
    }
    std::int64_t leading_zeros = 0;
    if (i < token.size() && token[i] == '.') {
        for (++i; i < token.size() && is_digit(token[i]); ++i) {
            // Only the zeros between the point and the first nonzero digit matter, and only when
            // the integer part is zero: 0.001 gives leading_zeros 2.
            if (!significant && int_digits == 0) {
                if (token[i] == '0') {
                    ++leading_zeros;
                } else {
                    significant = true;
                }
            }
        }
    }
    // The saturation below lets the exponent grow to just under ten billion, which needs more than
    // 32 bits.
    std::int64_t exponent = 0;
    if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
        ++i;
        bool negative = false;
        if (token[i] == '+' || token[i] == '-') negative = token[i++] == '-';
        for (; i < token.size(); ++i) {
            // Saturate: any exponent this large is out of range whichever way it points.
            if (exponent < 1'000'000'000) exponent = exponent * 10 + (token[i] - '0');
        }
        if (negative) exponent = -exponent;
    }
    // The power of ten of the first significant digit. For 123.4e400 it is 2 + 400 = 402, too
    // large; for 0.001e-400 it is -3 - 400 = -403, which reads as zero.
    const std::int64_t magnitude = (int_digits > 0 ? int_digits - 1 : -(leading_zeros + 1)) + exponent;
    return magnitude > 0;
}

}  // namespace

// Converts a parsed number to the form error messages describe, keeping the distinction between
// integer and floating point.
Unexpected Number::unexpected() const {
    switch (type) {
        case Type::unsigned_integer:
            return Unexpected::integer(unsigned_value);
        case Type::negative_integer:
            return Unexpected::integer(signed_value);
        case Type::floating:
            return Unexpected::floating(floating_value);
    }
    // Reached only if type holds none of the three enumerators.
    return Unexpected::null();
}

// A max_depth of 2 starts the counter at 3: two open containers bring it down to 1, and opening a
// third reaches zero and fails. The largest size_t is kept as it is because adding one would wrap
// to zero.
TextReader::TextReader(std::string_view text, std::size_t max_depth, bool check_utf8)
    : text_(text),
      // One more than the levels allowed, so that opening the level past the limit reaches zero.
      remaining_depth_(max_depth == std::numeric_limits<std::size_t>::max() ? max_depth : max_depth + 1),
      check_utf8_(check_utf8) {}

// ---------------------------------------------------------------------------------------------
// Positions and errors

Error TextReader::locate(Error error, std::size_t offset) const {
    const auto before = text_.substr(0, offset);
    const auto newline = before.rfind('\n');
    const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
    const auto line =
        1 + std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(line_start), '\n');
    error.message += fmt::format(" at line {} column {}", line, offset - line_start);
    return error;
}

Error TextReader::error_at(std::string_view text, std::size_t offset) const {
    return locate(syntax_error(text), offset);
}

Error TextReader::error_peeked(std::string_view text) const {
    // The peeked byte has not been consumed, so one is added to point at it. At the end of the
    // text there is no such byte and the clamp keeps the offset on the last one.
    return error_at(text, std::min(text_.size(), pos_ + 1));
}

Error TextReader::fail(Error error) const {
    // Uses pos_ unchanged: after a scalar has been read, the position is that of its last byte.
    return locate(std::move(error), pos_);
}

Error TextReader::invalid_value(const Unexpected& found, std::string_view expectation) {
    // Passes secret_ on, so that a value marked secret is named only by its type in the message.
    return fail(json::invalid_value(found, expectation, secret_));
}

Error TextReader::invalid_type(std::string_view expectation) {
    // Scalars are really parsed here, so that the message can show what was found. If that parse
    // fails, its syntax error is returned in place of the type error. Callers have usually run
    // to_value already; running it again changes nothing, because the pending colon is cleared on
    // first use.
    if (auto r = to_value(); !r) return r.error();
    Unexpected found;
    switch (peek_byte()) {
        case -1:
            return error_peeked(syntax::eof_value);
        case 'n':
            ++pos_;
            if (auto r = parse_literal("ull"); !r) return r.error();
            found = Unexpected::null();
            break;
        case 't':
            ++pos_;
            if (auto r = parse_literal("rue"); !r) return r.error();
            found = Unexpected::boolean(true);
            break;
        case 'f':
            ++pos_;
            if (auto r = parse_literal("alse"); !r) return r.error();
            found = Unexpected::boolean(false);
            break;
        case '"': {
            ++pos_;
            auto text = scan_string(true);
            if (!text) return text.error();
            found = Unexpected::string(*text);
            break;
        }
        // A container is described without being consumed: the error points at its start.
        case '[':
            found = Unexpected::sequence();
            break;
        case '{':
            found = Unexpected::map();
            break;
        default: {
            // A byte that can start no JSON value is a syntax error, not a type mismatch.
            if (peek_byte() != '-' && !is_digit(peek_byte())) return error_peeked(syntax::expected_value);
            auto number = parse_number();
            if (!number) return number.error();
            found = number->unexpected();
        }
    }
    return fail(json::invalid_type(found, expectation, secret_));
}

// ---------------------------------------------------------------------------------------------
// Low-level scanning

int TextReader::peek_byte() const {
    // The cast keeps bytes from 0x80 up positive, so that none of them can be mistaken for the -1
    // that marks the end of the text.
    return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
}

void TextReader::skip_whitespace() {
    while (pos_ < text_.size()) {
        const char c = text_[pos_];
        // JSON allows just these four whitespace characters; anything else is left for the caller
        // to judge.
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return;
        ++pos_;
    }
}

std::expected<void, Error> TextReader::to_value() {
    // next_key and begin_variant leave the colon unread, and it is consumed here when the value is
    // first asked for. The flag is cleared before the check, so later calls for the same value
    // only skip whitespace.
    if (colon_pending_) {
        colon_pending_ = false;
        skip_whitespace();
        const int c = peek_byte();
        if (c < 0) return unexpected(error_peeked(syntax::eof_object));
        if (c != ':') return unexpected(error_peeked(syntax::expected_colon));
        ++pos_;
    }
    skip_whitespace();
    return {};
}

std::expected<void, Error> TextReader::open_level() {
    // pos_ must be at the opening bracket. On failure it has not moved yet, so the error points at
    // the bracket that goes one level too deep.
    if (--remaining_depth_ == 0) return unexpected(error_peeked(syntax::recursion_limit));
    ++pos_;
    return {};
}

void TextReader::close_level() {
    ++pos_;
    ++remaining_depth_;
    // A container that closes was itself an element, a member or the outermost value, so whatever
    // encloses it is past its first entry. That is why one flag is enough and no stack of flags is
    // needed.
    first_ = false;
}

std::expected<void, Error> TextReader::scan_literal() {
    // The caller has already checked that this byte is n, t or f.
    const char first = text_[pos_++];
    return parse_literal(first == 'n' ? "ull" : first == 't' ? "rue" : "alse");
}

std::expected<void, Error> TextReader::parse_literal(std::string_view rest) {
    for (const char expected : rest) {
        // Text that runs out inside a literal, as in "nul", is reported as an early end, while a
        // wrong letter, as in "nulx", is an invalid literal. Bytes after a complete literal are
        // left for whatever is read next.
        if (pos_ >= text_.size()) return unexpected(error_here(syntax::eof_value));
        if (text_[pos_++] != expected) return unexpected(error_here(syntax::expected_ident));
    }
    return {};
}

// number = [ "-" ] int [ frac ] [ exp ] (RFC 8259 section 6); pos_ is at '-' or a digit.
std::expected<void, Error> TextReader::scan_number(bool& is_float) {
    // Checks the grammar and moves pos_ without computing a value. is_float is only ever set to
    // true, so the caller must pass it in as false.
    if (text_[pos_] == '-') ++pos_;
    if (pos_ >= text_.size()) return unexpected(error_here(syntax::eof_value));
    const char first = text_[pos_++];
    if (first == '0') {
        // A leading zero stands alone: 01 is not a number.
        if (is_digit(peek_byte())) return unexpected(error_peeked(syntax::invalid_number));
    } else if (is_digit(first)) {
        while (is_digit(peek_byte()))
            ++pos_;
    } else {
        return unexpected(error_here(syntax::invalid_number));
    }
    if (peek_byte() == '.') {
        is_float = true;
        ++pos_;
        // At least one digit must follow the point: "1." at the end of the text is an early end,
        // "1.x" an invalid number.
        if (!is_digit(peek_byte())) {
            return unexpected(
                error_peeked(pos_ >= text_.size() ? syntax::eof_value : syntax::invalid_number));
        }
        while (is_digit(peek_byte()))
            ++pos_;
    }
    if (peek_byte() == 'e' || peek_byte() == 'E') {
        is_float = true;
        ++pos_;
        // The sign is optional but a digit is not, so "1e+" at the end of the text fails on the
        // next line.
        if (peek_byte() == '+' || peek_byte() == '-') ++pos_;
        if (pos_ >= text_.size()) return unexpected(error_here(syntax::eof_value));
        if (!is_digit(text_[pos_++])) return unexpected(error_here(syntax::invalid_number));
        while (is_digit(peek_byte()))
            ++pos_;
    }
    return {};
}

std::expected<Number, Error> TextReader::parse_number() {
    const std::size_t start = pos_;
    bool is_float = false;
    if (auto r = scan_number(is_float); !r) return unexpected(r.error());
    const std::string_view token = text_.substr(start, pos_ - start);
    const bool negative = token[0] == '-';
    // Integers are tried exactly first, because going through a double would lose digits above
    // 2^53.
    if (!is_float) {
        const std::string_view digits = negative ? token.substr(1) : token;
        std::uint64_t value = 0;
        // The digits are parsed without their sign, so the magnitude of a negative number gets the
        // full unsigned range. On overflow ec is set and control falls through to the double
        // below.
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (ec == std::errc{}) {
            if (!negative) return Number::of_unsigned(value);
            // The magnitude of the smallest int64_t, 9223372036854775808. It has no positive
            // int64_t counterpart, so negating after the cast would overflow; that one value is
            // returned as a constant instead. One more, -9223372036854775809, becomes a double.
            constexpr std::uint64_t min_magnitude = std::uint64_t{1} << 63;
            // -0 has no integer form that keeps its sign, so it reads as the double -0.0.
            if (value != 0 && value <= min_magnitude) {
                const auto signed_value = value == min_magnitude ? std::numeric_limits<std::int64_t>::min()
                                                                 : -static_cast<std::int64_t>(value);
                return Number::of_negative(signed_value);
            }
        }
        // Beyond 64 bits an integer reads as the nearest double, as permissive readers do.
    }
    double value = 0;
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    // from_chars uses this one code for both overflow and underflow and leaves value unchanged, so
    // the token itself must tell which it was. 1e400 is an error, while -1e-400 becomes -0.0,
    // keeping its sign.
    if (ec == std::errc::result_out_of_range) {
        if (is_too_large(token)) return unexpected(error_here(syntax::number_out_of_range));
        value = negative ? -0.0 : 0.0;
    }
    return Number::of_floating(value);
}

std::expected<std::uint16_t, Error> TextReader::scan_hex4() {
    // Relies on pos_ never passing the end, since the subtraction is unsigned. With fewer than
    // four bytes left the string cannot be closed any more, so the end of the text is reported
    // without looking at the digits.
    if (text_.size() - pos_ < 4) {
        pos_ = text_.size();
        return unexpected(error_here(syntax::eof_string));
    }
    std::uint16_t value = 0;
    for (int i = 0; i < 4; ++i) {
        const int digit = hex_value(text_[pos_++]);
        if (digit < 0) return unexpected(error_here(syntax::invalid_escape));
        // Each digit shifts the earlier ones up by four bits: 00e9 gives 0x0, 0x0, 0xe, then 0xe9.
        // Four digits fill 16 bits exactly.
        value = static_cast<std::uint16_t>(value << 4 | digit);
    }
    return value;
}

// pos_ is just past the backslash.
std::expected<void, Error> TextReader::scan_escape(bool decode) {
    // Consumes one escape, or two when they form a surrogate pair. With decode false the checks
    // are the same but scratch_ is not touched.
    if (pos_ >= text_.size()) return unexpected(error_here(syntax::eof_string));
    char plain = 0;
    switch (text_[pos_++]) {
        case '"':
            plain = '"';
            break;
        case '\\':
            plain = '\\';
            break;
        case '/':
            plain = '/';
            break;
        case 'b':
            plain = '\b';
            break;
        case 'f':
            plain = '\f';
            break;
        case 'n':
            plain = '\n';
            break;
        case 'r':
            plain = '\r';
            break;
        case 't':
            plain = '\t';
            break;
        case 'u': {
            auto first = scan_hex4();
            if (!first) return unexpected(first.error());
            char32_t code_point = *first;
            // The range DC00 to DFFF is the second half of a pair and cannot stand first.
            if (code_point >= 0xDC00 && code_point <= 0xDFFF) {
                return unexpected(error_here(syntax::lone_leading_surrogate));
            }
            if (code_point >= 0xD800 && code_point <= 0xDBFF) {
                // RFC 8259 section 7: a character outside the BMP is a surrogate pair of escapes.
                for (const char expected : {'\\', 'u'}) {
                    if (pos_ >= text_.size()) return unexpected(error_here(syntax::eof_string));
                    if (text_[pos_++] != expected) {
                        return unexpected(error_here(syntax::unexpected_end_of_hex_escape));
                    }
                }
                auto second = scan_hex4();
                if (!second) return unexpected(second.error());
                if (*second < 0xDC00 || *second > 0xDFFF) {
                    return unexpected(error_here(syntax::lone_leading_surrogate));
                }
                code_point = 0x10000 + ((code_point - 0xD800) << 10) + (*second - 0xDC00);
            }
            if (decode) text::append_utf8(scratch_, code_point);
            return {};
        }
        default:
            return unexpected(error_here(syntax::invalid_escape));
    }
    if (decode) scratch_ += plain;
    return {};
}

// pos_ is just past the opening quote and ends just past the closing one. Without escapes, or with
// decode false, the result is a slice of text_ as written; otherwise it is a view of scratch_,
// valid until the next decoded string with an escape.
std::expected<std::string_view, Error> TextReader::scan_string(bool decode) {
    const std::size_t start = pos_;
    bool copied = false;    // an escape was met: the text is built in scratch_
    bool bad_utf8 = false;  // reported once the string is closed, after its syntax
    for (;;) {
        const std::size_t run = pos_;
        unsigned char high = 0;
        std::size_t i = pos_;
        while (i < text_.size() && !string_special[static_cast<unsigned char>(text_[i])]) {
            // ORs the bytes of the run together, so one test of the top bit afterwards shows
            // whether any was non-ASCII. Pure ASCII runs skip the UTF-8 check.
            high |= static_cast<unsigned char>(text_[i]);
            ++i;
        }
        // Escapes always decode to whole characters, so checking each raw run on its own is the
        // same as checking the decoded text.
        if ((high & 0x80) != 0 && check_utf8_ && !bad_utf8 &&
            !text::is_valid_utf8(text_.substr(run, i - run)))
            bad_utf8 = true;
        if (i >= text_.size()) {
            pos_ = text_.size();
            return unexpected(error_here(syntax::eof_string));
        }
        const char c = text_[i];
        pos_ = i + 1;
        if (c == '"') {
            if (bad_utf8) return unexpected(error_here(syntax::invalid_code_point));
            if (!copied) return text_.substr(start, i - start);
            // Adds the plain text after the last escape. For a\nb the first run put "a" in
            // scratch_, scan_escape added the newline, and this adds "b".
            scratch_.append(text_, run, i - run);
            return std::string_view(scratch_);
        }
        if (c != '\\') return unexpected(error_here(syntax::control_character));
        if (decode) {
            // Cleared at the first escape only: later escapes in the same string must keep what is
            // already built, and strings without escapes leave an earlier view into scratch_
            // intact.
            if (!copied) scratch_.clear();
            copied = true;
            scratch_.append(text_, run, i - run);
        }
        if (auto r = scan_escape(decode); !r) return unexpected(r.error());
    }
}

// ---------------------------------------------------------------------------------------------
// Tokens

std::expected<Kind, Error> TextReader::peek_kind() {
    // Consumes a pending colon and whitespace but not the value, so a read can follow. The kind is
    // judged from the first byte alone: "nope" gives null here and fails when it is read.
    if (auto r = to_value(); !r) return unexpected(r.error());
    switch (peek_byte()) {
        case -1:
            return unexpected(error_peeked(syntax::eof_value));
        case 'n':
            return Kind::null;
        case 't':
        case 'f':
            return Kind::boolean;
        case '"':
            return Kind::string;
        case '[':
            return Kind::array;
        case '{':
            return Kind::object;
        default:
            if (peek_byte() == '-' || is_digit(peek_byte())) return Kind::number;
            return unexpected(error_peeked(syntax::expected_value));
    }
}

std::expected<void, Error> TextReader::read_null(std::string_view expectation) {
    if (auto r = to_value(); !r) return r;
    // On a mismatch invalid_type consumes a scalar in order to describe it, so the reader cannot
    // go back and try another type after the error.
    if (peek_byte() != 'n') return unexpected(invalid_type(expectation));
    ++pos_;
    return parse_literal("ull");
}

std::expected<bool, Error> TextReader::read_bool(std::string_view expectation) {
    if (auto r = to_value(); !r) return unexpected(r.error());
    const int c = peek_byte();
    if (c != 't' && c != 'f') return unexpected(invalid_type(expectation));
    ++pos_;
    if (auto r = parse_literal(c == 't' ? "rue" : "alse"); !r) return unexpected(r.error());
    return c == 't';
}

std::expected<Number, Error> TextReader::read_number(std::string_view expectation) {
    if (auto r = to_value(); !r) return unexpected(r.error());
    const int c = peek_byte();
    if (c != '-' && !is_digit(c)) return unexpected(invalid_type(expectation));
    return parse_number();
}

std::expected<std::string_view, Error> TextReader::read_string(std::string_view expectation) {
    if (auto r = to_value(); !r) return unexpected(r.error());
    if (peek_byte() != '"') return unexpected(invalid_type(expectation));
    ++pos_;
    return scan_string(true);
}

std::expected<void, Error> TextReader::begin_array(std::string_view expectation) {
    if (auto r = to_value(); !r) return r;
    if (peek_byte() != '[') return unexpected(invalid_type(expectation));
    // The level is opened before first_ is set; has_next_element then accepts one element without
    // a comma in front of it.
    if (auto r = open_level(); !r) return r;
    first_ = true;
    return {};
}

// Returning true leaves pos_ at the element, which the caller must read or skip before calling
// again. Returning false has already closed the array, so finish_array must not follow.
std::expected<bool, Error> TextReader::has_next_element() {
    skip_whitespace();
    int c = peek_byte();
    if (c == ']') {
        close_level();
        return false;
    }
    if (c < 0) return unexpected(error_peeked(syntax::eof_list));
    if (first_) {
        // Cleared before the element is read, because a nested container will reuse the flag.
        first_ = false;
        return true;
    }
    if (c != ',') return unexpected(error_peeked(syntax::expected_list_comma_or_end));
    ++pos_;
    skip_whitespace();
    c = peek_byte();
    // "[1,]" is refused here: after a comma another element has to come.
    if (c == ']') return unexpected(error_peeked(syntax::trailing_comma));
    if (c < 0) return unexpected(error_peeked(syntax::eof_value));
    return true;
}

// Ends an array after the caller has read as many elements as it wants, without asking
// has_next_element for another. Any further element is an error.
std::expected<void, Error> TextReader::finish_array() {
    skip_whitespace();
    const int c = peek_byte();
    if (c == ']') {
        close_level();
        return {};
    }
    if (c < 0) return unexpected(error_peeked(syntax::eof_list));
    if (c == ',') {
        // Looks past the comma so that "[1,2,]" is reported as a trailing comma, while a third
        // element in "[1,2,3]" is reported as surplus text, at the 3.
        ++pos_;
        skip_whitespace();
        if (peek_byte() == ']') return unexpected(error_peeked(syntax::trailing_comma));
    }
    return unexpected(error_peeked(syntax::trailing_characters));
}

std::expected<void, Error> TextReader::begin_object(std::string_view expectation) {
    if (auto r = to_value(); !r) return r;
    if (peek_byte() != '{') return unexpected(invalid_type(expectation));
    if (auto r = open_level(); !r) return r;
    first_ = true;
    return {};
}

// An empty optional means the object has ended and its level is closed. A returned key may live in
// scratch_, so it must be used or copied before a value containing escapes is read.
std::expected<std::optional<std::string_view>, Error> TextReader::next_key() {
    skip_whitespace();
    int c = peek_byte();
    if (c == '}') {
        close_level();
        return std::nullopt;
    }
    if (c < 0) return unexpected(error_peeked(syntax::eof_object));
    if (first_) {
        first_ = false;
    } else {
        if (c != ',') return unexpected(error_peeked(syntax::expected_object_comma_or_end));
        ++pos_;
        skip_whitespace();
        c = peek_byte();
        if (c == '}') return unexpected(error_peeked(syntax::trailing_comma));
        if (c < 0) return unexpected(error_peeked(syntax::eof_value));
    }
    if (c != '"') return unexpected(error_peeked(syntax::key_must_be_string));
    ++pos_;
    auto key = scan_string(true);
    if (!key) return unexpected(key.error());
    // The colon is checked only when the value is asked for, so an error the caller raises about
    // the key itself comes before one about a missing colon.
    colon_pending_ = true;
    return std::optional<std::string_view>(*key);
}

std::expected<void, Error> TextReader::skip_key_and_colon() {
    // Leading whitespace must already be skipped. The key is validated but not decoded, which
    // leaves scratch_, and so the last key returned by next_key, unchanged.
    int c = peek_byte();
    if (c < 0) return unexpected(error_peeked(syntax::eof_object));
    if (c != '"') return unexpected(error_peeked(syntax::key_must_be_string));
    ++pos_;
    if (auto key = scan_string(false); !key) return unexpected(key.error());
    skip_whitespace();
    c = peek_byte();
    if (c < 0) return unexpected(error_peeked(syntax::eof_object));
    if (c != ':') return unexpected(error_peeked(syntax::expected_colon));
    ++pos_;
    return {};
}

// Iterative on purpose: the value of an unknown member is outside the nesting limit, so its
// depth is bounded only by the text, and recursion would put that depth on the C++ stack.
std::expected<void, Error> TextReader::skip_value() {
    if (auto r = to_value(); !r) return r;
    // Holds one opening bracket for each container still open inside the skipped value. For
    // {"a":[1]} it grows to "{[" and shrinks as ] and } are met; once it is empty the value is
    // complete. remaining_depth_ is not involved.
    skip_stack_.clear();
    for (;;) {
        // A value starts here.
        skip_whitespace();
        const int c = peek_byte();
        std::expected<void, Error> scanned;
        switch (c) {
            case -1:
                return unexpected(error_peeked(syntax::eof_value));
            case 'n':
            case 't':
            case 'f':
                scanned = scan_literal();
                break;
            case '"': {
                ++pos_;
                if (auto text = scan_string(false); !text) scanned = unexpected(text.error());
                break;
            }
            case '[':
            case '{': {
                ++pos_;
                skip_whitespace();
                // An empty container is never pushed. The break leaves only the switch, and
                // scanned still holds success, so it is handled like a finished scalar.
                if (peek_byte() == (c == '[' ? ']' : '}')) {
                    ++pos_;  // an empty container is a whole value
                    break;
                }
                skip_stack_.push_back(static_cast<char>(c));
                if (c == '{') {
                    // An object must stand at a value when the outer loop resumes, so its first
                    // key and colon are consumed here; later members get the same treatment after
                    // their comma.
                    if (auto r = skip_key_and_colon(); !r) return r;
                }
                continue;  // its first element starts here
            }
            default: {
                if (c != '-' && !is_digit(c)) return unexpected(error_peeked(syntax::expected_value));
                bool is_float = false;  // the range of a skipped number does not matter
                scanned = scan_number(is_float);
            }
        }
        if (!scanned) return scanned;
        // A value ended: close the containers it ends, then find where the next value starts.
        for (;;) {
            if (skip_stack_.empty()) return {};
            skip_whitespace();
            const bool in_array = skip_stack_.back() == '[';
            const char close = in_array ? ']' : '}';
            int next = peek_byte();
            if (next == close) {
                ++pos_;
                skip_stack_.pop_back();
                continue;
            }
            if (next < 0) return unexpected(error_peeked(in_array ? syntax::eof_list : syntax::eof_object));
            if (next != ',') {
                return unexpected(error_peeked(in_array ? syntax::expected_list_comma_or_end
                                                        : syntax::expected_object_comma_or_end));
            }
            ++pos_;
            skip_whitespace();
            next = peek_byte();
            if (next == close) return unexpected(error_peeked(syntax::trailing_comma));
            if (next < 0) return unexpected(error_peeked(syntax::eof_value));
            if (!in_array) {
                if (auto r = skip_key_and_colon(); !r) return r;
            }
            // Leaves the inner loop with pos_ at the next element or member value, which the outer
            // loop then scans.
            break;
        }
    }
}

// Accepts a case written as a plain string, or as an object whose single key is the name. The flag
// in the result tells them apart: only the object form has a payload to read and a brace for
// end_variant to close.
std::expected<VariantHead, Error> TextReader::begin_variant() {
    if (auto r = to_value(); !r) return unexpected(r.error());
    const int c = peek_byte();
    if (c == '"') {
        ++pos_;
        auto name = scan_string(true);
        if (!name) return unexpected(name.error());
        return VariantHead{*name, false};
    }
    if (c < 0) return unexpected(error_peeked(syntax::eof_value));
    if (c != '{') return unexpected(error_peeked(syntax::expected_value));
    if (auto r = open_level(); !r) return unexpected(r.error());
    skip_whitespace();
    // For an empty object this byte is the closing brace, which starts no value, so invalid_type
    // returns a syntax error.
    if (peek_byte() != '"') return unexpected(invalid_type("variant identifier"));
    ++pos_;
    auto name = scan_string(true);
    if (!name) return unexpected(name.error());
    // The payload is read like the value of an object member, so the next to_value has to consume
    // the colon.
    colon_pending_ = true;
    return VariantHead{*name, true};
}

std::expected<void, Error> TextReader::read_unit_variant() {
    // Reads the payload of a case that carries no data, which in the object form must be null, as
    // in {"a":null}.
    if (auto r = to_value(); !r) return r;
    if (peek_byte() != 'n') return unexpected(invalid_type("unit"));
    ++pos_;
    return parse_literal("ull");
}

std::expected<void, Error> TextReader::end_variant() {
    skip_whitespace();
    const int c = peek_byte();
    if (c == '}') {
        close_level();
        return {};
    }
    // Only one case may be named: a second member is refused where it starts.
    return unexpected(error_here(c < 0 ? syntax::eof_object : syntax::expected_value));
}

std::expected<void, Error> TextReader::finish() {
    // Call once the outermost value has been read: whitespace may follow it, but a second value or
    // stray text is an error.
    skip_whitespace();
    if (pos_ < text_.size()) return unexpected(error_peeked(syntax::trailing_characters));
    return {};
}

}  // namespace quorvane::json
