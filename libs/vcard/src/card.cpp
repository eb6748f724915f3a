#include "quorvane/vcard/card.hpp"

#include "quorvane/contracts/identity.hpp"
#include "quorvane/text/ascii.hpp"
#include "quorvane/text/utf8.hpp"
#include "quorvane/vcard/content_line.hpp"
#include "quorvane/vcard/text_escape.hpp"
#include "quorvane/vcard/upgrade.hpp"

#include <algorithm>
#include <optional>

namespace quorvane::vcard {

using contracts::ProviderError;

namespace {

ProviderError invalid(std::string_view detail) {
    return ProviderError::invalid(std::string(detail));
}

// One logical line of a card's text: where it starts, where its last physical line's break ends,
// and its text unfolded, without the line break.
struct LineSpan {
    std::size_t start = 0;
    std::size_t end = 0;
    std::string text;
};

// The logical lines of a card's text (RFC 6350 section 3.2). Physical lines are cut at LF, so
// bare-LF producers read like CR LF ones; blank lines, which some producers leave before END, are
// skipped. A CR belongs only to the CR LF that ends a line: no value may hold one, and the writer
// leaves any other out (append_folded). Reading leaves every CR out as well, so a card reads the
// same wherever a CR falls (before a fold, in a name, at the start of a line) and a card written
// reads back as the card it was, never with a property it did not have.
std::expected<std::vector<LineSpan>, ProviderError> logical_lines(std::string_view text) {
    std::vector<LineSpan> spans;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto newline = text.find('\n', at);
        const std::size_t next = newline == std::string_view::npos ? text.size() : newline + 1;
        std::string physical;
        for (const char c : text.substr(at, next - at))
            if (c != '\r' && c != '\n') physical.push_back(c);
        if (physical.starts_with(' ') || physical.starts_with('\t')) {
            if (spans.empty()) return std::unexpected(invalid("Invalid folded vCard line"));
            spans.back().text.append(std::string_view(physical).substr(1));
            spans.back().end = next;
        } else if (!physical.empty()) {
            spans.push_back(LineSpan{at, next, std::move(physical)});
        }
        at = next;
    }
    return spans;
}

std::string without_tel_prefix(std::string value) {
    std::string_view rest = value;
    while (rest.starts_with("tel:"))
        rest.remove_prefix(4);
    return std::string(rest);
}

}  // namespace

std::expected<VCard, ProviderError> parse(std::string_view text) {
    if (text.find('\0') != std::string_view::npos)
        return std::unexpected(invalid("vCard contains a NUL byte"));
    auto spans = logical_lines(text);
    if (!spans) return std::unexpected(spans.error());
    std::vector<std::string> logical;
    for (LineSpan& span : *spans)
        logical.push_back(std::move(span.text));
    // Checked after unfolding: some producers fold at 75 bytes even inside a UTF-8 sequence, and
    // joining the halves makes the character whole again. Unfolding drops only CR, LF and one
    // space or tab per fold, so no other byte escapes the check.
    for (const std::string& line : logical) {
        if (!text::is_valid_utf8(line)) return std::unexpected(invalid("vCard is not valid UTF-8"));
    }
    if (logical.size() < 2 || logical.front() != "BEGIN:VCARD" || logical.back() != "END:VCARD") {
        return std::unexpected(invalid("Expected one complete VCARD"));
    }

    VCard card;
    std::optional<std::string> version;
    // Positions in card.lines of UID lines without a value, which the made-up UID replaces.
    std::vector<std::size_t> empty_uid_lines;
    for (std::size_t i = 1; i + 1 < logical.size(); ++i) {
        std::string& line = logical[i];
        auto split = split_property(line);
        if (!split) return std::unexpected(split.error());
        const std::string name = property_name(split->head);
        if (name == "N") {
            auto components = split_structured(split->value);
            card.family = std::move(components[0]);
            card.given = components.size() > 1 ? std::move(components[1]) : std::string();
        } else if (name == "FN") {
            card.display_name = unescape_text(split->value);
        } else if (name == "UID") {
            if (!card.uid.empty()) return std::unexpected(invalid("Duplicate contact UID"));
            card.uid = unescape_text(split->value);
            if (card.uid.empty()) empty_uid_lines.push_back(card.lines.size());
        } else if (name == "ORG") {
            card.org = unescape_text(split->value);
        } else if (name == "TITLE") {
            card.title = unescape_text(split->value);
        } else if (name == "NOTE") {
            card.note = unescape_text(split->value);
        } else if (name == "EMAIL") {
            card.emails.push_back({type_label(split->head), unescape_text(split->value)});
        } else if (name == "TEL") {
            card.phones.push_back({type_label(split->head), without_tel_prefix(unescape_text(split->value))});
        } else if (name == "ADR") {
            card.addresses.push_back({type_label(split->head), unescape_text(split->value)});
        } else if (name == "VERSION") {
            if (version) return std::unexpected(invalid("Duplicate vCard version"));
            version = std::string(split->value);
            continue;
        } else if (name == "BEGIN" || name == "END") {
            return std::unexpected(invalid("Nested or multiple vCards are not supported"));
        }
        card.lines.push_back(std::move(line));
    }

    if (version != "3.0" && version != "4.0") {
        return std::unexpected(invalid("Only vCard 3.0 and 4.0 are supported"));
    }
    if (card.display_name.empty()) return std::unexpected(invalid("Contact formatted name is required"));

    if (card.uid.empty()) {
        card.uid = "urn:sha256:" + contracts::Fingerprint::sha256(text).hex();
        std::string uid_line = "UID:" + card.uid;
        if (empty_uid_lines.empty()) {
            card.lines.push_back(std::move(uid_line));
        } else {
            // The made-up UID takes the place of the empty one: a second UID line would make the
            // card we write unreadable ("Duplicate contact UID") by ourselves and by servers.
            card.lines[empty_uid_lines.front()] = std::move(uid_line);
            for (auto it = empty_uid_lines.rbegin(); it + 1 != empty_uid_lines.rend(); ++it) {
                card.lines.erase(card.lines.begin() + static_cast<std::ptrdiff_t>(*it));
            }
        }
    }

    if (version == "3.0") {
        for (std::string& line : card.lines) {
            auto upgraded = upgrade_line(line);
            if (!upgraded) return std::unexpected(upgraded.error());
            line = std::move(*upgraded);
        }
    }
    return card;
}

