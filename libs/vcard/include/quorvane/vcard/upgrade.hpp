#pragma once
// Rewrites a content line of a vCard 3.0 card into its 4.0 form, because cards are always
// written as 4.0. Only the two differences that change meaning are handled: inline binary
// (ENCODING=b, or the bare BASE64 of vCard 2.1 that some producers write into 3.0 cards) of a
// LOGO, PHOTO or SOUND becomes a data: URI without the white space of the folded value, and a TEL
// without VALUE, which 3.0 reads as text but 4.0 reads as a URI, states VALUE=text.

#include <expected>
#include <string>
#include <string_view>

#include "quorvane/contracts/provider_error.hpp"

namespace quorvane::vcard {

// Fails with Invalid "Unsupported vCard encoding" for any other ENCODING (quoted-printable
// values, encoded keys), which 4.0 cannot express, and with the split failure of a line without
// a value separator.
[[nodiscard]] std::expected<std::string, contracts::ProviderError> upgrade_line(std::string_view line);

}  // namespace quorvane::vcard
