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
//    their fixed order; the master-only text of a calendar reads as its series masters alone,
//    without overrides or exclusions;
// 3. a card's and a task's new item content, read back as the item Exchange would answer with, give
//    the same card and task: the fields Exchange holds, the UID and the card's or task's other lines
//    (kept in the item's own property) come back exactly as they were written, a task's start and
//    due as the same date or instant and its priority as the same number. Content that a
//    request cannot carry (text that soap::storable refuses) is not read back. A card's fields
//    alone, read back without the stored card, give its addresses part by part where Exchange
//    holds the part.

#include "property.hpp"
#include "quorvane/ews/calendar.hpp"
#include "quorvane/ews/contacts.hpp"
#include "quorvane/ews/soap.hpp"
#include "quorvane/ews/tasks.hpp"
#include "quorvane/ews/xml.hpp"
#include "quorvane/ical/parse.hpp"
#include "quorvane/ical/task.hpp"
#include "quorvane/vcard/card.hpp"
#include "quorvane/vcard/content_line.hpp"
#include "quorvane/vcard/text_escape.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using quorvane::fuzzing::require;

using namespace quorvane::ews;

void read_items(const xml::Node& envelope) {
    std::vector<const xml::Node*> found;
    envelope.descendants("CalendarItem", found);
    for (const xml::Node* item : found)
        if (auto text = calendar::ical_from_item(*item))
            require(calendar::parse_calendar_resource(*text).has_value());
    found.clear();
    envelope.descendants("Contact", found);
    for (const xml::Node* item : found)
        if (auto text = contacts::vcard_from_item(*item)) require(quorvane::vcard::parse(*text).has_value());
    found.clear();
    envelope.descendants("Task", found);
    for (const xml::Node* item : found)
        if (auto text = tasks::vtodo_from_item(*item))
            require(quorvane::ical::task::parse_task(*text).has_value());
}

// The item of kind `kind` that a GetItem answer would hold for new item content `content`; none
// where the content holds what Exchange refuses. The answer carries the content as our request
// wrote it, so the texts come back exactly as they went (a CR included); what Exchange itself may do
// to a text it stores is not modeled.
std::optional<xml::Node> as_item(std::string_view kind, const std::string& content) {
    if (!soap::storable(content)) return std::nullopt;
    const std::string k(kind);
    auto document = xml::parse(soap::envelope("<t:" + k + R"(><t:ItemId Id="AAMkAD" ChangeKey="CQAA"/>)" +
                                              content + "</t:" + k + ">"));
    require(document.has_value());
    std::vector<const xml::Node*> found;
    document->descendants(kind, found);
    require(found.size() == 1);
    return *found.front();
}

// A card's text as a vCard text carries it: the vCard writer leaves a CR out (RFC 6350 writes a line
// break as "\n"), so a CR that a card was read with does not come back, whatever the XML carries.
std::string as_card_writes(std::string_view text) {
    std::string out(text);
    std::erase(out, '\r');
    return out;
}

// The parts of each ADR line of a card, cut where the line's value has an unescaped ";".
std::vector<std::vector<std::string>> address_parts(const quorvane::vcard::VCard& card) {
    std::vector<std::vector<std::string>> parts;
    for (const std::string& line : card.lines) {
        const auto split = quorvane::vcard::split_property(line);
        if (!split || quorvane::vcard::property_name(split->head) != "ADR") continue;
        parts.push_back(quorvane::vcard::split_structured(split->value));
        parts.back().resize(std::max<std::size_t>(parts.back().size(), 7));
    }
    return parts;
}

// Exchange's own fields of a card, read without the stored card: each address's locality, region,
// postal code and country, and a street without post office box or extended address, come back
// as the card's ADR line has them.
void card_fields_read_back(const quorvane::vcard::VCard& card) {
    auto fields = contacts::fields(card);
    if (!fields) return;
    std::string content;
    for (const auto& [uri, fragment] : *fields)
        content += fragment;
    const auto item = as_item("Contact", content);
    if (!item) return;
    auto text = contacts::vcard_from_item(*item);
    require(text.has_value());
    auto back = quorvane::vcard::parse(*text);
    require(back.has_value());
    const auto sent = address_parts(card);
    const auto read = address_parts(*back);
    require(sent.size() == read.size());
    for (std::size_t at = 0; at < sent.size(); ++at) {
        for (std::size_t part = 3; part < 7; ++part)
            require(read[at][part] == as_card_writes(sent[at][part]));
        if (sent[at][0].empty() && sent[at][1].empty()) require(read[at][2] == as_card_writes(sent[at][2]));
    }
}

