#include "quorvane/imap/checkpoint.hpp"

#include <quorvane/json/reader.hpp>
#include <quorvane/json/writer.hpp>
#include <quorvane/text/base64.hpp>
#include <quorvane/text/utf8.hpp>

#include <algorithm>
#include <limits>

namespace quorvane::imap::mail {
namespace {

using contracts::ProviderError;

constexpr std::uint64_t max_uid = std::numeric_limits<std::uint32_t>::max();

std::unexpected<ProviderError> conflict() {
    return std::unexpected(ProviderError::conflict());
}

std::unexpected<ProviderError> not_encodable() {
    return std::unexpected(ProviderError::invalid("IMAP checkpoint could not be encoded"));
}

// ---- reading ---------------------------------------------------------------------------------
// Each read_* consumes one value from the reader or fails; a failure leaves the reader unusable.

bool read_u32(json::TextReader& r, std::uint32_t& out) {
    auto n = r.read_number("an unsigned 32-bit number");
    if (!n || n->type != json::Number::Type::unsigned_integer || n->unsigned_value > max_uid) return false;
    out = static_cast<std::uint32_t>(n->unsigned_value);
    return true;
}

// null reads as absent for every optional field.
bool is_null_next(json::TextReader& r, bool& is_null) {
    auto kind = r.peek_kind();
    if (!kind) return false;
    is_null = *kind == json::Kind::null;
    if (is_null && !r.read_null()) return false;
    return true;
}

bool read_uids(json::TextReader& r, std::vector<std::uint32_t>& out) {
    bool null = false;
    if (!is_null_next(r, null)) return false;
    if (null) return true;
    if (!r.begin_array("an array")) return false;
    for (;;) {
        auto more = r.has_next_element();
        if (!more) return false;
        if (!*more) break;
        std::uint32_t uid = 0;
        if (!read_u32(r, uid)) return false;
        out.push_back(uid);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return true;
}

bool read_ranges(json::TextReader& r, std::vector<std::pair<std::uint32_t, std::uint32_t>>& out) {
    bool null = false;
    if (!is_null_next(r, null)) return false;
    if (null) return true;
    if (!r.begin_array("an array")) return false;
    for (;;) {
        auto more = r.has_next_element();
        if (!more) return false;
        if (!*more) break;
        std::pair<std::uint32_t, std::uint32_t> range;
        if (!r.begin_array("a range")) return false;
        for (std::uint32_t* end : {&range.first, &range.second}) {
            auto next = r.has_next_element();
            if (!next || !*next || !read_u32(r, *end)) return false;
        }
        auto closed = r.has_next_element();
        if (!closed || *closed) return false;
        out.push_back(range);
    }
    return true;
}

bool read_text(json::TextReader& r, std::optional<std::string>& out) {
    bool null = false;
    if (!is_null_next(r, null)) return false;
    if (null) return true;
    auto s = r.read_string("a string");
    if (!s) return false;
    out = std::string(*s);
    return true;
}

bool read_days(json::TextReader& r, std::optional<std::uint16_t>& out) {
    bool null = false;
    if (!is_null_next(r, null)) return false;
    if (null) return true;
    auto n = r.read_number("a number");
    if (!n || n->type != json::Number::Type::unsigned_integer || n->unsigned_value > 0xFFFF) return false;
    out = static_cast<std::uint16_t>(n->unsigned_value);
    return true;
}

bool read_instant(json::TextReader& r, std::optional<text::Instant>& out) {
    std::optional<std::string> text;
    if (!read_text(r, text)) return false;
    if (!text) return true;
    auto instant = text::parse_rfc3339(*text);
    if (!instant) return false;
    out = *instant;
    return true;
}

// The fields in JSON order; the array form holds them positionally.
enum class Field { validity, uids, uid_ranges, uid_deltas, days, folder, anchor, cutoff };
constexpr std::string_view field_names[] = {"validity", "uids",   "uid_ranges", "uid_deltas",
                                            "days",     "folder", "anchor",     "cutoff"};
constexpr std::size_t field_count = std::size(field_names);

bool read_field(json::TextReader& r, Field field, Checkpoint& c) {
    switch (field) {
        case Field::validity:
            return read_u32(r, c.validity);
        case Field::uids:
            return read_uids(r, c.uids);
        case Field::uid_ranges:
            return read_ranges(r, c.uid_ranges);
        case Field::uid_deltas:
            return read_text(r, c.uid_deltas);
        case Field::days:
            return read_days(r, c.days);
        case Field::folder:
            return read_text(r, c.folder);
        case Field::anchor:
            return read_instant(r, c.anchor);
        case Field::cutoff:
            return read_instant(r, c.cutoff);
    }
    return false;
}

bool read_object(json::TextReader& r, Checkpoint& c) {
    bool seen[field_count] = {};
    for (;;) {
        auto key = r.next_key();
        if (!key) return false;
        if (!*key) break;
        const auto* found = std::find(std::begin(field_names), std::end(field_names), **key);
        if (found == std::end(field_names)) {
            // A later version's field: skipped with its value.
            if (!r.skip_value()) return false;
            continue;
        }
        const auto index = static_cast<std::size_t>(found - std::begin(field_names));
        if (seen[index]) return false;
        seen[index] = true;
        if (!read_field(r, static_cast<Field>(index), c)) return false;
    }
    return seen[0];
}

bool read_array(json::TextReader& r, Checkpoint& c) {
    std::size_t index = 0;
    for (;; ++index) {
        auto more = r.has_next_element();
        if (!more) return false;
        if (!*more) break;
        if (index == field_count) return false;
        if (!read_field(r, static_cast<Field>(index), c)) return false;
    }
    return index >= 1;
}

// ---- writing ---------------------------------------------------------------------------------

void write_optional_text(json::Writer& w, const std::optional<std::string>& value) {
    if (value) {
        w.string(*value);
    } else {
        w.null();
    }
}

void write_optional_instant(json::Writer& w, const std::optional<text::Instant>& value) {
    if (value) {
        w.string(text::format_rfc3339(*value));
    } else {
        w.null();
    }
}

void append_leb128(std::string& out, std::uint32_t value) {
    do {
        std::uint8_t byte = value & 0x7F;
        value >>= 7;
        if (value != 0) byte |= 0x80;
        out += static_cast<char>(byte);
    } while (value != 0);
}

}  // namespace

std::expected<Checkpoint, ProviderError> Checkpoint::parse(std::string_view text) {
    if (text.size() > max_checkpoint_bytes) return conflict();
    json::TextReader r(text);
    auto kind = r.peek_kind();
    if (!kind) return conflict();
    Checkpoint c;
    bool ok = false;
    if (*kind == json::Kind::object) {
        ok = r.begin_object("an object").has_value() && read_object(r, c);
    } else if (*kind == json::Kind::array) {
        ok = r.begin_array("an array").has_value() && read_array(r, c);
    }
    if (!ok || !r.finish()) return conflict();
    return c;
}

std::string Checkpoint::to_json() const {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("validity");
    w.integer(validity);
    if (!uids.empty()) {
        w.key("uids");
        w.begin_array();
        for (const auto uid : uids)
            w.integer(uid);
        w.end_array();
    }
    if (!uid_ranges.empty()) {
        w.key("uid_ranges");
        w.begin_array();
        for (const auto& [first, last] : uid_ranges) {
            w.begin_array();
            w.integer(first);
            w.integer(last);
            w.end_array();
        }
        w.end_array();
    }
    if (uid_deltas) {
        w.key("uid_deltas");
        w.string(*uid_deltas);
    }
    w.key("days");
    if (days) {
        w.integer(*days);
    } else {
        w.null();
    }
    w.key("folder");
    write_optional_text(w, folder);
    w.key("anchor");
    write_optional_instant(w, anchor);
    w.key("cutoff");
    write_optional_instant(w, cutoff);
    w.end_object();
    return out;
}

std::expected<std::string, ProviderError> Checkpoint::encode(Checkpoint c) {
    // Writing the runs over forms already present would give a text that fails its own reading.
    if (!c.uid_ranges.empty() || c.uid_deltas) return not_encodable();
    if (c.folder && !text::is_valid_utf8(*c.folder)) return not_encodable();
    std::sort(c.uids.begin(), c.uids.end());
    c.uids.erase(std::unique(c.uids.begin(), c.uids.end()), c.uids.end());
    for (const auto uid : c.uids) {
        if (!c.uid_ranges.empty() && c.uid_ranges.back().second != max_uid &&
            uid == c.uid_ranges.back().second + 1) {
            c.uid_ranges.back().second = uid;
        } else {
            c.uid_ranges.emplace_back(uid, uid);
        }
    }
    c.uids.clear();
    std::string text = c.to_json();
    if (text.size() <= max_range_text_bytes) return text;

    std::string bytes;
    std::uint32_t previous = 0;
    for (const auto& [first, last] : c.uid_ranges) {
        if (first > last) continue;
        for (std::uint64_t uid = first; uid <= last; ++uid) {
            append_leb128(bytes, static_cast<std::uint32_t>(uid) - previous);
            previous = static_cast<std::uint32_t>(uid);
        }
    }
    c.uid_deltas = text::base64_encode(bytes, text::Base64Alphabet::standard, text::Base64Padding::without);
    c.uid_ranges.clear();
    text = c.to_json();
    if (text.size() > max_checkpoint_bytes)
        return std::unexpected(
            ProviderError::invalid("Mail checkpoint is too large; choose a shorter history period"));
    return text;
}

std::expected<void, ProviderError> Checkpoint::expand_ranges() {
    const std::size_t cap = days ? max_uids_with_days : max_uids_whole_history;
    std::optional<std::string> deltas = std::move(uid_deltas);
    uid_deltas.reset();
    if (!deltas) {
        if (uid_ranges.empty()) return {};
        if (!uids.empty()) return conflict();
        std::uint64_t previous_last = 0;
        for (const auto& [first, last] : uid_ranges) {
            if (first <= previous_last || last < first) return conflict();
            if (uids.size() + (static_cast<std::uint64_t>(last) - first + 1) > cap) return conflict();
            for (std::uint64_t uid = first; uid <= last; ++uid)
                uids.push_back(static_cast<std::uint32_t>(uid));
            previous_last = last;
        }
        uid_ranges.clear();
        return {};
    }
    if (!uids.empty() || !uid_ranges.empty() || deltas->size() > max_checkpoint_bytes) return conflict();
    const auto bytes =
        text::base64_decode(*deltas, text::Base64Alphabet::standard, text::Base64Padding::without);
    if (!bytes) return conflict();
    std::uint64_t sum = 0;
    std::size_t i = 0;
    while (i < bytes->size()) {
        if (uids.size() >= cap) return conflict();
        std::uint64_t value = 0;
        std::size_t length = 0;
        for (;;) {
            if (i >= bytes->size()) return conflict();  // cut off inside a number
            const auto byte = static_cast<std::uint8_t>((*bytes)[i++]);
            ++length;
            value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * (length - 1));
            if ((byte & 0x80) == 0) {
                if (length > 1 && byte == 0) return conflict();  // not in its shortest form
                break;
            }
            if (length == 5) return conflict();  // a fifth byte that says more follow
        }
        if (value == 0 || value > max_uid) return conflict();
        sum += value;
        if (sum > max_uid) return conflict();
        uids.push_back(static_cast<std::uint32_t>(sum));
    }
    return {};
}

}  // namespace quorvane::imap::mail
