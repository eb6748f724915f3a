/*
 * Builds a ParsedMessage from the raw bytes of one message. Document does the MIME parsing and
 * sorts the parts into text body, HTML body and attachments; the helpers here turn its parts and
 * headers into single fields, and parse() gathers them. Parts are addressed by index: index 0
 * carries the message's own headers, and an attachment's index becomes its part id. Only a failed
 * Document::parse yields an error; absent headers give empty or default values.
 */
#include "quorvane/mime/parse.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "document.hpp"
#include "headers.hpp"
#include "quorvane/mime/html_text.hpp"
#include "quorvane/text/utf8.hpp"

namespace quorvane::mime {

namespace {

using contracts::AttachmentMeta;
using contracts::Importance;
using detail::BodyKind;
using detail::Document;

constexpr std::size_t snippet_characters = 200;

// The first 200 Unicode scalar values of `text`, in one pass.
std::string snippet_of(std::string_view text) {
    std::string out;
    // A lower bound that never reserves too much: a UTF-8 character takes at most 4 bytes, so 10
    // bytes hold at least (10 + 3) / 4 = 3 characters. Longer results make the string grow.
    out.reserve(std::min<std::size_t>((text.size() + 3) / 4, snippet_characters));
    std::string_view rest = text;
    for (std::size_t n = 0; n < snippet_characters && !rest.empty(); ++n) {
        // decode_next advances `rest`, and the difference in length is what it consumed, so the
        // original bytes are copied without encoding them again; for a two-byte character that is
        // 2.
        std::string_view before = rest;
        if (!text::decode_next(rest)) break;  // the body is valid UTF-8; this only guards the loop
        out.append(before.substr(0, before.size() - rest.size()));
    }
    return out;
}

// Only the first text body part counts. An HTML one is converted by html_to_text, and any other
// kind of part gives an empty text, and so an empty snippet.
std::string plain_text(const Document& document) {
    if (document.text_body().empty()) return {};
    const std::size_t index = document.text_body().front();
    switch (document.parts()[index].kind) {
        case BodyKind::Text:
            return document.text(index);
        case BodyKind::Html:
            return html_to_text(document.text(index));
        default:
            return {};
    }
}

// Skips entries that are not HTML, so a message with just plain text has no HTML body rather than
// a copy of the text.
std::optional<std::string> html_body(const Document& document) {
    for (std::size_t index : document.html_body()) {
        if (document.parts()[index].kind == BodyKind::Html) return document.text(index);
    }
    return std::nullopt;
}

std::string mime_type_of(const Document& document, std::size_t index) {
    auto type = detail::header_media_type(document.last_header(index, "Content-Type"));
    return type ? *type : std::string("application/octet-stream");
}

// A Content-Disposition without a filename falls through to the name of the Content-Type; when
// both are present the disposition wins.
std::optional<std::string> filename_of(const Document& document, std::size_t index) {
    if (GMimeHeader* disposition = document.last_header(index, "Content-Disposition")) {
        if (auto name = detail::header_parameter(disposition, "filename")) return name;
    }
    if (GMimeHeader* type = document.last_header(index, "Content-Type")) {
        if (auto name = detail::header_parameter(type, "name")) return name;
    }
    return std::nullopt;
}

// Where a header holds several ids the last one is taken; none at all gives nullopt.
std::optional<std::string> last_id(GMimeHeader* header) {
    auto ids = detail::header_ids(header);
    if (ids.empty()) return std::nullopt;
    return std::move(ids.back());
}

// Compared in lower case, so "High" counts; a missing header or another value such as "urgent"
// reads as Normal.
Importance importance_of(const Document& document) {
    GMimeHeader* header = document.last_header(0, "Importance");
    if (header == nullptr) return Importance::Normal;
    const std::string value = detail::ascii_lower(detail::header_text(header));
    if (value == "low") return Importance::Low;
    if (value == "high") return Importance::High;
    return Importance::Normal;
}

// Looks at all headers of this name, not just the last, so an empty one beside a filled one does
// not hide the request.
bool asks_read_receipt(const Document& document) {
    for (GMimeHeader* header : document.headers(0, "Disposition-Notification-To")) {
        if (!detail::header_text(header).empty()) return true;
    }
    return false;
}

bool asks_delivery_receipt(const Document& document) {
    GMimeHeader* header = document.last_header(0, "X-Quorvane-Delivery-Receipt");
    return header != nullptr && detail::ascii_lower(detail::header_text(header)) == "true";
}

std::vector<contracts::Address> addresses(const Document& document, std::string_view name) {
    return detail::header_addresses(document.last_header(0, name));
}

}  // namespace

std::expected<contracts::ParsedMessage, contracts::ProviderError> parse(std::span<const std::byte> raw,
                                                                        contracts::RemoteRef reference,
                                                                        const contracts::MessageMeta& meta) {
    auto parsed = Document::parse(raw);
    if (!parsed) return std::unexpected(contracts::ProviderError::invalid("Not a valid MIME message"));
    const Document& document = *parsed;

    std::string text = plain_text(document);
    std::optional<std::string> html = html_body(document);

    std::vector<AttachmentMeta> attachments;
    attachments.reserve(document.attachments().size());
    for (std::size_t index : document.attachments()) {
        attachments.push_back(AttachmentMeta{
            .part_id = std::to_string(index),
            .filename = filename_of(document, index),
            .mime_type = mime_type_of(document, index),
            .size = document.content_size(index),
            .content_id = last_id(document.last_header(index, "Content-ID")),
            .blob_ref = std::nullopt,
        });
    }
    const Importance importance = importance_of(document);
    // Has to run before `text` is moved into the result.
    std::string snippet = snippet_of(text);
    const bool has_attachments = !attachments.empty();
    // A copy made up front, because the initialisers below run in order and `reference` is already
    // moved from when .folder is set.
    contracts::RemoteRef folder = reference;

    // Receive time, flags and keywords come from `meta`; size and fingerprint are taken over the
    // raw bytes, so they do not depend on how headers or bodies were decoded.
    return contracts::ParsedMessage{
        .envelope =
            contracts::RemoteEnvelope{
                .remote = std::move(reference),
                .folder = std::move(folder),
                .message_id = last_id(document.last_header(0, "Message-ID")),
                .thread_id = std::nullopt,
                .size = raw.size(),
                .received_at = meta.received_at,
                .sent_at = detail::header_date(document.last_header(0, "Date")),
                .from = addresses(document, "From"),
                .to = addresses(document, "To"),
                .cc = addresses(document, "Cc"),
                .bcc = addresses(document, "Bcc"),
                .reply_to = addresses(document, "Reply-To"),
                .subject = detail::header_text(document.last_header(0, "Subject")),
                .snippet = std::move(snippet),
                .flags = meta.flags,
                .keywords = meta.keywords,
                .importance = importance,
                .has_attachments = has_attachments,
                .attachments = std::move(attachments),
            },
        .text = std::move(text),
        .references = detail::header_ids(document.last_header(0, "References")),
        .html = std::move(html),
        .in_reply_to = last_id(document.last_header(0, "In-Reply-To")),
        .fingerprint = contracts::Fingerprint::sha256(raw),
        .read_receipt = asks_read_receipt(document),
        .delivery_receipt = asks_delivery_receipt(document),
        .importance = importance,
    };
}

}  // namespace quorvane::mime
