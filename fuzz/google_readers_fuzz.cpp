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
//    write core relies on, and read back as Google answers it, unless the reading refuses it, is
//    the same event in what Google holds; a task body holds exactly its five members and reads
//    back as the same task (UID, title, notes, completion and its percentage, due date, completion
//    date); a person body carries the card's UID and the card itself in its client data.
// For every input read as a sequence of choices (choices.hpp), each of these from the input's start:
// 8. Labels: a message's label ids, drawn from the system labels, the inbox categories, user labels,
//    look-alikes and entries that are no texts, give the flags of the label table (UNREAD unseen,
//    STARRED flagged, DRAFT, TRASH deleted, SPAM junk, nothing else); the same labels in another
//    order, repeated, and with labels that carry no flag give the same flags, the same folders and
//    the same answer to whether the label map is out of date.
//    The import's labels of any flags read back as those flags, and the labels of the flags read
//    from any message are that message's flag labels. The system-folder table agrees with the flags
//    (the folder of a label that sets a flag has that flag's role), and no label is both a folder
//    and hidden. A label map that knows every user label of the message leaves none unknown and
//    names them in order; one that lacks one of them does not.
// 9. Headers: a header list read as a header block and the block read back by RFC 5322's rules
//    (unfolding, name up to the colon) give the same names (without case) and values (line breaks
//    as blanks); a name holding a colon or a line break, beginning with a blank or empty, or a
//    value holding NUL is refused. An internalDate of milliseconds in the supported years reads as
//    that instant exactly, with or without a plus sign and leading zeros; one outside them, beyond
//    64 bits, not a text or not decimal is refused. The raw format's text of any bytes (URL-safe,
//    padded or not) reads as those bytes; any text that reads is the encoding of what it reads as.
// 10. A person: the People person drawn from the choices (names, organisation, e-mail addresses,
//    telephone numbers, postal addresses, a note, a UID entry) converts to a card that carries its
//    UID, and that card, written back as the person's update, carries the same names, addresses,
//    numbers, postal address parts, organisation and note (types without the characters a TYPE
//    parameter cannot hold); read back as Google would answer that update, it converts to the
//    same card.

#include "property.hpp"
#include "quorvane/google/calendar_convert.hpp"
#include "quorvane/google/checkpoint_record.hpp"
#include "quorvane/google/contact_convert.hpp"
#include "quorvane/google/envelopes.hpp"
#include "quorvane/google/labels.hpp"
#include "quorvane/google/readers.hpp"
#include "quorvane/google/task_convert.hpp"

#include "choices.hpp"

#include <quorvane/ical/parse.hpp>
#include <quorvane/ical/task.hpp>
#include <quorvane/json/codec.hpp>
#include <quorvane/text/ascii.hpp>
#include <quorvane/text/base64.hpp>
#include <quorvane/vcard/card.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using quorvane::fuzzing::require;

using namespace quorvane;
using namespace quorvane::google;
using fuzzing::Choices;
using json::Value;

