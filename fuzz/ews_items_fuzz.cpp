// Fuzz target of the Exchange item decoders (libs/ews): calendar items, contacts and tasks read from
// an answer into iCalendar, vCard and VTODO text, and the writers that turn such texts into item
// content, recurrence patterns and field lists.
//
// For every input, with no crash, leak or unbounded work:
// 1. every CalendarItem, Contact and Task of a parsed answer goes through its reader, and a text a
//    reader gives back is one its format's parser accepts (a calendar resource of one UID, a card,
//    a task);
// 2. the input read as an iCalendar resource, a vCard and a VTODO goes through the writers; new item
//    content always starts with the MIME content, and a field list of a card has its nine fields.

#include "quorvane/ews/calendar.hpp"
#include "quorvane/ews/contacts.hpp"
#include "quorvane/ews/tasks.hpp"
#include "quorvane/ews/xml.hpp"
#include "quorvane/ical/parse.hpp"
#include "quorvane/ical/task.hpp"
#include "quorvane/vcard/card.hpp"

#include <cstdint>
#include <cstdlib>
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
        if (auto fields = contacts::fields(*card)) check(fields->size() == 9);
    }
    if (auto content = tasks::create_content(input)) check(!content->empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (auto envelope = xml::parse(input)) read_items(*envelope);
    write_items(input);
    return 0;
}
