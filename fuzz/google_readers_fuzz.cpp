// Fuzz target of the Google JSON readers (libs/google): the member readers, the Gmail message readers
// that turn a message's metadata form into an envelope's parts, compound references, label names and
// the checkpoint records.
//
// For every input:
// 1. A compound reference that splits packs back into the same text's two ids: split(compound(a, b))
//    gives a and b again.
// 2. The label name rule and the system-folder table answer without failing.
// For every input that parses as JSON:
// 3. The member readers agree: string() succeeds exactly when text() is not empty, with that text.
// 4. The message readers answer, and the membership rules hold: a message always belongs to the
//    whole mailbox, and to All Mail exactly when it is in neither Trash nor Spam.
// 5. A checkpoint record that reads writes a text that reads back as the same record; a value with
//    a cursor has one of 67 characters.
// 6. A Google event converts or is refused; the lines it converts to never hold a line break, so no
//    member of an event can add a property of its own. A person converts to a card that reads back
//    with the UID the person carries, or is refused. A task converts to a VTODO or is refused; one
//    that converts holds only the lines the converter writes and reads back with the task's title.
// For every input read as iCalendar text:
// 7. An event body, when the text converts, holds the attendee array and the reminder overrides the
//    write core relies on; a task body holds exactly its five members and reads back as the same
//    task (UID, title, notes, completion, due date); a person body carries the card's UID and the
//    card itself in its client data.

#include "quorvane/google/calendar_convert.hpp"
#include "quorvane/google/checkpoint_record.hpp"
#include "quorvane/google/contact_convert.hpp"
#include "quorvane/google/envelopes.hpp"
#include "quorvane/google/labels.hpp"
#include "quorvane/google/readers.hpp"
#include "quorvane/google/task_convert.hpp"

#include <quorvane/ical/task.hpp>
#include <quorvane/json/codec.hpp>
#include <quorvane/vcard/card.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace quorvane;
using namespace quorvane::google;

void check(bool condition) {
    if (!condition) std::abort();
}

void members(const json::Value& value) {
    for (const std::string_view member : {"id", "raw", "nextPageToken", "emailAddress", "name"}) {
        const std::string read = google::text(value, member);
        const auto strict = string(value, member);
        check(strict.has_value() == !read.empty());
        if (strict) check(*strict == read);
        (void)array(value, member);
    }
}

void message(const json::Value& value) {
    (void)received_at(value);
    (void)header_block(value);
    (void)label_flags(value);
    const LabelNames names{{"Label_1", "Werk"}, {"Label_2", "Quorvane/Answered"}};
    (void)user_label_names(value, names);
    (void)labels_unknown(value, names);
    (void)has_attachment(value["payload"]);
    (void)message_ids(array(value, "messages"));
    const contracts::Flags flags = label_flags(value);
    check(belongs_to_folder(value, any_mail_id));
    check(belongs_to_folder(value, all_mail_id) == (!flags.deleted && !flags.junk));
    for (const std::string_view folder : {"INBOX", "TRASH", "SPAM", "Label_1"})
        (void)belongs_to_folder(value, folder);
}

void checkpoints(std::string_view input, const json::Value& value) {
    (void)read_id_set(value);
    const auto cursor = checkpoint_cursor(value);
    if (cursor) check(cursor->size() == 67);
    auto record = json::from_text<Checkpoint>(input);
    if (!record) return;
    const std::string written = json::to_text(*record);
    const auto again = json::from_text<Checkpoint>(written);
    check(again.has_value() && *again == *record);
}

void event(const json::Value& value) {
    const std::optional<std::string> zone = google::text(value, "timeZone").empty()
                                                ? std::nullopt
                                                : std::optional<std::string>(google::text(value, "timeZone"));
    const auto lines =
        calendar::event_lines(value, google::text(value, "iCalUID"), array(value, "defaultReminders"), zone);
    if (!lines) return;
    for (const auto& line : *lines)
        check(line.find_first_of("\r\n") == std::string::npos);
}

void person(const json::Value& value) {
    const auto card = contacts::contact_vcard(value);
    if (!card) return;
    const auto read = vcard::parse(*card);
    check(read.has_value());
    const auto uid = contacts::custom(value, contacts::uid_key);
    if (uid && !uid->empty() && !contacts::custom(value, contacts::vcard_key)) check(read->uid == *uid);
}

void task(const json::Value& value) {
    const auto text = tasks::task_text(value, google::text(value, "id"));
    if (!text) return;
    std::string_view rest = *text;
    check(rest.ends_with("\r\n"));
    while (!rest.empty()) {
        const auto end = rest.find("\r\n");
        const std::string_view line = rest.substr(0, end);
        check(line.find_first_of("\r\n") == std::string_view::npos);
        const std::string_view name = line.substr(0, line.find_first_of(":;"));
        check(name == "BEGIN" || name == "END" || name == "VERSION" || name == "PRODID" || name == "UID" ||
              name == "SUMMARY" || name == "DESCRIPTION" || name == "STATUS" || name == "PERCENT-COMPLETE" ||
              name == "DUE" || name == "COMPLETED");
        rest.remove_prefix(end + 2);
    }
    const auto read = ical::task::parse_task(*text);
    check(read.has_value());
    std::string title = google::text(value, "title");
    std::erase(title, '\r');
    check(read->title == title);
}

void bodies(std::string_view input) {
    if (const auto converted = calendar::event_body(input)) {
        const json::Value& body = converted->body;
        check(body["attendees"].is_array());
        check(body["reminders"]["overrides"].is_array());
    }
    if (const auto body = contacts::contact_body(input, std::nullopt)) {
        const auto card = vcard::parse(input);
        check(card.has_value() && contacts::custom(*body, contacts::uid_key) == card->uid);
        check(contacts::custom(*body, contacts::vcard_key).has_value());
    }
    if (const auto task = tasks::task_body(input)) {
        check(task->as_object() != nullptr && task->as_object()->size() == 5);
        // The body read back as Google answers it is the same task, as far as Google holds one.
        const auto sent = ical::task::parse_task(input);
        check(sent.has_value());
        const auto text = tasks::task_text(*task, sent->uid);
        check(text.has_value());
        const auto back = ical::task::parse_task(*text);
        check(back.has_value() && back->uid == sent->uid);
        check(back->title == sent->title && back->description == sent->description);
        check((back->status == ical::task::TaskStatus::Completed) ==
              (sent->status == ical::task::TaskStatus::Completed));
        check(back->due.has_value() == sent->due.has_value());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (const auto pair = split(input)) {
        const auto back = split(compound(pair->first, pair->second));
        check(back.has_value() && *back == *pair);
    }
    (void)valid_name(input);
    (void)system_folder(input);
    (void)hidden_label(input);
    (void)escape(input);
    bodies(input);

    const auto value = json::from_text<json::Value>(input);
    if (!value) return 0;
    members(*value);
    message(*value);
    checkpoints(input, *value);
    event(*value);
    person(*value);
    task(*value);
    return 0;
}
