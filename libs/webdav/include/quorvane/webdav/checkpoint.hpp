#pragma once
// The listing checkpoint of one DAV collection, written by both DAV clients of the program: handed
// to the caller as compact JSON and handed back on the next call, it holds the collection's URL and
// the strong ETag of every resource of the last listing. The caller keeps nothing else, so a refused
// checkpoint only means "list everything again".
//
//     {"<member>":"<collection URL>","etags":{"<resource URL>":"\"etag\"",...}}
//
// with no white space and the resource URLs in byte order. Each client names the collection's member
// itself ("calendar" for the CalDAV provider, "collection" for the destination's DAV side); the
// checkpoints it stored carry that name.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::webdav {

inline constexpr std::size_t max_checkpoint_bytes = 4'194'304;
inline constexpr std::size_t max_listed_resources = 10'000;
// A getetag that is not a quoted entity tag is accepted when it is a plain token of this length.
inline constexpr std::size_t max_bare_etag = 128;

struct Checkpoint {
    std::string collection;                    // the collection URL text
    std::map<std::string, std::string> etags;  // resource URL text -> strong ETag, in byte order
    friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};

// The checkpoint as text, the collection under `member`.
[[nodiscard]] std::string write_checkpoint(const Checkpoint& checkpoint, std::string_view member);

// The checkpoint in `text`, the collection read from `member`, or nullopt when the text is longer
// than max_checkpoint_bytes, is not one JSON object, lacks or repeats `member` or "etags", repeats a
// URL, holds a non-string value where a string belongs, or holds more than max_listed_resources
// ETags. Other members are ignored. Whether the collection is the one listed is the caller's check.
[[nodiscard]] std::optional<Checkpoint> read_checkpoint(std::string_view text, std::string_view member);

// A listed getetag as a strong ETag: a strong one as it is, a bare token of 1 to 128 letters, digits,
// '-' and '_' put in quotes (some servers leave them off), nullopt for anything else (weak, empty,
// longer, other characters).
[[nodiscard]] std::optional<std::string> listing_etag(std::string_view value);

}  // namespace quorvane::webdav
