/*
 * Small conversions between JMAP answers and the values the provider works with, mostly without
 * any I/O or shared state. They fall into checks that turn a missing or odd answer into a protocol
 * error, helpers for mail requests and results, and the paging cursor, which next_cursor writes
 * and read_cursor takes apart again. Server data that does not fit ends the conversion with an
 * error and no partial result.
 */
#include "quorvane/jmap/answers.hpp"

#include "quorvane/jmap/mapping.hpp"
#include "quorvane/jmap/session.hpp"
#include "quorvane/jmap/transport.hpp"

#include <quorvane/json/codec.hpp>
#include <quorvane/text/utf8.hpp>

namespace quorvane::jmap {

using contracts::ProviderError;
using session::protocol;

json::Value utc_date_value(text::Instant instant) {
    return json::Value(text::format_rfc3339(instant));
}

std::expected<json::Value, ProviderError> transport::response_or_invalid(
    std::optional<json::Value> arguments) {
    if (!arguments) return std::unexpected(protocol("JMAP response does not match the request"));
    return std::move(*arguments);
}

// Keeps the server's order and any duplicates. One record without a usable id fails the whole
// list, so a caller does not act on a shortened one.
std::expected<std::vector<std::string>, ProviderError> sync::record_ids(const json::Value& list) {
    std::vector<std::string> out;
    const auto* array = list.as_array();
    if (array == nullptr) return std::unexpected(protocol("JMAP result field is missing"));
    out.reserve(array->size());
    for (const auto& record : *array) {
        auto id = mapping::record_id(record);
        if (!id) return std::unexpected(id.error());
        out.push_back(std::move(*id));
    }
    return out;
}

// Walks the host label by label and returns true at the first bad one. An empty label is bad too,
// which covers an empty host, "a..b" and the trailing dot of "a.b.". Names in other scripts pass
// only in their ASCII form, as any byte outside letters, digits and '-' is refused.
bool discovery::bad_label(std::string_view host) {
    std::size_t start = 0;
    for (;;) {
        const auto dot = host.find('.', start);
        const std::string_view label =
            host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
        if (label.empty() || label.front() == '-' || label.back() == '-') return true;
        for (char c : label) {
            const bool ok =
                (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
            if (!ok) return true;
        }
        // The last label has no dot after it. For "a.bc" start goes from 0 to 2, then no dot is
        // found and the host is accepted.
        if (dot == std::string_view::npos) return false;
        start = dot + 1;
    }
}

namespace mail {

// Has to name the members the WireEmail field table reads; the decoder looks them up by name, so
// the order does not matter.
json::Value email_properties() {
    json::Value::Array names;
    for (const char* name :
         {"id", "blobId", "threadId", "mailboxIds", "keywords", "size", "receivedAt", "messageId", "from",
          "to", "cc", "bcc", "replyTo", "subject", "sentAt", "hasAttachment", "preview", "attachments"})
        names.emplace_back(name);
    return json::Value(std::move(names));
}

// Judges one record of a /set or import answer. Failures are looked at before successes, so an id
// listed in both counts as refused, and an id in neither is an error: silence is not taken as
// success. Without an id there is nothing to confirm and the result is success.
std::expected<void, ProviderError> set_outcome(const json::Value& arguments, std::string_view success_member,
                                               std::string_view failure_member,
                                               std::optional<std::string_view> id, bool tolerate_not_found,
                                               std::string_view record) {
    if (!id) return {};
    if (const auto* failures = arguments.find(failure_member); failures != nullptr && failures->is_object()) {
        if (const auto* set_error = failures->find(*id)) {
            const auto* type = set_error->find("type");
            // Lets a removal be repeated: a record that is already gone is the state the caller
            // wanted.
            if (tolerate_not_found && type != nullptr && type->is_string() &&
                *type->as_string() == "notFound")
                return {};
            return std::unexpected(transport::set_error(*set_error, record));
        }
    }
    // The member has two shapes: "destroyed" is an array of ids, while "created" and "updated" are
    // objects keyed by id. For an object the key alone counts, since the server may send null as
    // its value.
    if (const auto* successes = arguments.find(success_member)) {
        if (const auto* array = successes->as_array()) {
            for (const auto& element : *array)
                if (element.is_string() && *element.as_string() == *id) return {};
        } else if (successes->is_object() && successes->find(*id) != nullptr) {
            return {};
        }
    }
    return std::unexpected(protocol("Server did not confirm all requested changes"));
}

std::expected<std::vector<mapping::WireEmail>, ProviderError> wire_emails(const json::Value& arguments) {
    const auto* list = arguments.find("list");
    if (list == nullptr) return std::unexpected(protocol("JMAP result list is missing"));
    auto emails = decode_emails(*list);
    if (!emails) return std::unexpected(protocol(malformed_records_text(emails.error())));
    return std::move(*emails);
}

std::expected<json::Value, ProviderError> created_or_invalid(std::optional<json::Value> created) {
    if (!created) return std::unexpected(protocol("Import returned no created message"));
    return std::move(*created);
}

// A total of 0 is a valid answer; an absent, negative or fractional one is an error instead of
// being read as 0.
std::expected<std::uint64_t, ProviderError> inventory_total(const json::Value* total) {
    if (total == nullptr || !total->is_u64())
        return std::unexpected(protocol("Migration inventory total missing"));
    return *total->as_u64();
}

// The entries carry no revision, because a query answer gives ids only.
std::vector<contracts::RemoteRef> page_entries(const std::vector<std::string>& ids,
                                               contracts::LocalId account) {
    std::vector<contracts::RemoteRef> out;
    out.reserve(ids.size());
    for (const auto& id : ids)
        out.push_back(contracts::RemoteRef{account, id, std::nullopt});
    return out;
}

// Packs the place to go on from into one JSON text: mailbox "m1", state "s7" and position 50
// become the array of "m1", "s7" and 50. No cursor means the last page was reached. Order and
// types must stay as read_cursor expects them.
std::optional<std::string> next_cursor(std::string_view mailbox, std::string_view query_state,
                                       std::uint64_t next_position, bool more) {
    if (!more) return std::nullopt;
    std::string out;
    json::Writer writer(out);
    writer.begin_array();
    writer.string(mailbox);
    writer.string(query_state);
    writer.integer(next_position);
    writer.end_array();
    return out;
}

// Accepts exactly the three-element form next_cursor writes; anything else gives an empty result,
// not an error. The mailbox and query state come back for the caller to compare, as nothing here
// checks that they still apply.
std::optional<PageCursor> read_cursor(std::string_view text) {
    auto value = json::from_text<json::Value>(text);
    if (!value) return std::nullopt;
    const auto* array = value->as_array();
    if (array == nullptr || array->size() != 3 || !(*array)[0].is_string() || !(*array)[1].is_string() ||
        !(*array)[2].is_u64())
        return std::nullopt;
    return PageCursor{*(*array)[0].as_string(), *(*array)[1].as_string(), *(*array)[2].as_u64()};
}

// A plausibility check, not the full address grammar: "a@b" passes. Control characters are
// refused, line breaks among them, as is white space at either end.
bool valid_address(std::string_view address) {
    if (address.empty() || address.find('@') == std::string_view::npos) return false;
    if (!text::is_valid_utf8(address)) return false;
    // decode_next shortens its argument as it goes, so the loop runs on a copy and the whole
    // address is still there for the trim test below.
    std::string_view rest = address;
    while (!rest.empty()) {
        auto c = text::decode_next(rest);
        if (!c || *c < 32 || (*c >= 127 && *c <= 159)) return false;
    }
    return text::trim_white_space(address).size() == address.size();
}

}  // namespace mail
}  // namespace quorvane::jmap
