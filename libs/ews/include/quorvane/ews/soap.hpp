#pragma once
// The SOAP side of an Exchange Web Services exchange: the request envelope every operation body goes
// in, the escaping of text for request bodies, the classification of EWS response codes into the
// provider error, and the check of a write's outcome without building a tree.

#include <quorvane/ews/xml.hpp>

#include <quorvane/contracts/provider_error.hpp>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace quorvane::ews::soap {

using contracts::ProviderError;

// The wait when a busy answer names none (and the transport's default throttling delay).
inline constexpr std::chrono::milliseconds default_busy_delay{30'000};
// Bounds of a server's BackOffMilliseconds: a delay below 100 ms would only make the server busier.
inline constexpr std::chrono::milliseconds min_back_off{100};
inline constexpr std::chrono::milliseconds max_back_off{4'294'967'295'000};

// The complete request: the XML declaration, the envelope with the m and t prefixes, the header that
// names the server version, `body` (its builder has escaped its texts) and the closing tags.
[[nodiscard]] std::string envelope(std::string_view body);

// `text` with the five XML special characters written as their entities and CR as the character
// reference "&#13;", for element text and attribute values alike, so that the server reads the text
// as it was written; nothing else changes.
[[nodiscard]] std::string escape_xml(std::string_view text);

// Whether `text` is UTF-8 (the request's encoding) and holds only characters that XML 1.0 allows
// (section 2.2): no C0 control other than tab, line feed and carriage return, and neither U+FFFE nor
// U+FFFF. Exchange cannot read a request that carries anything else, so such text is refused before
// any request with Invalid "Text contains characters Exchange cannot store".
[[nodiscard]] std::expected<void, ProviderError> storable(std::string_view text);

// Success for "NoError", else the error the ResponseCode child of `message` stands for.
[[nodiscard]] std::expected<void, ProviderError> response_error(const xml::Node& message);

// Whether the raw answer holds exactly one `element` (a response message's local name) whose
// ResponseCode is "NoError"; reads the answer as a stream, without a tree.
[[nodiscard]] std::expected<void, ProviderError> require_operation_success(std::string_view body,
                                                                           std::string_view element);

}  // namespace quorvane::ews::soap