// Names the property that failed, so that a crash report says which one without symbols.
void members(const json::Value& value) {
    for (const std::string_view member : {"id", "raw", "nextPageToken", "emailAddress", "name"}) {
        const std::string read = google::text(value, member);
        const auto strict = string(value, member);
        require(strict.has_value() == !read.empty());
        if (strict) require(*strict == read);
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
    require(belongs_to_folder(value, any_mail_id));
    require(belongs_to_folder(value, all_mail_id) == (!flags.deleted && !flags.junk));
    for (const std::string_view folder : {"INBOX", "TRASH", "SPAM", "Label_1"})
        (void)belongs_to_folder(value, folder);
}

void checkpoints(std::string_view input, const json::Value& value) {
    (void)read_id_set(value);
    const auto cursor = checkpoint_cursor(value);
    if (cursor) require(cursor->size() == 67);
    auto record = json::from_text<Checkpoint>(input);
    if (!record) return;
    const std::string written = json::to_text(*record);
    const auto again = json::from_text<Checkpoint>(written);
    require(again.has_value() && *again == *record);
}

void event(const json::Value& value) {
    const std::optional<std::string> zone = google::text(value, "timeZone").empty()
                                                ? std::nullopt
                                                : std::optional<std::string>(google::text(value, "timeZone"));
    const auto lines =
        calendar::event_lines(value, google::text(value, "iCalUID"), array(value, "defaultReminders"), zone);
    if (!lines) return;
    for (const auto& line : *lines)
        require(line.find_first_of("\r\n") == std::string::npos);
}

void person(const json::Value& value) {
    const auto card = contacts::contact_vcard(value);
    if (!card) return;
    const auto read = vcard::parse(*card);
    require(read.has_value());
    const auto uid = contacts::custom(value, contacts::uid_key);
    if (uid && !uid->empty() && !contacts::custom(value, contacts::vcard_key)) require(read->uid == *uid);
}

void task(const json::Value& value) {
    const auto text = tasks::task_text(value, google::text(value, "id"));
    if (!text) return;
    std::string_view rest = *text;
    require(rest.ends_with("\r\n"));
    while (!rest.empty()) {
        const auto end = rest.find("\r\n");
        const std::string_view line = rest.substr(0, end);
        require(line.find_first_of("\r\n") == std::string_view::npos);
        const std::string_view name = line.substr(0, line.find_first_of(":;"));
        require(name == "BEGIN" || name == "END" || name == "VERSION" || name == "PRODID" || name == "UID" ||
                name == "SUMMARY" || name == "DESCRIPTION" || name == "STATUS" ||
                name == "PERCENT-COMPLETE" || name == "DUE" || name == "COMPLETED");
        rest.remove_prefix(end + 2);
    }
    const auto read = ical::task::parse_task(*text);
    require(read.has_value());
    std::string title = google::text(value, "title");
    std::erase(title, '\r');
    require(read->title == title);
}

void bodies(std::string_view input) {
    if (const auto converted = calendar::event_body(input)) {
        const json::Value& body = converted->body;
        require(body["attendees"].is_array());
        require(body["reminders"]["overrides"].is_array());
        // Google keeps the body as sent and adds its own members: read back, unless the reading
        // refuses it, it is the same event in what Google holds (not an attendee's RSVP or a role
        // beyond optional, an alarm's text or a name that is absent rather than empty).
        Value stored = body;
        stored.as_object()->insert_or_assign("id", Value("e1"));
        stored.as_object()->insert_or_assign("iCalUID", Value(converted->uid));
        stored.as_object()->insert_or_assign("etag", Value("\"1\""));
        if (const auto lines =
                calendar::event_lines(stored, converted->uid, {}, std::string("Europe/Berlin"))) {
            const auto sent = ical::parse(input, ical::TimeZone::utc());
            const auto back = ical::parse(canonical(*lines, "VEVENT"), ical::TimeZone::utc());
            require(sent.has_value() && back.has_value() && back->events.size() == 1);
            const ical::IcalEvent& a = sent->events.front();
            const ical::IcalEvent& b = back->events.front();
            require(a.uid == b.uid && a.title == b.title && a.description == b.description &&
                    a.location == b.location);
            require(a.start == b.start && a.end == b.end && a.all_day == b.all_day && a.tz == b.tz);
            require(a.recurrence_text == b.recurrence_text);
            require(a.metadata.has_value() && b.metadata.has_value());
            const ical::EventMetadata& x = *a.metadata;
            const ical::EventMetadata& y = *b.metadata;
            require(x.status == y.status && x.transparency == y.transparency);
            require(x.reminders.size() == y.reminders.size());
            for (std::size_t at = 0; at < x.reminders.size(); ++at)
                require(x.reminders[at].minutes_before == y.reminders[at].minutes_before);
            require(x.organizer.has_value() == y.organizer.has_value());
            if (x.organizer)
                require(x.organizer->email == y.organizer->email &&
                        x.organizer->name.value_or("") == y.organizer->name.value_or(""));
            require(x.attendees.size() == y.attendees.size());
            const auto optional = [](const contracts::Attendee& attendee) {
                return attendee.role == contracts::AttendeeRole::Optional ||
                       attendee.role == contracts::AttendeeRole::NonParticipant;
            };
            for (std::size_t at = 0; at < x.attendees.size(); ++at) {
                const auto& p = x.attendees[at];
                const auto& q = y.attendees[at];
                require(p.address.email == q.address.email &&
                        p.address.name.value_or("") == q.address.name.value_or(""));
                require(p.partstat == q.partstat && optional(p) == optional(q));
            }
        }
    }
    if (const auto body = contacts::contact_body(input, std::nullopt)) {
        const auto card = vcard::parse(input);
        require(card.has_value() && contacts::custom(*body, contacts::uid_key) == card->uid);
        require(contacts::custom(*body, contacts::vcard_key).has_value());
    }
    if (const auto task = tasks::task_body(input)) {
        require(task->as_object() != nullptr && task->as_object()->size() == 5);
        // The body read back as Google answers it is the same task, as far as Google holds one.
        const auto sent = ical::task::parse_task(input);
        require(sent.has_value());
        const auto text = tasks::task_text(*task, sent->uid);
        require(text.has_value());
        const auto back = ical::task::parse_task(*text);
        require(back.has_value() && back->uid == sent->uid);
        require(back->title == sent->title && back->description == sent->description);
        require((back->status == ical::task::TaskStatus::Completed) ==
                (sent->status == ical::task::TaskStatus::Completed));
        require(back->percent_complete == sent->percent_complete);
        require(back->due == sent->due && back->completed_at == sent->completed_at);
    }
}

// ---- Choices shared by the properties below ----

template <class Element>
void shuffle(Choices& in, std::vector<Element>& elements) {
    for (std::size_t i = elements.size(); i > 1; --i)
        std::swap(elements[i - 1], elements[in.byte() % i]);
}

// Up to `most` characters of a text Google may hold: printable ASCII with the characters that
// vCard and header lines treat specially (separators, escapes, line breaks, quotes) and one
// two-byte UTF-8 character.
std::string content(Choices& in, std::size_t most) {
    static constexpr std::array<std::string_view, 12> special{";",  ",",    "\\", ":", "\"", "\n",
                                                              "\r", "\r\n", "\t", " ", "=",  "\xC3\xA9"};
    std::string out;
    const std::size_t length = in.byte() % (most + 1);
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned pick = in.byte();
        if (pick % 4 == 0)
            out += special[(pick / 4) % special.size()];
        else
            out += static_cast<char>(0x20 + in.byte() % 95);
    }
    return out;
}