void card_round_trip(const quorvane::vcard::VCard& card) {
    card_fields_read_back(card);
    auto content = contacts::create_content(card);
    if (!content) return;
    const auto item = as_item("Contact", *content);
    if (!item) return;
    auto text = contacts::vcard_from_item(*item);
    if (!text) {
        // Where Exchange's fields hold a property in another form (a phone type it has no key for,
        // an address split otherwise), the card refuses to drop what the stored lines say.
        const auto* refused = text.error().get_if<quorvane::contracts::ProviderError::Invalid>();
        require(refused != nullptr &&
                (refused->detail == "This property has unsupported parameters; preserve it unchanged" ||
                 refused->detail == "This structured property requires a more detailed editor"));
        return;
    }
    auto back = quorvane::vcard::parse(*text);
    require(back.has_value());
    require(back->uid == as_card_writes(card.uid) && back->display_name == as_card_writes(card.display_name));
    require(back->given == as_card_writes(card.given) && back->family == as_card_writes(card.family));
    require(back->org == as_card_writes(card.org) && back->title == as_card_writes(card.title));
    require(back->note == as_card_writes(card.note));
    std::vector<std::string> emails;
    for (const auto& email : card.emails)
        if (!email.value.empty()) emails.push_back(as_card_writes(email.value));
    require(back->emails.size() == emails.size());
    for (std::size_t at = 0; at < emails.size(); ++at)
        require(back->emails[at].value == emails[at]);
}

void task_round_trip(std::string_view input) {
    auto task = quorvane::ical::task::parse_task(input);
    if (!task) return;
    auto content = tasks::create_content(input);
    if (!content) return;
    const auto item = as_item("Task", *content);
    if (!item) return;
    auto text = tasks::vtodo_from_item(*item);
    require(text.has_value());
    auto back = quorvane::ical::task::parse_task(*text);
    require(back.has_value());
    require(back->uid == task->uid && back->title == task->title && back->description == task->description);
    require(back->status == task->status && back->percent_complete == task->percent_complete);
    // Exchange holds a start and a due as instants and a priority as an importance; the task's own
    // text, kept in the item, says which dates were calendar dates and which number the priority was.
    require(back->start == task->start && back->due == task->due && back->priority == task->priority);
}

void write_items(std::string_view input) {
    if (auto uid = calendar::parse_calendar_resource(input)) {
        if (auto content = calendar::calendar_item_xml(input, *uid))
            require(content->starts_with("<t:MimeContent CharacterSet=\"UTF-8\">"));
        auto document = quorvane::ical::parse(input, quorvane::ical::TimeZone::utc());
        // The master-only text, read as the input is read, holds the input's series masters and
        // nothing else: no override and no exclusion, however their lines are folded.
        const std::string masters_text = calendar_occurrences::master_only(input);
        if (document) {
            const auto masters_in = std::ranges::count_if(
                document->events, [](const quorvane::ical::IcalEvent& e) { return !e.recurrence_id; });
            if (masters_in > 0) {
                auto masters = quorvane::ical::parse(masters_text, quorvane::ical::TimeZone::utc());
                require(masters.has_value() && std::cmp_equal(masters->events.size(), masters_in));
                for (const auto& master : masters->events)
                    require(!master.recurrence_id &&
                            master.recurrence_text.find("\nEXDATE:") == std::string::npos);
            }
        }
        if (document && !document->events.empty()) {
            const auto& first = document->events.front();
            (void)calendar_write::updates(first, document->events.back());
            (void)calendar_occurrences::same(first, document->events.back());
        }
    }
    if (auto card = quorvane::vcard::parse(input)) {
        if (auto fields = contacts::fields(*card)) {
            require(fields->size() == 9);
            for (std::size_t at = 1; at < 7; ++at)
                require(contacts::field_order((*fields)[at - 1].first) <
                        contacts::field_order((*fields)[at].first));
        }
        card_round_trip(*card);
    }
    task_round_trip(input);
    if (auto content = tasks::create_content(input)) require(!content->empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (auto envelope = xml::parse(input)) read_items(*envelope);
    write_items(input);
    return 0;
}
