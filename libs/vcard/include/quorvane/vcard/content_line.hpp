#pragma once
// One content line of a vCard (RFC 6350 section 3.3): `[group "."] name *(";" param) ":" value`.
// Only the split into head and value and the few head queries the card needs are here; parameter
// values are not decoded.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane/contracts/provider_error.hpp"

namespace quorvane::vcard {

// A line cut at its value separator; both views point into the line that was split.
struct ContentLine {
    std::string_view head;   // group, name and parameters, as written
    std::string_view value;  // everything after the separator, still escaped
};

// Cuts a line at its first ":" outside double quotes and not escaped by a backslash. Producers
// put ":" into quoted parameter values (URIs in ALTID, LABEL, GEO), so the first colon is not
// always the separator. Fails with Invalid "vCard property has no value separator".
[[nodiscard]] std::expected<ContentLine, contracts::ProviderError> split_property(std::string_view line);

// The property name of a head: before its first ";", after the last "." (the group), in ASCII
// upper case, because property names are case-insensitive.
[[nodiscard]] std::string property_name(std::string_view head);

// The parameters of a head: everything after the name, split at each ";" outside double quotes and
// not escaped by a backslash, as split_property reads quotes.
[[nodiscard]] std::vector<std::string_view> parameters(std::string_view head);

// An inline base64 value without the spaces and tabs that folding with more than one space leaves
// in it, which are no part of the data.
[[nodiscard]] std::string base64_data(std::string_view value);

// The line with its parameters as their meaning compares: in any order (sorted by their bytes),
// each name in ASCII upper case (RFC 6350 section 3.3: names are case-insensitive), and a value in
// double quotes that need none (no ",", ";" or ":" inside) without them, since the quotes are only
// its spelling. Group, property name and value stay as written. A line without a value separator
// comes back unchanged.
[[nodiscard]] std::string with_comparable_parameters(std::string_view line);

// The line as its meaning compares, for telling whether a server kept a card: group and name in
// ASCII upper case; the parameters as with_comparable_parameters spells them, with one parameter
// named twice taken as one list (TYPE=work;TYPE=voice is TYPE=work,voice), the values of TYPE as a
// set, and ENCODING=b, ENCODING=BASE64 and the bare BASE64 of vCard 2.1 as one; a base64 value
// without white space; and the value of a property that holds text (N, ADR, ORG, NICKNAME,
// CATEGORIES, FN, NOTE, TITLE, ROLE, LABEL) read as the card reader reads text and escaped one
// way, without the trailing empty components of N, ADR and ORG, and CATEGORIES as the set of its
// non-empty values. Everything else, parameter values and their case included, stays as written:
// the value of an unknown (X-) property is compared as written, since its type is not known. A
// line without a value separator comes back unchanged.
[[nodiscard]] std::string comparable_line(std::string_view line);

// The value of the first parameter written exactly "TYPE=" (a lower-case "type=" does not count),
// with leading and trailing double quotes removed; empty when there is none.
[[nodiscard]] std::string type_label(std::string_view head);

}  // namespace quorvane::vcard