std::string without(std::string_view text, std::string_view dropped) {
    std::string out;
    for (const char c : text)
        if (dropped.find(c) == std::string_view::npos) out += c;
    return out;
}

// ---- 8. Labels ----

// Labels that carry no flag: the other system labels, the categories, user labels and ids that
// only look like the flag labels.
constexpr std::array<std::string_view, 16> flagless_labels{"INBOX",
                                                           "SENT",
                                                           "IMPORTANT",
                                                           "CHAT",
                                                           "CATEGORY_PERSONAL",
                                                           "CATEGORY_SOCIAL",
                                                           "CATEGORY_UPDATES",
                                                           "CATEGORY_FORUMS",
                                                           "Label_1",
                                                           "Label_2",
                                                           "Label_37",
                                                           "unread",
                                                           "Starred",
                                                           "TRASH ",
                                                           "SPAMMED",
                                                           "Label_UNREAD"};
// The labels of the label table, each with the flag it sets.
constexpr std::array<std::string_view, 5> flag_label_ids{"UNREAD", "STARRED", "DRAFT", "TRASH", "SPAM"};

contracts::Flags table_flags(const std::set<std::string, std::less<>>& labels) {
    return contracts::Flags{.seen = !labels.contains("UNREAD"),
                            .flagged = labels.contains("STARRED"),
                            .answered = false,
                            .forwarded = false,
                            .draft = labels.contains("DRAFT"),
                            .deleted = labels.contains("TRASH"),
                            .junk = labels.contains("SPAM")};
}

