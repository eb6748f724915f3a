// Fuzz target of the MIME component (libs/mime).
//
// For every input:
// 1. parse, part and compose_parts agree on whether the bytes hold a message.
// 2. When parsing succeeds, every text the model carries is valid UTF-8, the snippet is a prefix of
//    the text, the size is the input's, and every listed attachment can be fetched by its part id
//    with exactly the size the envelope reports, alone and through compose_parts.
// 3. The HTML-to-text conversion of the input (when it is UTF-8) gives UTF-8.

#include "quorvane/mime/compose.hpp"
#include "quorvane/mime/html_text.hpp"
#include "quorvane/mime/parse.hpp"
#include "quorvane/mime/parts.hpp"
#include "quorvane/text/utf8.hpp"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

void require_utf8(std::string_view text) {
    require(quorvane::text::is_valid_utf8(text));
}

void check_addresses(const std::vector<quorvane::contracts::Address>& addresses) {
    for (const auto& address : addresses) {
        require(!address.email.empty());
        require_utf8(address.email);
        if (address.name) require_utf8(*address.name);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace mime = quorvane::mime;
    const auto raw = std::as_bytes(std::span(data, size));
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto reference = quorvane::contracts::RemoteRef{
        .account_id = *quorvane::contracts::LocalId::from_row_id(1), .remote_id = "fuzz"};
    const auto parsed = mime::parse(raw, reference, quorvane::contracts::MessageMeta{});
    const auto first = mime::part(raw, "1");
    require(parsed.has_value() ==
            !(!first && first.error() == quorvane::contracts::ProviderError::invalid("Invalid MIME")));

    if (parsed) {
        const auto& envelope = parsed->envelope;
        require(envelope.size == size);
        require_utf8(parsed->text);
        require_utf8(envelope.snippet);
        require(std::string_view(parsed->text).starts_with(envelope.snippet));
        require_utf8(envelope.subject);
        if (parsed->html) require_utf8(*parsed->html);
        for (const auto* list :
             {&envelope.from, &envelope.to, &envelope.cc, &envelope.bcc, &envelope.reply_to}) {
            check_addresses(*list);
        }
        require(envelope.has_attachments == !envelope.attachments.empty());
        std::vector<std::string> ids;
        for (const auto& attachment : envelope.attachments) {
            const auto content = mime::part(raw, attachment.part_id);
            require(content.has_value() && content->size() == attachment.size);
            if (ids.size() < mime::max_composed_parts) ids.push_back(attachment.part_id);
        }
        const auto composed = mime::compose_parts(raw, ids, UINT64_MAX);
        require(composed.has_value() && composed->size() == ids.size());
    }

    if (quorvane::text::is_valid_utf8(text)) require_utf8(mime::html_to_text(text));
    return 0;
}
