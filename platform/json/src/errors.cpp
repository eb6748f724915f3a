/*
 * Builds Error values, each a kind plus a finished English message. Type and value errors pass the
 * found value through describe, which prints it or, when it is secret, names only its type. Errors
 * about unknown names list the accepted ones through format_names. No message built here carries a
 * position; TextReader appends one afterwards.
 */
#include "quorvane/json/errors.hpp"

#include "quorvane/json/writer.hpp"

#include <fmt/format.h>

namespace quorvane::json {
namespace {

// Quotation marks, backslashes and control characters get a backslash, the way the messages have
// always shown a string; everything else is copied as it is.
void append_quoted(std::string& out, std::string_view text) {
    out += '"';
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                // The cast matters where char is signed: the bytes of a multi-byte UTF-8 character
                // would be negative, pass the test for being below 0x20 and be escaped instead of
                // copied.
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned char>(c));
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

Error make(ErrorKind kind, std::string message) {
    return Error{kind, std::move(message)};
}

}  // namespace

// With secret set, a scalar is named by its type alone, so its content stays out of the message.
// Only the field that belongs to found.kind is read.
std::string describe(const Unexpected& found, bool secret) {
    using K = Unexpected::Kind;
    switch (found.kind) {
        case K::null:
            return "null";
        case K::boolean:
            if (secret) return "boolean";
            return found.boolean_value ? "boolean `true`" : "boolean `false`";
        case K::unsigned_integer:
            if (secret) return "integer";
            return fmt::format("integer `{}`", found.unsigned_value);
        case K::signed_integer:
            if (secret) return "integer";
            return fmt::format("integer `{}`", found.signed_value);
        case K::floating: {
            if (secret) return "floating point";
            std::string out = "floating point `";
            append_floating(out, found.floating_value);
            out += '`';
            return out;
        }
        case K::string: {
            if (secret) return "string";
            std::string out = "string ";
            append_quoted(out, found.string_value);
            return out;
        }
        // The remaining kinds are described without any content, so secret needs no check from
        // here on.
        case K::sequence:
            return "sequence";
        case K::map:
            return "map";
        case K::unit_variant:
            return "unit variant";
    }
    // Reached only when kind holds none of the values listed above; a new Kind without a case
    // would be described as null.
    return "null";
}

// Each name is put in backquotes: two names are joined by "or", three or more follow "one of" with
// commas between them, and an empty list returns the none text unchanged.
std::string format_names(std::span<const std::string_view> names, std::string_view none) {
    switch (names.size()) {
        case 0:
            return std::string(none);
        case 1:
            return fmt::format("`{}`", names[0]);
        case 2:
            return fmt::format("`{}` or `{}`", names[0], names[1]);
        default: {
            std::string out = "one of ";
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (i != 0) out += ", ";
                fmt::format_to(std::back_inserter(out), "`{}`", names[i]);
            }
            return out;
        }
    }
}

Error syntax_error(std::string_view text) {
    return make(ErrorKind::syntax, std::string(text));
}

Error custom_error(std::string message) {
    return make(ErrorKind::custom, std::move(message));
}

// The expectation is inserted as given, so it must be a phrase that reads well after "expected",
// as in: invalid type: integer `5`, expected a string.
Error invalid_type(const Unexpected& found, std::string_view expectation, bool secret) {
    return make(ErrorKind::invalid_type,
                fmt::format("invalid type: {}, expected {}", describe(found, secret), expectation));
}

// Same layout as invalid_type but with its own kind, so a caller can tell a wrong type from a
// refused value.
Error invalid_value(const Unexpected& found, std::string_view expectation, bool secret) {
    return make(ErrorKind::invalid_value,
                fmt::format("invalid value: {}, expected {}", describe(found, secret), expectation));
}

Error invalid_length(std::size_t n, std::string_view expectation) {
    return make(ErrorKind::invalid_length, fmt::format("invalid length {}, expected {}", n, expectation));
}

Error missing_field(std::string_view name) {
    return make(ErrorKind::missing_field, fmt::format("missing field `{}`", name));
}

Error duplicate_field(std::string_view name) {
    return make(ErrorKind::duplicate_field, fmt::format("duplicate field `{}`", name));
}

// With nothing to list the message drops "expected": "unknown field `x`, there are no fields".
Error unknown_field(std::string_view name, std::span<const std::string_view> expected) {
    // Handled first because format_names would return its empty fallback here and the message
    // would end in a bare "expected".
    if (expected.empty()) {
        return make(ErrorKind::unknown_field, fmt::format("unknown field `{}`, there are no fields", name));
    }
    return make(ErrorKind::unknown_field,
                fmt::format("unknown field `{}`, expected {}", name, format_names(expected, "")));
}

Error unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
    if (expected.empty()) {
        return make(ErrorKind::unknown_variant,
                    fmt::format("unknown variant `{}`, there are no variants", name));
    }
    return make(ErrorKind::unknown_variant,
                fmt::format("unknown variant `{}`, expected {}", name, format_names(expected, "")));
}

}  // namespace quorvane::json
