#include "quorvane/pop3/inventory.hpp"

#include <quorvane/json/reader.hpp>
#include <quorvane/json/writer.hpp>
#include <quorvane/mime/parse.hpp>
#include <quorvane/text/ascii.hpp>
#include <quorvane/text/utf8.hpp>

#include <charconv>
#include <set>
#include <utility>
#include <vector>

namespace quorvane::pop3 {
namespace {

using contracts::ProviderError;

std::unexpected<ProviderError> invalid(std::string text) {
    return std::unexpected(protocol(std::move(text)));
}

// The lines of a listing: split at LF, no empty piece after a final line end.
std::vector<std::string_view> lines_of(std::string_view body) {
    std::vector<std::string_view> lines;
    while (!body.empty()) {
        const auto lf = body.find('\n');
        if (lf == std::string_view::npos) {
            lines.push_back(body);
            break;
        }
        lines.push_back(body.substr(0, lf));
        body.remove_prefix(lf + 1);
    }
    return lines;
}

// Fields separated by runs of Unicode white space (blanks, tabs, CR, ...). `line` is valid UTF-8.
std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t start = std::string_view::npos;
    std::string_view rest = line;
    while (!rest.empty()) {
        const std::size_t at = line.size() - rest.size();
        const auto c = text::decode_next(rest);
        const bool space = c && text::is_unicode_white_space(*c);
        if (space && start != std::string_view::npos) {
            fields.push_back(line.substr(start, at - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = at;
        }
    }
    if (start != std::string_view::npos) fields.push_back(line.substr(start));
    return fields;
}

// Decimal digits with an optional leading "+", fitting T.
template <class T>
std::optional<T> decimal(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::uint32_t> message_number(const std::vector<std::string_view>& fields) {
    if (fields.empty()) return std::nullopt;
    auto n = decimal<std::uint32_t>(fields[0]);
    if (!n || *n == 0) return std::nullopt;
    return n;
}

bool valid_uidl(std::string_view uid) {
    if (uid.empty() || uid.size() > max_uidl_length) return false;
    for (unsigned char c : uid) {
        if (c < 0x21 || c > 0x7E) return false;
    }
    return true;
}

void write_uids(json::Writer& writer, const Pop3Inventory& inventory, const std::string* last) {
    writer.begin_array();
    for (const auto& [uid, entry] : inventory) {
        if (last && uid > *last) break;
        writer.string(uid);
    }
    writer.end_array();
}

std::string signature_of(const Pop3Inventory& inventory, const std::string* last) {
    std::string out;
    json::Writer writer(out);
    write_uids(writer, inventory, last);
    return contracts::Fingerprint::sha256(out).hex();
}

std::string_view trim_blank(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

}  // namespace

Result<Pop3Inventory> parse_inventory(std::string_view uidl_body, std::string_view list_body) {
    if (!text::is_valid_utf8(list_body)) return invalid("Invalid POP3 inventory");
    std::map<std::uint32_t, std::uint64_t> listed;
    for (const auto line : lines_of(list_body)) {
        const auto fields = fields_of(line);
        const auto number = message_number(fields);
        if (!number) return invalid("Invalid POP3 message index");
        const auto size = fields.size() >= 2 ? decimal<std::uint64_t>(fields[1]) : std::nullopt;
        if (!size) return invalid("Invalid POP3 message size");
        if (fields.size() > 2 || !listed.emplace(*number, *size).second)
            return invalid("Duplicate POP3 inventory entry");
    }

    if (!text::is_valid_utf8(uidl_body)) return invalid("Invalid POP3 UIDL inventory");
    Pop3Inventory inventory;
    std::set<std::uint32_t> numbers;
    for (const auto line : lines_of(uidl_body)) {
        const auto fields = fields_of(line);
        const auto number = message_number(fields);
        if (!number) return invalid("Invalid POP3 message index");
        if (fields.size() < 2 || !valid_uidl(fields[1])) return invalid("Invalid POP3 UIDL");
        const auto size = listed.find(*number);
        if (size == listed.end()) return invalid("POP3 inventory changed during retrieval");
        if (fields.size() > 2) return invalid("Duplicate POP3 UIDL");
        if (inventory.size() >= max_inventory)
            return invalid("POP3 inventory exceeds its bounded source limit");
        if (!numbers.insert(*number).second ||
            !inventory.emplace(std::string(fields[1]), InventoryEntry{*number, size->second}).second)
            return invalid("Duplicate POP3 UIDL");
    }
    if (inventory.size() != listed.size()) return invalid("POP3 inventory changed during retrieval");
    return inventory;
}

std::string inventory_signature(const Pop3Inventory& inventory) {
    return signature_of(inventory, nullptr);
}

std::string inventory_signature_through(const Pop3Inventory& inventory, std::string_view last) {
    const std::string bound(last);
    return signature_of(inventory, &bound);
}

std::optional<Checkpoint> read_checkpoint(std::string_view text) {
    if (text.size() > max_checkpoint_text) return std::nullopt;
    json::TextReader reader(text);
    if (!reader.begin_object("a POP3 checkpoint")) return std::nullopt;
    Checkpoint out;
    std::set<std::string, std::less<>> seen;
    bool has_folder = false, has_signature = false;
    for (;;) {
        auto key = reader.next_key();
        if (!key) return std::nullopt;
        if (!*key) break;
        const std::string name(**key);
        if (!seen.insert(name).second) return std::nullopt;
        auto kind = reader.peek_kind();
        if (!kind) return std::nullopt;
        if (name == "folder" || name == "signature") {
            auto value = reader.read_string("a string");
            if (!value) return std::nullopt;
            (name == "folder" ? out.folder : out.signature) = std::string(*value);
            (name == "folder" ? has_folder : has_signature) = true;
        } else if (name == "after") {
            if (*kind == json::Kind::null) {
                if (!reader.read_null()) return std::nullopt;
            } else {
                auto value = reader.read_string("a string or null");
                if (!value) return std::nullopt;
                out.after = std::string(*value);
            }
        } else if (name == "days") {
            if (*kind == json::Kind::null) {
                if (!reader.read_null()) return std::nullopt;
            } else {
                auto value = reader.read_number("a number or null");
                if (!value || value->type != json::Number::Type::unsigned_integer ||
                    value->unsigned_value > 0xFFFF)
                    return std::nullopt;
                out.days = static_cast<std::uint16_t>(value->unsigned_value);
            }
        } else if (name == "cutoff") {
            if (*kind == json::Kind::null) {
                if (!reader.read_null()) return std::nullopt;
            } else {
                auto value = reader.read_string("a string or null");
                if (!value) return std::nullopt;
                auto instant = text::parse_rfc3339(*value);
                if (!instant) return std::nullopt;
                out.cutoff = *instant;
            }
        } else {
            if (!reader.skip_value()) return std::nullopt;
        }
    }
    if (!reader.finish() || !has_folder || !has_signature) return std::nullopt;
    return out;
}

std::string write_checkpoint(const Checkpoint& checkpoint) {
    std::string out;
    json::Writer writer(out);
    writer.begin_object();
    writer.key("folder");
    writer.string(checkpoint.folder);
    writer.key("signature");
    writer.string(checkpoint.signature);
    writer.key("after");
    if (checkpoint.after) {
        writer.string(*checkpoint.after);
    } else {
        writer.null();
    }
    writer.key("days");
    if (checkpoint.days) {
        writer.integer(*checkpoint.days);
    } else {
        writer.null();
    }
    writer.key("cutoff");
    if (checkpoint.cutoff) {
        writer.string(text::format_rfc3339(*checkpoint.cutoff));
    } else {
        writer.null();
    }
    writer.end_object();
    return out;
}

bool checkpoint_mismatch(const std::optional<Checkpoint>& stored, std::optional<std::uint16_t> days,
                         std::optional<text::Instant> cutoff) {
    if (!stored) return false;
    if (stored->folder != inbox) return true;
    if (stored->days != days) return true;
    if (stored->cutoff && cutoff) return *stored->cutoff > *cutoff;
    return stored->cutoff.has_value() != cutoff.has_value();
}

Result<Cursor> read_cursor(std::string_view text) {
    const auto bad = [] { return invalid("Invalid POP3 cursor"); };
    json::TextReader reader(text);
    if (!reader.begin_array("a POP3 cursor")) return bad();
    std::vector<std::string> values;
    for (;;) {
        auto next = reader.has_next_element();
        if (!next) return bad();
        if (!*next) break;
        if (values.size() == 3) return bad();
        auto value = reader.read_string("a string");
        if (!value) return bad();
        values.emplace_back(*value);
    }
    if (!reader.finish() || values.size() != 3) return bad();
    return Cursor{std::move(values[0]), std::move(values[1]), std::move(values[2])};
}

std::string write_cursor(const Cursor& cursor) {
    std::string out;
    json::Writer writer(out);
    writer.begin_array();
    writer.string(cursor.folder);
    writer.string(cursor.signature);
    writer.string(cursor.after);
    writer.end_array();
    return out;
}

std::optional<text::Instant> received_date(std::string_view header_text) {
    std::vector<std::string> headers;
    for (std::string_view rest = header_text; !rest.empty();) {
        const auto lf = rest.find('\n');
        std::string_view line = lf == std::string_view::npos ? rest : rest.substr(0, lf);
        rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!line.empty() && (line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
            headers.back() += ' ';
            headers.back() += trim_blank(line);
        } else {
            headers.emplace_back(line);
        }
    }
    for (const auto& header : headers) {
        if (header.size() < 9 ||
            !text::equals_ignoring_ascii_case(std::string_view(header).substr(0, 9), "received:"))
            continue;
        const auto semicolon = header.rfind(';');
        if (semicolon == std::string::npos) continue;
        const auto date = text::trim_white_space(std::string_view(header).substr(semicolon + 1));
        if (auto instant = text::parse_rfc2822(date)) return *instant;
    }
    return std::nullopt;
}

Result<contracts::RemoteEnvelope> header_envelope(std::string header_block,
                                                  const contracts::RemoteRef& folder, const std::string& uid,
                                                  std::uint64_t size, text::Instant now) {
    header_block += "\r\n";
    const auto bytes = std::as_bytes(std::span(header_block.data(), header_block.size()));
    auto parsed = mime::parse(bytes, folder, contracts::MessageMeta{.received_at = now});
    if (!parsed) return std::unexpected(parsed.error());
    contracts::RemoteEnvelope envelope = std::move(parsed->envelope);
    envelope.remote = contracts::RemoteRef{.account_id = folder.account_id, .remote_id = uid};
    envelope.folder = folder;
    envelope.size = size;
    std::optional<text::Instant> received;
    if (text::is_valid_utf8(header_block)) received = received_date(header_block);
    envelope.received_at = received ? *received : envelope.sent_at ? *envelope.sent_at : now;
    return envelope;
}

}  // namespace quorvane::pop3
