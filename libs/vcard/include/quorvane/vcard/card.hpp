#pragma once
// A parsed contact card: the few fields the rest of the system indexes and shows, beside every
// content line of the card, so that writing a card back never loses what the fields do not
// model. Reads vCard 3.0 and 4.0 (RFC 2426, RFC 6350); always writes 4.0.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane/contracts/provider_error.hpp"

namespace quorvane::vcard {

// A contact value with its kind, e.g. {"work", "ann@example.org"}.
struct Labelled {
    std::string label;  // the first TYPE= parameter ("home,pref" stays one text); empty when none
    std::string value;
    friend bool operator==(const Labelled&, const Labelled&) = default;
};

struct VCard {
    // UID unescaped; a card without one gets "urn:sha256:" and the hex digest of its exact
    // text, so the same card read twice keeps its identity.
    std::string uid;
    std::string display_name;  // FN, never empty; the last FN wins
    std::string given;         // second component of N; the last N wins
    std::string family;        // first component of N
    std::string org;           // whole ORG value, components not split
    std::string title;
    std::vector<Labelled> emails;
    std::vector<Labelled> phones;  // leading "tel:" removed
    std::vector<Labelled> addresses;
    std::string note;
    // Every content line between BEGIN and END except VERSION, unfolded and in 4.0 form. Writing
    // uses these alone, so a field change must reach them first (merge_edit does).
    std::vector<std::string> lines;

    // The card as 4.0 text with CR LF line ends, folded at 75 bytes between UTF-8 characters. A raw
    // line break inside a line is written as the escape \n and any other CR is left out (see
    // append_folded), so every line reads back whole, wherever the folds fall.
    [[nodiscard]] std::string serialise() const;

    // Writes the edited card's changes over this card, the full card last read from the server:
    // the lines of each changed property (FN, N, ORG, TITLE, NOTE, EMAIL, TEL, ADR) are replaced
    // by the edited card's lines, everything else (photos, birthdays, custom lines) is kept.
    // Refuses to drop what the edited fields cannot express: a grouped line, parameters other
    // than TYPE and VALUE=TEXT, N with prefixes or suffixes, ORG with units.
    [[nodiscard]] std::expected<std::string, contracts::ProviderError> merge_edit(const VCard& edited) const;

    friend bool operator==(const VCard&, const VCard&) = default;
};

// Reads one card. Every failure is Invalid with a fixed text; input that is not UTF-8 is refused
// with "vCard is not valid UTF-8".
[[nodiscard]] std::expected<VCard, contracts::ProviderError> parse(std::string_view text);

// The card's text as it is written to a server. CardDAV servers require a UID (RFC 6352 section
// 5.1) and refuse a card without one, so a card that has none gets the identifier parse made up
// for it: "UID:" and that identifier in place of its first empty UID line (further empty ones are
// dropped), or else as a line of its own right after VERSION, with the text's own line break.
// Everything else stays byte for byte; a card with a UID comes back unchanged. parse of the result
// gives the same uid as parse of `text`. Fails as parse fails.
[[nodiscard]] std::expected<std::string, contracts::ProviderError> with_uid(std::string_view text);

// Whether `stored` holds the card `sent`: both parse, and every content line of `sent` is in
// `stored`, each line as comparable_line gives it (names without case, parameters in any order,
// text in one spelling). REV and PRODID, which a server
// rewrites on every store, are not compared; lines the server adds do not count.
[[nodiscard]] bool same_card(std::string_view sent, std::string_view stored);

// The minimal card of a mail recipient, as 4.0 text. An empty uid gets the made-up identifier;
// an empty name fails like parse ("Contact formatted name is required").
[[nodiscard]] std::expected<std::string, contracts::ProviderError> recipient(std::string_view uid,
                                                                             std::string_view display_name,
                                                                             std::string_view email);

}  // namespace quorvane::vcard