Value labelled(const std::vector<Value>& ids) {
    return Value(
        Value::Object{{"id", Value("m1")}, {"labelIds", Value(Value::Array(ids.begin(), ids.end()))}});
}

bool is_user_label(const Value& id) {
    const std::string* text = id.as_string();
    return text != nullptr && text->starts_with("Label_");
}

void labels(Choices& in) {
    // The message's labels: flag labels, flagless ones, generated ids and entries that are no texts.
    std::vector<Value> ids;
    const std::size_t count = in.byte() % 10;
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned pick = in.byte() % 8;
        if (pick < 3)
            ids.emplace_back(flag_label_ids[in.byte() % flag_label_ids.size()]);
        else if (pick < 6)
            ids.emplace_back(flagless_labels[in.byte() % flagless_labels.size()]);
        else if (pick == 6)
            ids.emplace_back(in.byte() % 2 == 0 ? "Label_" + std::to_string(in.number()) : in.letters(6));
        else
            ids.push_back(in.byte() % 2 == 0 ? Value(7) : Value(Value::Object{{"id", Value("SPAM")}}));
    }
    std::set<std::string, std::less<>> present;
    for (const auto& id : ids)
        if (const std::string* text = id.as_string()) present.insert(*text);
    const Value message = labelled(ids);
    const contracts::Flags flags = label_flags(message);
    require(flags == table_flags(present));

    // The same labels reordered and repeated, with flagless ones and entries that are no texts.
    std::vector<Value> again = ids;
    const std::size_t repeats = ids.empty() ? 0 : in.byte() % 4;
    for (std::size_t i = 0; i < repeats; ++i)
        again.push_back(ids[in.byte() % ids.size()]);
    shuffle(in, again);
    const Value reordered = labelled(again);
    std::vector<Value> padded = again;
    for (std::size_t i = in.byte() % 4; i > 0; --i)
        padded.emplace_back(flagless_labels[in.byte() % flagless_labels.size()]);
    padded.emplace_back(nullptr);
    shuffle(in, padded);
    require(label_flags(reordered) == flags && label_flags(labelled(padded)) == flags);
    const Value bare(Value::Object{{"id", Value("m1")}});
    require(label_flags(bare) == contracts::Flags{.seen = true});

    // Folders: the same answer for the reordered labels; a label folder holds the message exactly
    // when it carries the label and is neither in Trash nor in Spam (those two hold what carries
    // them).
    const bool set_aside = present.contains("TRASH") || present.contains("SPAM");
    std::vector<std::string> folders{
        "INBOX", "Label_1", "TRASH", "SPAM", "STARRED", std::string(all_mail_id), std::string(any_mail_id)};
    for (const auto& id : present)
        folders.push_back(id);
    for (const auto& folder : folders) {
        const bool in_folder = belongs_to_folder(message, folder);
        require(belongs_to_folder(reordered, folder) == in_folder);
        if (folder == any_mail_id)
            require(in_folder);
        else if (folder == all_mail_id)
            require(in_folder == !set_aside);
        else if (folder == "TRASH" || folder == "SPAM")
            require(in_folder == present.contains(folder));
        else
            require(in_folder == (present.contains(folder) && !set_aside));
    }

    // Both directions: the import's labels of any flags read back as those flags, and the flags of
    // any message give back its flag labels (DRAFT aside: the import never sets it).
    const contracts::Flags chosen{.seen = in.byte() % 2 == 0,
                                  .flagged = in.byte() % 2 == 0,
                                  .answered = false,
                                  .forwarded = false,
                                  .draft = false,
                                  .deleted = in.byte() % 2 == 0,
                                  .junk = in.byte() % 2 == 0};
    std::vector<Value> chosen_ids;
    for (const auto& label : flag_labels(chosen))
        chosen_ids.emplace_back(label);
    require(label_flags(labelled(chosen_ids)) == chosen);
    std::vector<std::string> expected_back;
    for (const std::string_view label : {"UNREAD", "STARRED", "SPAM", "TRASH"})
        if (present.contains(label)) expected_back.emplace_back(label);
    require(flag_labels(flags) == expected_back);

    // The system-folder table and the hidden labels agree with the label table: the folder of a
    // label that sets a flag has that flag's role, and a label that sets no flag on its own
    // leaves the flags as a message without labels has them.
    for (const auto& id : present) {
        const contracts::Flags one = label_flags(labelled({Value(id)}));
        const auto folder = system_folder(id);
        if (folder) require(folder->label_id == id && !hidden_label(id));
        const auto role = folder ? std::optional(folder->role) : std::nullopt;
        require(one.flagged == (role == contracts::FolderRole::Flagged));
        require(one.junk == (role == contracts::FolderRole::Junk));
        require(one.deleted == (role == contracts::FolderRole::Trash));
        require(one.draft == (role == contracts::FolderRole::Drafts));
        require(!one.seen == (id == "UNREAD"));
        if (id == "UNREAD") require(hidden_label(id));
    }

    // Label names: a map that knows every user label of the message leaves none unknown and
    // names them in the order of the labels; without one of them the map is out of date.
    LabelNames names{{"Label_1", "Werk"}};
    std::vector<std::string> expected_names;
    for (const auto& id : ids) {
        if (!is_user_label(id)) continue;
        const std::string name = "name of " + *id.as_string();
        names.insert_or_assign(*id.as_string(), name);
        expected_names.push_back(name);
    }
    for (const Value* message_form : {&message, &reordered})
        require(!labels_unknown(*message_form, names));
    require(user_label_names(message, names) == expected_names);
    require(labels_unknown(message, LabelNames{}));
    const auto first_user = std::ranges::find_if(ids, is_user_label);
    if (first_user != ids.end()) {
        LabelNames lacking = names;
        lacking.erase(*first_user->as_string());
        require(labels_unknown(message, lacking) && labels_unknown(reordered, lacking));
    }
}

