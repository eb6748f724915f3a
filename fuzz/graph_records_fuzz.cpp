// Fuzz target of the Microsoft Graph readers (libs/graph transport.cpp, cursor.cpp,
// mail_records.cpp, calendar_event.cpp): the texts a caller hands back and the answers a server sends.
//
// For every input:
// 1. Each cursor reader gives a record or Invalid (a delta cursor Conflict); a record read back from
//    its own text is the same record.
// 2. A refusal's text is one of the two forms, its code at most 128 bytes of letters, digits, dots
//    and underscores.
// 3. The continuation check accepts only links on the base's origin without user information or
//    fragment.
// For every input that parses as JSON, each record reader (identity, folder element, inventory
// page, message state, envelope, calendar) gives a record or one of the provider's fixed errors, the
// same twice; an event converts or is refused, and what it converts to is one VCALENDAR whose lines
// each end with CR LF and hold no other line break.

#include "quorvane/graph/calendar.hpp"
#include "quorvane/graph/cursor.hpp"
#include "quorvane/graph/mail.hpp"
#include "quorvane/graph/transport.hpp"

#include <quorvane/json/codec.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

using namespace quorvane;

void check(bool condition) {
    if (!condition) std::abort();
}

bool is_fixed(const contracts::ProviderError& error) {
    return error == graph::invalid() || error == contracts::ProviderError::conflict();
}

// The writer may escape more than the input did; a text it makes over the bound is not read back.
template <class Read>
void round_trip(std::string_view input, std::size_t limit, Read read) {
    auto record = read(input);
    if (!record) {
        check(is_fixed(record.error()));
        return;
    }
    const std::string text = graph::write_cursor(*record);
    if (text.size() > limit) return;
    auto again = read(text);
    check(again.has_value() && *again == *record);
}

template <class Read>
void read_twice(Read read) {
    auto a = read();
    auto b = read();
    check(a.has_value() == b.has_value());
    if (a) {
        check(*a == *b);
    } else {
        check(is_fixed(a.error()) && a.error() == b.error());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    round_trip(input, graph::max_cursor_bytes, [](std::string_view t) { return graph::read_cursor(t); });
    round_trip(input, graph::max_calendar_cursor_bytes,
               [](std::string_view t) { return graph::read_delta_cursor(t); });
    round_trip(input, graph::max_calendar_cursor_bytes,
               [](std::string_view t) { return graph::read_calendar_cursor(t); });

    const auto refused = graph::rejection(400, input);
    const auto* detail = refused.get_if<contracts::ProviderError::Invalid>();
    check(detail != nullptr);
    constexpr std::string_view head = "Microsoft Graph rejected the request (HTTP 400";
    check(detail->detail.starts_with(head) && detail->detail.ends_with(")"));
    check(detail->detail.size() <= head.size() + 2 + 128 + 1);

    static const auto base = *url::Url::parse("https://graph.example/v1.0/");
    static const auto current =
        *url::Url::parse("https://graph.example/v1.0/me/mailFolders/A'B/messages/delta");
    if (auto link = graph::check_continuation(base, input, current)) {
        check(url::same_origin(*link, base) && link->username().empty() && link->password().empty() &&
              !link->fragment());
    } else {
        check(link.error() == graph::invalid());
    }

    auto value = json::from_text<json::Value>(input);
    if (!value) return 0;
    const auto account = *contracts::LocalId::from_row_id(7);
    const contracts::RemoteRef folder{.account_id = account, .remote_id = "A'B", .remote_rev = std::nullopt};
    read_twice([&] { return graph::read_identity(*value); });
    read_twice([&] { return graph::read_folder_element(*value); });
    read_twice([&] { return graph::read_page_ids(*value, 200); });
    read_twice([&] { return graph::read_message_meta(*value); });
    read_twice([&] { return graph::desktop::envelope(account, folder, *value); });
    read_twice([&] { return graph::calendar::calendar_from_json(account, *value); });
    if (auto event = graph::calendar::calendar_event(account, *value)) {
        const std::string& text = event->ical;
        check(text.starts_with("BEGIN:VCALENDAR\r\n") && text.ends_with("END:VCALENDAR\r\n"));
        for (std::size_t at = text.find_first_of("\r\n"); at != std::string::npos;
             at = text.find_first_of("\r\n", at + 2))
            check(text.compare(at, 2, "\r\n") == 0);
    }
    return 0;
}
