#pragma once
// The XML side of an Exchange Web Services exchange: an answer read into a small owned element tree,
// SOAP faults recognised, and the single response message of an operation picked out. Documents are
// read by the platform's expat reader, which never reads a DTD; on top of it this module holds the
// limits and texts of EWS answers: 500,000 elements, 64 levels, names matched by namespace URI and
// local name (never by prefix).

#include <quorvane/contracts/provider_error.hpp>
#include <quorvane/xml/reader.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::ews::xml {

using contracts::ProviderError;

inline constexpr std::string_view SOAP_NS = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr std::string_view MESSAGES_NS =
    "http://schemas.microsoft.com/exchange/services/2006/messages";
inline constexpr std::string_view TYPES_NS = "http://schemas.microsoft.com/exchange/services/2006/types";
inline constexpr std::string_view ERRORS_NS = "http://schemas.microsoft.com/exchange/services/2006/errors";

// A real answer holds a few thousand elements per page; the bound keeps a hostile one's tree small.
inline constexpr std::size_t max_elements = 500'000;
// The document element is depth 1. EWS answers nest about twelve deep.
inline constexpr std::size_t max_depth = 64;
// The transport's body bound; the reader holds it for answers that come from elsewhere.
inline constexpr std::size_t max_document_bytes = 134'217'728;

// One element of a parsed answer; it owns its children, and a copy is deep.
struct Node {
    // Empty when the element is in no namespace. Shared with every other element the reader put in
    // the same namespace: a long namespace name is held once, however many elements use it.
    quorvane::xml::NamespaceUri namespace_uri;
    std::string name;  // the local name
    std::string text;  // the element's own character data, in document order, untrimmed
    // Every attribute in document order: an attribute in no namespace by its local name, one in a
    // namespace as "{}" and its local name, which no lookup matches; its value normalised as XML 1.0
    // says.
    std::vector<std::pair<std::string, std::string>> attributes;
    std::vector<Node> children;

    // The first child named `name` in SOAP_NS, MESSAGES_NS or TYPES_NS.
    [[nodiscard]] const Node* child(std::string_view name) const;
    // Appends this node and every node below it named `name` in one of those namespaces, pre-order.
    void descendants(std::string_view name, std::vector<const Node*>& found) const;
    // child(), or Invalid "EWS response lacks {name}".
    [[nodiscard]] std::expected<const Node*, ProviderError> required(std::string_view name) const;
    // The value of the first attribute named exactly `name`, or nullptr.
    [[nodiscard]] const std::string* attribute(std::string_view name) const;

    friend bool operator==(const Node&, const Node&) = default;
};

// A number as EWS writes counts, offsets and back-off values: an optional '+', then decimal digits
// only (no spaces, no sign otherwise), not above `max`; nullopt for anything else.
[[nodiscard]] std::optional<std::uint64_t> unsigned_decimal(std::string_view text, std::uint64_t max);

// The Invalid case with a copy of `text`: how every EWS reader reports an unusable answer.
[[nodiscard]] ProviderError invalid(std::string_view text);

// Reads `document` with the limits above and hands each event to `take` (which may move from it) as
// soon as the slice of the document it came from has gone in, so that the events of a whole answer
// are never held at once. The first failure ends the reading: a reader error, turned into the
// component's error by `failed`, or what `take` returned.
template <class Take, class Failed>
[[nodiscard]] std::expected<void, ProviderError> read_in_slices(std::string_view document, Take&& take,
                                                                Failed&& failed) {
    ::quorvane::xml::Reader reader(::quorvane::xml::Limits{
        .max_depth = max_depth, .max_elements = max_elements, .max_bytes = max_document_bytes});
    const auto take_events = [&]() -> std::expected<void, ProviderError> {
        while (auto event = reader.next()) {
            if (auto taken = take(*event); !taken) return taken;
        }
        return {};
    };
    constexpr std::size_t slice = 64 * 1024;
    for (std::size_t at = 0; at < document.size(); at += slice) {
        if (auto fed = reader.feed(document.substr(at, slice)); !fed)
            return std::unexpected(failed(fed.error()));
        if (auto taken = take_events(); !taken) return taken;
    }
    if (auto done = reader.finish(); !done) return std::unexpected(failed(done.error()));
    return take_events();
}

// The Envelope element of a whole answer; a SOAP fault is turned into its error.
[[nodiscard]] std::expected<Node, ProviderError> parse(std::string_view document);

// A copy of the single "{operation}ResponseMessage" of the answer, its response code classified.
[[nodiscard]] std::expected<Node, ProviderError> response(std::string_view body, std::string_view operation);

}  // namespace quorvane::ews::xml