// ---- 9. Headers, the received date and the raw format ----

// The fields of a header block as RFC 5322 section 2.2 reads them: lines end in CR LF, a line
// that begins with a blank continues the field before it (section 2.2.3), the name ends at the
// first colon (blanks before it are the obsolete syntax's), and the empty line ends the block.
// None when the block is not such a block.
std::optional<std::vector<std::pair<std::string, std::string>>> read_block(std::string_view block) {
    std::vector<std::string> fields;
    while (true) {
        const auto end = block.find("\r\n");
        if (end == std::string_view::npos) return std::nullopt;
        const std::string_view line = block.substr(0, end);
        block.remove_prefix(end + 2);
        if (line.empty()) break;
        if (line.front() == ' ' || line.front() == '\t') {
            if (fields.empty()) return std::nullopt;
            fields.back().append(line);
        } else {
            fields.emplace_back(line);
        }
    }
    if (!block.empty()) return std::nullopt;
    std::vector<std::pair<std::string, std::string>> read;
    for (const std::string& field : fields) {
        const auto colon = field.find(':');
        if (colon == std::string::npos) return std::nullopt;
        std::string name = field.substr(0, colon);
        while (name.ends_with(' ') || name.ends_with('\t'))
            name.pop_back();
        std::string_view value = std::string_view(field).substr(colon + 1);
        while (value.starts_with(' ') || value.starts_with('\t'))
            value.remove_prefix(1);
        read.emplace_back(std::move(name), std::string(value));
    }
    return read;
}

