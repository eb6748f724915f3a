// Fuzz target of the vCard reader and writer (libs/vcard).
//
// For every input that parses:
// 1. Writing the card and reading the text again must succeed and give an equal card, and
//    writing that card gives the same bytes (the written form is canonical).
// 2. Every physical line written holds at most 75 bytes and is valid UTF-8.
// 3. Merging the card with itself changes nothing and gives the card as written.
// Inputs that fail must fail with Invalid.

#include "quorvane/text/utf8.hpp"
#include "quorvane/vcard/card.hpp"
#include "quorvane/vcard/writer.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check_physical_lines(std::string_view written) {
    while (!written.empty()) {
        const auto end = written.find("\r\n");
        if (end == std::string_view::npos) std::abort();
        const std::string_view line = written.substr(0, end);
        if (line.size() > quorvane::vcard::max_line_bytes) std::abort();
        if (!quorvane::text::is_valid_utf8(line)) std::abort();
        written.remove_prefix(end + 2);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto card = quorvane::vcard::parse(text);
    if (!card) {
        if (!card.error().is<quorvane::contracts::ProviderError::Invalid>()) std::abort();
        return 0;
    }
    if (card->display_name.empty() || card->uid.empty()) std::abort();

    const std::string written = card->serialise();
    check_physical_lines(written);
    const auto again = quorvane::vcard::parse(written);
    if (!again || !(*again == *card)) std::abort();
    if (again->serialise() != written) std::abort();

    const auto merged = card->merge_edit(*card);
    if (!merged || *merged != written) std::abort();
    return 0;
}
