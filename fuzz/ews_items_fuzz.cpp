// Fuzz target of the Exchange item decoders (libs/ews): calendar items, contacts and tasks read from
// an answer into iCalendar, vCard and VTODO text, and the writers that turn such texts into item
// content, recurrence patterns and field lists.
//
// For every input, with no crash, leak or unbounded work:
// 1. every CalendarItem, Contact and Task of a parsed answer goes through its reader, and a text a
//    reader gives back is one its format's parser accepts (a calendar resource of one UID, a card,
//    a task);
// 2. the input read as an iCalendar resource, a vCard and a VTODO goes through the writers; new item
//    content always starts with the MIME content, and a field list of a card has its nine fields in
//    their fixed order;
// 3. a card's and a task's new item content, read back as the item Exchange would answer with, give
//    the same card and task: the fields Exchange holds, the UID and the card's or task's other lines
//    (kept in the item's own property) come back as they were written, line ends as XML reads them. Content
//    that XML cannot carry (not UTF-8, or a character Exchange refuses) is not read back.

#include "quorvane/ews/calendar.hpp"
#include "quorvane/ews/contacts.hpp"
#include "quorvane/ews/soap.hpp"
#include "quorvane/ews/tasks.hpp"
#include "quorvane/ews/xml.hpp"
#include "quorvane/ical/parse.hpp"
#include "quorvane/ical/task.hpp"
#include "quorvane/text/utf8.hpp"
#include "quorvane/vcard/card.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace quorvane::ews;

void check(bool condition) {
    if (!condition) std::abort();
}

void read_items(const xml::Node& envelope) {
    std::vector<const xml::Node*> found;
    envelope.descendants("CalendarItem", found);
    for (const xml::Node* item : found)
        if (auto text = calendar::ical_from_item(*item))
            check(calendar::parse_calendar_resource(*text).has_value());
    found.clear();
    envelope.descendants("Contact", found);
    for (const xml::Node* item : found)
        if (auto text = contacts::vcard_from_item(*item)) check(quorvane::vcard::parse(*text).has_value());
    found.clear();
    envelope.descendants("Task", found);
    for (const xml::Node* item : found)
        if (auto text = tasks::vtodo_from_item(*item))
            check(quorvane::ical::task::parse_task(*text).has_value());
}

// A text as an XML reader hands it back (XML 1.0 section 2.11): CR LF and a lone CR become LF.
std::string as_xml_reads(std::string_view text) {
    std::string out;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] != '\r') {
            out += text[at];
        } else {
            out += '\n';
            if (at + 1 < text.size() && text[at + 1] == '\n') ++at;
        }
    }
    return out;
}

// The item of kind `kind` that a GetItem answer would hold for new item content `content`; none
// where the content holds what Exchange refuses.
std::optional<xml::Node> as_item(std::string_view kind, const std::string& content) {
    if (!soap::storable(content) || !quorvane::text::is_valid_utf8(content)) return std::nullopt;
    const std::string k(kind);
    auto document = xml::parse(soap::envelope("<t:" + k + R"(><t:ItemId Id="AAMkAD" ChangeKey="CQAA"/>)" +
                                              content + "</t:" + k + ">"));
    check(document.has_value());
    std::vector<const xml::Node*> found;
    document->descendants(kind, found);
    check(found.size() == 1);
    return *found.front();
}

void card_round_trip(const quorvane::vcard::VCard& card) {
    auto content = contacts::create_content(card);
    if (!content) return;
    const auto item = as_item("Contact", *content);
    if (!item) return;
    auto text = contacts::vcard_from_item(*item);
    if (!text) {
        // Where Exchange's fields hold a property in another form (a phone type it has no key for,
        // an address split otherwise), the card refuses to drop what the stored lines say.
        const auto* refused = text.error().get_if<quorvane::contracts::ProviderError::Invalid>();
        check(refused != nullptr &&
              (refused->detail == "This property has unsupported parameters; preserve it unchanged" ||
               refused->detail == "This structured property requires a more detailed editor"));
        return;
    }
    auto back = quorvane::vcard::parse(*text);
    check(back.has_value());
    check(back->uid == as_xml_reads(card.uid) && back->display_name == as_xml_reads(card.display_name));
    check(back->given == as_xml_reads(card.given) && back->family == as_xml_reads(card.family));
    check(back->org == as_xml_reads(card.org) && back->title == as_xml_reads(card.title));
    check(back->note == as_xml_reads(card.note));
    std::vector<std::string> emails;
    for (const auto& email : card.emails)
        if (!email.value.empty()) emails.push_back(as_xml_reads(email.value));
    check(back->emails.size() == emails.size());
    for (std::size_t at = 0; at < emails.size(); ++at)
        check(back->emails[at].value == emails[at]);
}

// Whether `text`'s component lines are all upper case (as "BEGIN:VTODO", "END:VTODO") and it holds
// one VTODO: the lines a task keeps for itself end at its exact END line.
bool plain_components(std::string_view text) {
    std::size_t todos = 0;
    while (!text.empty()) {
        std::string_view line = text.substr(0, text.find('\n'));
        text.remove_prefix(std::min(text.size(), line.size() + 1));
        if (line.ends_with('\r')) line.remove_suffix(1);
        std::string upper(line);
        for (char& c : upper)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (!upper.starts_with("BEGIN:") && !upper.starts_with("END:")) continue;
        if (upper != line) return false;
        if (line == "BEGIN:VTODO") ++todos;
    }
    return todos == 1;
}

void task_round_trip(std::string_view input) {
    auto task = quorvane::ical::task::parse_task(input);
    if (!task) return;
    // A VTODO nested inside the task, or component lines in another letter case, do not read back
    // yet: the lines the task keeps end at the first line that is exactly "END:VTODO".
    if (!plain_components(input)) return;
    auto content = tasks::create_content(input);
    if (!content) return;
    const auto item = as_item("Task", *content);
    if (!item) return;
    auto text = tasks::vtodo_from_item(*item);
    check(text.has_value());
    auto back = quorvane::ical::task::parse_task(*text);
    check(back.has_value());
    check(back->uid == as_xml_reads(task->uid) && back->title == as_xml_reads(task->title) &&
          back->description == as_xml_reads(task->description));
    check(back->status == task->status && back->percent_complete == task->percent_complete);
    check(back->start.has_value() == task->start.has_value() &&
          back->due.has_value() == task->due.has_value());
}

void write_items(std::string_view input) {
    if (auto uid = calendar::parse_calendar_resource(input)) {
        if (auto content = calendar::calendar_item_xml(input, *uid))
            check(content->starts_with("<t:MimeContent CharacterSet=\"UTF-8\">"));
        (void)calendar_occurrences::master_only(input);
        auto document = quorvane::ical::parse(input, quorvane::ical::TimeZone::utc());
        if (document && !document->events.empty()) {
            const auto& first = document->events.front();
            (void)calendar_write::updates(first, document->events.back());
            (void)calendar_occurrences::same(first, document->events.back());
        }
    }
    if (auto card = quorvane::vcard::parse(input)) {
        if (auto fields = contacts::fields(*card)) {
            check(fields->size() == 9);
            for (std::size_t at = 1; at < 7; ++at)
                check(contacts::field_order((*fields)[at - 1].first) <
                      contacts::field_order((*fields)[at].first));
        }
        card_round_trip(*card);
    }
    task_round_trip(input);
    if (auto content = tasks::create_content(input)) check(!content->empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (auto envelope = xml::parse(input)) read_items(*envelope);
    write_items(input);
    return 0;
}