std::expected<std::string, ProviderError> with_uid(std::string_view text) {
    auto card = parse(text);
    if (!card) return std::unexpected(std::move(card.error()));
    std::optional<std::size_t> version_end;
    std::vector<const LineSpan*> empty_uids;
    // The lines as parse read them, so that this finds the UID lines parse found.
    const auto spans = logical_lines(text);
    if (!spans) return std::unexpected(spans.error());
    for (const LineSpan& span : *spans) {
        auto split = split_property(span.text);
        if (!split) continue;  // BEGIN and END have values; parse refused anything else
        const std::string name = property_name(split->head);
        if (name == "UID") {
            if (!unescape_text(split->value).empty()) return std::string(text);
            empty_uids.push_back(&span);
        } else if (name == "VERSION" && !version_end) {
            version_end = span.end;
        }
    }
    if (!version_end) return std::unexpected(invalid("Only vCard 3.0 and 4.0 are supported"));
    const std::string_view line_break = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
    const std::string uid_line = "UID:" + card->uid + std::string(line_break);
    std::string out;
    out.reserve(text.size() + uid_line.size());
    std::size_t copied = 0;
    if (empty_uids.empty()) {
        out.append(text.substr(0, *version_end));
        // A VERSION line that ends the text without a break (parse needs END after it, so only
        // in theory) still gets one before the new line.
        if (!out.ends_with('\n')) out.append(line_break);
        out.append(uid_line);
        copied = *version_end;
    } else {
        for (std::size_t i = 0; i < empty_uids.size(); ++i) {
            out.append(text.substr(copied, empty_uids[i]->start - copied));
            if (i == 0) out.append(uid_line);
            copied = empty_uids[i]->end;
        }
    }
    out.append(text.substr(copied));
    return out;
}

namespace {

// A content line as its meaning compares (comparable_line); nullopt for a line a comparison leaves
// out.
std::optional<std::string> compared_line(std::string_view line) {
    auto split = split_property(line);
    if (split && (property_name(split->head) == "REV" || property_name(split->head) == "PRODID"))
        return std::nullopt;
    return comparable_line(line);
}

std::optional<std::vector<std::string>> comparable_lines(std::string_view text) {
    auto card = parse(text);
    if (!card) return std::nullopt;
    std::vector<std::string> lines;
    for (const std::string& line : card->lines)
        if (auto comparable = compared_line(line)) lines.push_back(std::move(*comparable));
    std::sort(lines.begin(), lines.end());
    return lines;
}

}  // namespace

bool same_card(std::string_view sent, std::string_view stored) {
    const auto a = comparable_lines(sent);
    const auto b = comparable_lines(stored);
    return a && b && std::includes(b->begin(), b->end(), a->begin(), a->end());
}

}  // namespace quorvane::vcard
