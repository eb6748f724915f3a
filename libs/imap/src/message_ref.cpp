#include "quorvane/imap/message_ref.hpp"

#include <quorvane/json/reader.hpp>
#include <quorvane/json/writer.hpp>
#include <quorvane/text/utf8.hpp>

#include <limits>

namespace quorvane::imap::mail {
namespace {

std::unexpected<contracts::ProviderError> invalid_reference() {
    return std::unexpected(contracts::ProviderError::invalid("Invalid IMAP message reference"));
}

std::optional<std::uint32_t> read_uint32(json::TextReader& reader) {
    auto number = reader.read_number("a number");
    if (!number || number->type != json::Number::Type::unsigned_integer ||
        number->unsigned_value > std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(number->unsigned_value);
}

bool has_control(std::string_view text) {
    while (!text.empty()) {
        const auto c = text::decode_next(text);
        if (!c || *c < 0x20 || (*c >= 0x7F && *c <= 0x9F)) return true;
    }
    return false;
}

}  // namespace

std::string message_id(std::string_view folder, std::uint32_t uidvalidity, std::uint32_t uid) {
    std::string out;
    json::Writer w(out);
    w.begin_array();
    w.string(folder);
    w.integer(uidvalidity);
    w.integer(uid);
    w.end_array();
    return out;
}

std::expected<MessageRef, contracts::ProviderError> parse_message_id(std::string_view text) {
    json::TextReader reader(text);
    MessageRef ref;
    if (!reader.begin_array("an array")) return invalid_reference();
    auto next = reader.has_next_element();
    if (!next || !*next) return invalid_reference();
    auto folder = reader.read_string("a string");
    if (!folder) return invalid_reference();
    ref.folder = std::string(*folder);
    for (std::uint32_t* slot : {&ref.uidvalidity, &ref.uid}) {
        next = reader.has_next_element();
        if (!next || !*next) return invalid_reference();
        const auto value = read_uint32(reader);
        if (!value) return invalid_reference();
        *slot = *value;
    }
    next = reader.has_next_element();
    if (!next || *next || !reader.finish()) return invalid_reference();
    if (ref.folder.empty() || ref.uidvalidity == 0 || ref.uid == 0 || has_control(ref.folder))
        return invalid_reference();
    return ref;
}

}  // namespace quorvane::imap::mail