void headers(Choices& in) {
    Value::Array list;
    std::vector<std::pair<std::string, std::string>> expected;
    bool refused = false;
    const std::size_t count = in.byte() % 8;
    for (std::size_t i = 0; i < count; ++i) {
        std::string name;
        if (in.byte() % 2 == 0) {
            name = metadata_headers[in.byte() % metadata_headers.size()];
            // Names are read without case.
            for (char& c : name)
                if (in.byte() % 4 == 0 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
                    c = static_cast<char>(c ^ 0x20);
        } else {
            // A field name of RFC 5322: printable ASCII without the colon.
            for (std::size_t n = 1 + in.byte() % 12; n > 0; --n) {
                char c = static_cast<char>(0x21 + in.byte() % 94);
                if (c == ':') c = '-';
                name += c;
            }
        }
        std::string value = content(in, 30);
        switch (in.byte() % 16) {
            case 0:
                name.insert(in.byte() % (name.size() + 1), 1, "\r\n:"[in.byte() % 3]);
                break;
            case 1:
                name.clear();
                break;
            case 2:
                value.insert(in.byte() % (value.size() + 1), 1, '\0');
                break;
            case 3:
                name.insert(0, 1, " \t"[in.byte() % 2]);
                break;
            case 4:
                name.append(1, " \t"[in.byte() % 2]);
                break;
            default:
                break;
        }
        refused = refused || name.empty() || name.find_first_of("\r\n:") != std::string::npos ||
                  name.starts_with(' ') || name.starts_with('\t') || value.find('\0') != std::string::npos;
        std::string blanked = value;
        std::ranges::replace(blanked, '\r', ' ');
        std::ranges::replace(blanked, '\n', ' ');
        std::string_view kept = blanked;
        while (kept.starts_with(' ') || kept.starts_with('\t'))
            kept.remove_prefix(1);
        std::string trimmed_name = name;
        while (trimmed_name.ends_with(' ') || trimmed_name.ends_with('\t'))
            trimmed_name.pop_back();
        expected.emplace_back(text::ascii_lower(trimmed_name), std::string(kept));
        list.emplace_back(Value::Object{{"name", Value(name)}, {"value", Value(value)}});
    }
    const Value message(Value::Object{
        {"id", Value("m1")}, {"payload", Value(Value::Object{{"headers", Value(std::move(list))}})}});
    const auto block = header_block(message);
    require(block.has_value() == !refused);
    if (!block) return;
    auto read = read_block(*block);
    require(read.has_value());
    for (auto& field : *read)
        field.first = text::ascii_lower(field.first);
    require(*read == expected);
}

void received(Choices& in) {
    // Milliseconds near the supported years' ends, near 1970 and anywhere in 64 bits.
    constexpr std::int64_t first = text::Instant::min_unix_seconds * 1000;
    constexpr std::int64_t last = text::Instant::max_unix_seconds * 1000 + 999;
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i)
        bits = bits << 8 | in.byte();
    const auto offset = static_cast<std::int64_t>(bits % 4096) - 2048;
    std::int64_t ms = 0;
    switch (in.byte() % 4) {
        case 0:
            ms = first + offset;
            break;
        case 1:
            ms = last + offset;
            break;
        case 2:
            ms = offset * 1000003;
            break;
        default:
            ms = static_cast<std::int64_t>(bits);
            break;
    }
    const bool in_range = ms >= first && ms <= last;
    std::string digits = std::to_string(ms < 0 ? -(ms + 1) : ms);
    if (ms < 0) {
        // |ms| as text, without overflowing at the most negative value.
        std::string magnitude = digits;
        int carry = 1;
        for (auto it = magnitude.rbegin(); it != magnitude.rend() && carry != 0; ++it) {
            const int d = *it - '0' + carry;
            *it = static_cast<char>('0' + d % 10);
            carry = d / 10;
        }
        if (carry != 0) magnitude.insert(magnitude.begin(), '1');
        digits = magnitude;
    }
    std::string written = std::string(in.byte() % 4, '0') + digits;
    if (ms < 0)
        written.insert(0, "-");
    else if (in.byte() % 2 == 0)
        written.insert(0, "+");
    const auto read = [](Value date) {
        return received_at(Value(Value::Object{{"id", Value("m1")}, {"internalDate", std::move(date)}}));
    };
    const auto instant = read(Value(written));
    require(instant.has_value() == in_range);
    if (instant) {
        require(instant->nanoseconds() % 1000000 == 0);
        require(instant->unix_seconds() * 1000 + instant->nanoseconds() / 1000000 == ms);
    }
    // Beyond 64 bits, not decimal, empty, a bare sign or a number: refused, never wrapped.
    if (ms != 0) require(!read(Value(written + "0000000000000000000")));
    require(!read(Value(written + std::string(1, static_cast<char>("x .e"[in.byte() % 4])))));
    for (const std::string_view bad : {"", "-", "+", "--1", " 1"})
        require(!read(Value(bad)));
    require(!read(Value(static_cast<double>(ms % 1000000))));
    require(!read(Value(nullptr)));
}

