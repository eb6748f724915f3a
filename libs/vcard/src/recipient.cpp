#include "quorvane/vcard/card.hpp"

#include "quorvane/vcard/text_escape.hpp"

namespace quorvane::vcard {

std::expected<std::string, contracts::ProviderError> recipient(std::string_view uid,
                                                               std::string_view display_name,
                                                               std::string_view email) {
    // Built as text and read back, so a recipient card obeys exactly the rules of any other card.
    const std::string text = "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:" + escape_text(uid) +
                             "\r\nFN:" + escape_text(display_name) + "\r\nEMAIL:" + escape_text(email) +
                             "\r\nEND:VCARD\r\n";
    auto card = parse(text);
    if (!card) return std::unexpected(card.error());
    return card->serialise();
}

}  // namespace quorvane::vcard
