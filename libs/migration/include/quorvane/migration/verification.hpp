#pragma once
// Whether the destination's stored copy of a calendar event, contact or task is the same as the
// source, and the two small conversions the copy step applies around that comparison: stored
// resource bytes to text, and an item's collections to their destination references.
// Mail is compared by the copy step itself (MIME fingerprints and metadata), never here.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane/contracts/identity.hpp"
#include "quorvane/migration/error.hpp"
#include "quorvane/migration/model.hpp"

namespace quorvane::migration::verify {

inline constexpr std::string_view differs_text =
    "Destination content differs from the source; the original is retained";

// Properties that servers rewrite on every store, and a calendar's METHOD, which a stored calendar
// object never carries (RFC 4791 section 4.1: the copy is written without it); they never take
// part in comparing contacts and tasks. Matched by exact, upper-case name only.
inline constexpr std::string_view ignored_properties[] = {"REV",      "PRODID",        "DTSTAMP", "CREATED",
                                                          "SEQUENCE", "LAST-MODIFIED", "METHOD"};

// Nothing when `destination` holds what `source` holds: for events the transfer comparison, for
// tasks their content_lines with iCalendar names in upper case, for cards their content_lines as
// vcard::comparable_line gives them. Otherwise Invalid(differs_text), or
// Content with the parser's or comparator's failure when a text is not a resource of its kind
// (the source is parsed, and reported, first). Mail always differs: it has its own comparison.
[[nodiscard]] std::expected<void, Error> resource(model::DataKind kind, std::string_view source,
                                                  std::string_view destination);

// Nothing when a copy of `source` can be verified at all; otherwise the Content failure that
// resource() would give for it whatever the destination held (the source's parse failure, for an
// event also its metadata or extras failure). The copy step asks before writing, so an item that
// can only fail never leaves a copy behind. Mail has its own checks and always passes here.
[[nodiscard]] std::expected<void, Error> verifiable(model::DataKind kind, std::string_view source);

// How content_lines treats the letter case of names.
enum class LineNames {
    as_written,       // contacts: names compared as written
    ical_upper_case,  // tasks: iCalendar names are case-insensitive, so property names, parameter
                      // names and the component names of BEGIN and END are put in ASCII upper case
};

// The normalised lines compared for contacts and tasks: unfolded, names as `names` says, ignored
// properties removed, sorted by bytes. Property order and line folding therefore do not matter;
// the case of values (and of contact names), spacing, parameter order, encodings, repeated and
// blank lines do.
[[nodiscard]] std::vector<std::string> content_lines(std::string_view text,
                                                     LineNames names = LineNames::as_written);

}  // namespace quorvane::migration::verify

namespace quorvane::migration::engine {

// The stored bytes as text when they are valid UTF-8 as a whole, else Invalid "Resource is not
// UTF-8"; nothing is replaced or cut. The view refers to `bytes`.
[[nodiscard]] std::expected<std::string_view, Error> text(std::span<const std::byte> bytes);
[[nodiscard]] std::expected<std::string_view, Error> text(std::string_view bytes);

// The `target` of each collection an item belongs to, in the given order (the journal lists them
// by collection key). The first collection without one fails with "Missing destination mapping";
// no partial list is returned.
[[nodiscard]] std::expected<std::vector<contracts::RemoteRef>, Error> destination_targets(
    const std::vector<model::Collection>& collections);

}  // namespace quorvane::migration::engine