void raw(Choices& in, std::string_view input) {
    std::string bytes;
    for (std::size_t n = in.byte() % 64; n > 0; --n)
        bytes += static_cast<char>(in.byte());
    using text::Base64Alphabet;
    using text::Base64Padding;
    const std::string plain = text::base64_encode(bytes, Base64Alphabet::url_safe, Base64Padding::without);
    const std::string padded = text::base64_encode(bytes, Base64Alphabet::url_safe, Base64Padding::with);
    for (const std::string& encoded : {plain, padded}) {
        const auto read = raw_bytes(encoded);
        require(read.has_value() && *read == bytes);
    }
    const std::string standard = text::base64_encode(bytes, Base64Alphabet::standard, Base64Padding::without);
    if (standard.find_first_of("+/") != std::string::npos) require(!raw_bytes(standard));
    // Any text that reads is the unpadded encoding of what it reads as.
    if (const auto read = raw_bytes(input)) {
        std::string_view unpadded = input;
        while (unpadded.ends_with('='))
            unpadded.remove_suffix(1);
        require(text::base64_encode(*read, Base64Alphabet::url_safe, Base64Padding::without) == unpadded);
    }
}

// ---- 10. A person ----

Value labelled_entry(Choices& in) {
    return Value(Value::Object{{"type", Value(content(in, 8))}, {"value", Value(content(in, 24))}});
}

constexpr std::array<std::string_view, 7> address_parts{"poBox",  "extendedAddress", "streetAddress", "city",
                                                        "region", "postalCode",      "country"};

