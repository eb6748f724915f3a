#pragma once
// Percent-encoding with the code point sets of the WHATWG URL Standard (section 1.3), and the
// application/x-www-form-urlencoded serialiser (section 5.2). Input is UTF-8; every byte at or above
// 0x80 is in every set, so UTF-8 text is encoded byte by byte.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::url {

enum class EncodeSet {
    c0_control,     // C0 controls and everything above U+007E
    fragment,       // c0_control and space " < > `
    query,          // c0_control and space " # < >
    special_query,  // query and '
    path,           // query and ? ^ ` { }
    userinfo,       // path and / : ; = @ [ \ ] |
    component,      // userinfo and $ % & + ,
    // Not a set of the standard: path and / % \, for putting one identifier into one path segment
    // without it splitting the path or reading as an escape.
    path_segment,
    // application/x-www-form-urlencoded: component and ! ' ( ) ~, with space written as "+".
    form,
};

// `text` with every byte of `set` written as "%" and two upper-case hexadecimal digits.
[[nodiscard]] std::string percent_encode(std::string_view text, EncodeSet set);

// Every "%" followed by two hexadecimal digits replaced by that byte; other bytes, a "%" without two
// digits included, are kept. The result need not be UTF-8.
[[nodiscard]] std::string percent_decode(std::string_view text);

// name=value pairs joined with "&", names and values form-encoded.
[[nodiscard]] std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);

// One name or value of application/x-www-form-urlencoded text: "+" is a space, then percent escapes
// are bytes (percent_decode). The result need not be UTF-8.
[[nodiscard]] std::string form_decode(std::string_view text);

// The name=value pairs of application/x-www-form-urlencoded text (a form body or a query), each
// decoded by form_decode, in their order, a name given twice kept twice. Empty pieces between "&"s
// are passed over; a piece without "=" is a name with an empty value.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> form_urldecode(std::string_view text);

}  // namespace quorvane::url