void person_round_trip(Choices& in) {
    Value::Object person{{"resourceName", Value("people/c" + std::to_string(in.number()))}};
    std::string uid;
    if (in.byte() % 2 == 0) {
        // The UIDs this system writes: printable, without line breaks.
        uid = in.printable(1 + in.byte() % 20);
        person.emplace("clientData", Value(Value::Array{Value(Value::Object{{"key", Value(contacts::uid_key)},
                                                                            {"value", Value(uid)}})}));
    }
    const std::string display = content(in, 20);
    const std::string given = content(in, 12);
    const std::string family = content(in, 12);
    if (in.byte() % 4 != 0)
        person.emplace("names", Value(Value::Array{Value(Value::Object{{"displayName", Value(display)},
                                                                       {"givenName", Value(given)},
                                                                       {"familyName", Value(family)}})}));
    const bool named = person.contains("names");
    const std::string org = content(in, 12);
    const std::string title = content(in, 12);
    if (in.byte() % 2 == 0)
        person.emplace(
            "organizations",
            Value(Value::Array{Value(Value::Object{{"name", Value(org)}, {"title", Value(title)}})}));
    const bool organised = person.contains("organizations");
    for (const std::string_view member : {"emailAddresses", "phoneNumbers"}) {
        Value::Array entries;
        for (std::size_t n = in.byte() % 4; n > 0; --n)
            entries.push_back(labelled_entry(in));
        person.emplace(std::string(member), Value(std::move(entries)));
    }
    Value::Array addresses;
    for (std::size_t n = in.byte() % 3; n > 0; --n) {
        Value::Object address{{"type", Value(content(in, 8))}};
        for (const auto part : address_parts)
            if (in.byte() % 4 != 0) address.emplace(std::string(part), Value(content(in, 16)));
        addresses.emplace_back(std::move(address));
    }
    person.emplace("addresses", Value(std::move(addresses)));
    const std::string note = content(in, 30);
    if (in.byte() % 2 == 0)
        person.emplace("biographies", Value(Value::Array{Value(Value::Object{{"value", Value(note)}})}));
    const bool noted = person.contains("biographies");
    const Value sent_person(std::move(person));

    const auto card_text = contacts::contact_vcard(sent_person);
    // A person named without line breaks has a card.
    if (named && !without(display, "\r").empty()) require(card_text.has_value());
    if (!card_text) return;
    const auto card = vcard::parse(*card_text);
    require(card.has_value());
    require(card->uid == (uid.empty() ? google::text(sent_person, "resourceName") + "@google" : uid));

    // The card written back as this person's update carries what the person held.
    const auto body = contacts::contact_body(*card_text, sent_person);
    require(body.has_value());
    const Value& name = (*body)["names"][0];
    require(google::text(name, "givenName") == (named ? without(given, "\r") : ""));
    require(google::text(name, "familyName") == (named ? without(family, "\r") : ""));
    require(google::text(name, "unstructuredName") == card->display_name);
    const Value& organisation = (*body)["organizations"][0];
    require(google::text(organisation, "name") == (organised ? without(org, "\r") : ""));
    require(google::text(organisation, "title") == (organised ? without(title, "\r") : ""));
    require(google::text((*body)["biographies"][0], "value") == (noted ? without(note, "\r") : ""));
    for (const std::string_view member : {"emailAddresses", "phoneNumbers"}) {
        const auto sent = array(sent_person, member);
        const auto written = array(*body, member);
        require(sent.size() == written.size());
        for (std::size_t i = 0; i < sent.size(); ++i) {
            require(google::text(written[i], "type") == without(google::text(sent[i], "type"), "\r\n\";:\\"));
            const std::string value = without(google::text(sent[i], "value"), "\r");
            // A telephone number's "tel:" is the URI form of the vCard value, not part of the number.
            if (member == "phoneNumbers" && value.starts_with("tel:")) continue;
            require(google::text(written[i], "value") == value);
        }
    }
    const auto sent_addresses = array(sent_person, "addresses");
    const auto written_addresses = array(*body, "addresses");
    require(sent_addresses.size() == written_addresses.size());
    for (std::size_t i = 0; i < sent_addresses.size(); ++i) {
        require(google::text(written_addresses[i], "type") ==
                without(google::text(sent_addresses[i], "type"), "\r\n\";:\\"));
        for (const auto part : address_parts)
            require(google::text(written_addresses[i], part) ==
                    without(google::text(sent_addresses[i], part), "\r"));
    }
    require(contacts::custom(*body, contacts::uid_key) == card->uid);
    const auto stored = contacts::custom(*body, contacts::vcard_key);
    require(stored.has_value() && vcard::same_card(*card_text, *stored));

    // Google's answer to that update (with the display name it derives from the unstructured one)
    // converts to the same card.
    Value answered = *body;
    answered.as_object()->insert_or_assign("resourceName", sent_person["resourceName"]);
    auto& answered_name = *(*answered.as_object()->at("names").as_array())[0].as_object();
    answered_name.insert_or_assign("displayName", answered_name.at("unstructuredName"));
    const auto again = contacts::contact_vcard(answered);
    require(again.has_value() && vcard::same_card(*card_text, *again));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (const auto pair = split(input)) {
        const auto back = split(compound(pair->first, pair->second));
        require(back.has_value() && *back == *pair);
    }
    (void)valid_name(input);
    (void)system_folder(input);
    (void)hidden_label(input);
    (void)escape(input);
    bodies(input);
    {
        Choices in(input);
        labels(in);
    }
    {
        Choices in(input);
        headers(in);
        received(in);
        raw(in, input);
    }
    {
        Choices in(input);
        person_round_trip(in);
    }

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
