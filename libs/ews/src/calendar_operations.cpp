// The calendar service of the provider: calendar folders, their items as iCalendar text, and the
// writes that make an item of a resource once (found again by its "Uid" property), bring it in line
// with a new version including its deleted and changed occurrences, and delete it.

#include <quorvane/ews/calendar.hpp>
#include <quorvane/ews/items.hpp>
#include <quorvane/ews/provider.hpp>
#include <quorvane/ews/soap.hpp>

#include <quorvane/ical/parse.hpp>

#include <algorithm>
#include <utility>

namespace quorvane::ews::provider {

using contracts::ImportKind;
using contracts::ImportOutcome;

Async<std::vector<contracts::RemoteCalendar>> EwsProvider::list_calendars() {
    auto self = shared_from_this();
    auto current = co_await session();
    if (!current) co_return std::unexpected(current.error());
    auto folders = co_await folders_of_class("IPF.Appointment");
    if (!folders) co_return std::unexpected(folders.error());
    const auto calendar_id = (*current)->folders.find("calendar");
    std::vector<contracts::RemoteCalendar> calendars;
    for (auto& folder : *folders) {
        const bool is_default =
            calendar_id != (*current)->folders.end() && calendar_id->second == folder.remote.remote_id;
        calendars.push_back(contracts::RemoteCalendar{.remote = std::move(folder.remote),
                                                      .name = std::move(folder.name),
                                                      .colour = (*current)->colour,
                                                      .owner = (*current)->mailbox,
                                                      .is_default = is_default,
                                                      .writable = folder.writable,
                                                      .shared = false});
    }
    co_return calendars;
}

Async<contracts::CalendarChanges> EwsProvider::sync_calendar(
    RemoteRef calendar, std::optional<std::string> checkpoint,
    contracts::DateRange /*range: the whole folder*/) {
    auto self = shared_from_this();
    auto changes = co_await sync_items(calendar, std::move(checkpoint), std::nullopt);
    if (!changes) co_return std::unexpected(changes.error());
    contracts::CalendarChanges result{
        .created = {}, .updated = {}, .removed = std::move(changes->deleted), .checkpoint = {}};
    for (auto& change : changes->upserts) {
        RemoteRef reference{
            .account_id = account_id_, .remote_id = change.id, .remote_rev = std::move(change.change_key)};
        auto current = co_await session();
        if (!current) co_return std::unexpected(current.error());
        auto item = co_await get_item_with_properties(*current, reference.remote_id, true);
        if (!item && std::holds_alternative<ProviderError::NotFound>(item.error().value())) {
            result.removed.push_back(std::move(change.id));
            continue;
        }
        if (!item) co_return std::unexpected(item.error());
        // What the server answered for this item is read here; a refusal of that reading is this
        // item's alone, and the rest of the folder is listed all the same.
        auto text = calendar::ical_from_item(*item);
        if (!text) {
            result.refused.push_back(
                contracts::RefusedItem{.remote = std::move(reference), .error = std::move(text.error())});
            continue;
        }
        auto uid = calendar::parse_calendar_resource(*text);
        if (!uid) {
            result.refused.push_back(
                contracts::RefusedItem{.remote = std::move(reference), .error = std::move(uid.error())});
            continue;
        }
        result.created.push_back(contracts::RemoteEvent{
            .remote = std::move(reference), .uid = std::move(*uid), .ical = std::move(*text)});
    }
    result.checkpoint = std::move(changes->checkpoint);
    co_return result;
}

Async<std::string> EwsProvider::fetch_event_ical(RemoteRef event) {
    auto self = shared_from_this();
    if (auto own = check(event); !own) co_return std::unexpected(own.error());
    auto current = co_await session();
    if (!current) co_return std::unexpected(current.error());
    auto item = co_await get_item_with_properties(*current, event.remote_id, true);
    if (!item) co_return std::unexpected(item.error());
    co_return calendar::ical_from_item(*item);
}

Async<std::string> EwsProvider::export_ical(RemoteRef event) {
    return fetch_event_ical(std::move(event));
}

Async<contracts::ImportOutcome> EwsProvider::import_ical(RemoteRef calendar, std::string ical,
                                                         std::string expected_uid) {
    auto self = shared_from_this();
    if (auto own = check(calendar); !own) co_return std::unexpected(own.error());
    auto uid = calendar::parse_calendar_resource(ical);
    if (!uid) co_return std::unexpected(uid.error());
    if (*uid != expected_uid) co_return std::unexpected(xml::invalid("Calendar UID mismatch"));
    // The text goes whole into the item's "Canonical" property, and every other text the write
    // sends is taken from it.
    if (auto ok = soap::storable(ical); !ok) co_return std::unexpected(ok.error());
    auto guard = co_await lock_writes();
    if (!guard) co_return std::unexpected(guard.error());
    auto current = co_await session();
    if (!current) co_return std::unexpected(current.error());
    auto found = co_await find_by_extended(*current, calendar.remote_id, extended("Uid"), expected_uid);
    if (!found) co_return std::unexpected(found.error());
    if (!found->empty()) {
        auto existing = reference(found->front());
        if (!existing) co_return std::unexpected(existing.error());
        co_return ImportOutcome{.kind = ImportKind::AlreadyPresent, .target = std::move(*existing)};
    }
    auto content = calendar::calendar_item_xml(ical, expected_uid);
    if (!content) co_return std::unexpected(content.error());
    auto created = co_await create_item(*current, calendar.remote_id, "CalendarItem", std::move(*content),
                                        false, httpkit::Transfer::large);
    if (!created) co_return std::unexpected(created.error());
    auto made = reference(*created);
    if (!made) co_return std::unexpected(made.error());
    co_return ImportOutcome{.kind = ImportKind::Imported, .target = std::move(*made)};
}

Async<RemoteRef> EwsProvider::upsert_event(RemoteRef calendar, std::string ical,
                                           std::optional<RemoteRef> existing, bool notify) {
    auto self = shared_from_this();
    if (auto own = check(calendar); !own) co_return std::unexpected(own.error());
    auto uid = calendar::parse_calendar_resource(ical);
    if (!uid) co_return std::unexpected(uid.error());
    // The text goes whole into the item's "Canonical" property, and every other text the write
    // sends is taken from it.
    if (auto ok = soap::storable(ical); !ok) co_return std::unexpected(ok.error());
    auto guard = co_await lock_writes();
    if (!guard) co_return std::unexpected(guard.error());
    auto current = co_await session();
    if (!current) co_return std::unexpected(current.error());
    if (existing)
        co_return co_await update_event(*current, std::move(*existing), std::move(ical), *uid, notify);

    auto found = co_await find_by_extended(*current, calendar.remote_id, extended("Uid"), *uid);
    if (!found) co_return std::unexpected(found.error());
    if (!found->empty()) {
        // The UID is there already. It is our answer only when it holds this very text; other
        // content is brought up to date, so that an upsert never reports what it did not write.
        auto present = reference(found->front());
        if (!present) co_return std::unexpected(present.error());
        auto item = co_await get_item_with_properties(*current, present->remote_id, false);
        if (!item) co_return std::unexpected(item.error());
        if (holds_text(*item, ical)) co_return reference(*item);
        auto latest = reference(*item);
        if (!latest) co_return std::unexpected(latest.error());
        co_return co_await update_event(*current, std::move(*latest), std::move(ical), *uid, notify);
    }
    auto content = calendar::calendar_item_xml(ical, *uid);
    if (!content) co_return std::unexpected(content.error());
    auto created = co_await create_item(*current, calendar.remote_id, "CalendarItem", std::move(*content),
                                        notify, httpkit::Transfer::large);
    if (!created) co_return std::unexpected(created.error());
    co_return reference(*created);
}

Async<RemoteRef> EwsProvider::update_event(std::shared_ptr<const Session> session, RemoteRef existing,
                                           std::string ical, std::string uid, bool notify) {
    auto self = shared_from_this();
    auto current_ref = co_await current_reference(std::move(existing));
    if (!current_ref) co_return std::unexpected(current_ref.error());
    auto stored_text = co_await fetch_event_ical(*current_ref);
    if (!stored_text) co_return std::unexpected(stored_text.error());
    auto stored_uid = calendar::parse_calendar_resource(*stored_text);
    if (!stored_uid) co_return std::unexpected(stored_uid.error());
    if (*stored_uid != uid) co_return std::unexpected(xml::invalid("Appointment UID cannot change"));
    auto updated_doc = ical::parse(ical, ical::TimeZone::utc());
    if (!updated_doc) co_return std::unexpected(updated_doc.error());
    const ical::IcalEvent* updated_master = calendar::master(*updated_doc);
    if (updated_master == nullptr) co_return std::unexpected(xml::invalid("Appointment master is missing"));
    auto stored_doc = ical::parse(*stored_text, ical::TimeZone::utc());
    if (!stored_doc) co_return std::unexpected(stored_doc.error());
    const ical::IcalEvent* stored_master = calendar::master(*stored_doc);
    if (stored_master == nullptr)
        co_return std::unexpected(xml::invalid("Existing appointment master is missing"));
    auto changes = calendar_write::updates(*updated_master, *stored_master);
    if (!changes) co_return std::unexpected(changes.error());
    *changes += set_extended("CalendarItem", "Canonical", ical);
    // The whole iCalendar text travels with it (the Canonical property).
    auto answer =
        co_await update_item(session, *current_ref, std::move(*changes), notify, httpkit::Transfer::large);
    if (!answer) co_return std::unexpected(answer.error());
    auto updated_ref = reference(*answer);
    if (!updated_ref) co_return std::unexpected(updated_ref.error());

    // The exception pass: occurrences newly excluded are deleted, new or changed exceptions written
    // to their occurrence. Exceptions and exclusions the new text dropped stay as they are.
    if (!stored_master->metadata) co_return std::unexpected(stored_master->metadata.error());
    if (!updated_master->metadata) co_return std::unexpected(updated_master->metadata.error());
    std::vector<text::Instant> added_exclusions;
    const auto exdates_of = [](const ical::IcalEvent& event) {
        return event.metadata->recurrence ? event.metadata->recurrence->exdates
                                          : std::vector<text::Instant>();
    };
    const auto old_exdates = exdates_of(*stored_master);
    for (const auto& at : exdates_of(*updated_master))
        if (std::find(old_exdates.begin(), old_exdates.end(), at) == old_exdates.end())
            added_exclusions.push_back(at);
    std::vector<const ical::IcalEvent*> changed;
    for (const auto& event : updated_doc->events) {
        if (!event.recurrence_id) continue;
        const auto counterpart = std::find_if(
            stored_doc->events.begin(), stored_doc->events.end(),
            [&event](const ical::IcalEvent& e) { return e.recurrence_id == event.recurrence_id; });
        if (counterpart == stored_doc->events.end()) {
            changed.push_back(&event);
            continue;
        }
        auto equal = calendar_occurrences::same(event, *counterpart);
        if (!equal) co_return std::unexpected(equal.error());
        if (!*equal) changed.push_back(&event);
    }
    if (added_exclusions.empty() && changed.empty()) co_return updated_ref;

    auto masters = ical::parse(calendar_occurrences::master_only(ical), ical::TimeZone::utc());
    if (!masters) co_return std::unexpected(masters.error());
    auto again = co_await this->session();
    if (!again) co_return std::unexpected(again.error());
    for (const auto& at : added_exclusions) {
        auto occurrence = co_await occurrence_reference(*again, *updated_ref, *masters, at);
        if (!occurrence) co_return std::unexpected(occurrence.error());
        auto deleted = co_await delete_item_to_trash("CalendarItem", std::move(*occurrence), notify);
        if (!deleted) co_return std::unexpected(deleted.error());
    }
    for (const ical::IcalEvent* exception : changed) {
        auto occurrence =
            co_await occurrence_reference(*again, *updated_ref, *masters, *exception->recurrence_id);
        if (!occurrence) co_return std::unexpected(occurrence.error());
        const auto baseline_at = std::find_if(
            stored_doc->events.begin(), stored_doc->events.end(),
            [exception](const ical::IcalEvent& e) { return e.recurrence_id == exception->recurrence_id; });
        ical::IcalEvent baseline = baseline_at != stored_doc->events.end() ? *baseline_at : *updated_master;
        ical::IcalEvent copy = *exception;
        for (ical::IcalEvent* event : {&copy, &baseline})
            if (event->metadata) event->metadata->recurrence.reset();
        auto occurrence_changes = calendar_write::updates(copy, baseline);
        if (!occurrence_changes) co_return std::unexpected(occurrence_changes.error());
        auto written =
            co_await update_item(*again, std::move(*occurrence), std::move(*occurrence_changes), notify);
        if (!written) co_return std::unexpected(written.error());
    }
    auto reread = co_await get_item_with_properties(*again, updated_ref->remote_id, false);
    if (!reread) co_return std::unexpected(reread.error());
    co_return reference(*reread);
}

Async<RemoteRef> EwsProvider::occurrence_reference(std::shared_ptr<const Session> session, RemoteRef master,
                                                   ical::CalendarDocument masters,
                                                   text::Instant recurrence_id) {
    auto self = shared_from_this();
    auto index = calendar_occurrences::instance_index(masters, recurrence_id);
    if (!index) co_return std::unexpected(index.error());
    std::string body =
        "<m:GetItem><m:ItemShape><t:BaseShape>IdOnly</t:BaseShape></m:ItemShape><m:ItemIds>"
        "<t:OccurrenceItemId RecurringMasterId=\"" +
        soap::escape_xml(master.remote_id) + "\" InstanceIndex=\"" + std::to_string(*index) +
        "\"/></m:ItemIds></m:GetItem>";
    std::string operation = "GetItem";
    auto message = co_await call(session->transport, std::move(operation), std::move(body));
    if (!message) co_return std::unexpected(message.error());
    co_return reference(*message);
}

Async<void> EwsProvider::delete_event(RemoteRef event, bool notify) {
    auto self = shared_from_this();
    if (auto own = check(event); !own) co_return std::unexpected(own.error());
    auto guard = co_await lock_writes();
    if (!guard) co_return std::unexpected(guard.error());
    auto current = co_await session();
    if (!current) co_return std::unexpected(current.error());
    auto item = co_await get_item_with_properties(*current, event.remote_id, false);
    if (!item) co_return std::unexpected(item.error());
    if (item->name != "CalendarItem")
        co_return std::unexpected(xml::invalid("Expected an Exchange appointment"));
    auto present = reference(*item);
    if (!present) co_return std::unexpected(present.error());
    // A caller that names a version deletes that version only.
    if (event.remote_rev && present->remote_rev != event.remote_rev)
        co_return std::unexpected(ProviderError::conflict());
    co_return co_await delete_item_to_trash("CalendarItem", std::move(*present), notify);
}

Async<void> EwsProvider::respond(RemoteRef event, contracts::ParticipationStatus answer,
                                 std::optional<std::string> comment) {
    auto self = shared_from_this();
    if (auto own = check(event); !own) co_return std::unexpected(own.error());
    if (comment) {
        if (auto ok = soap::storable(*comment); !ok) co_return std::unexpected(ok.error());
    }
    auto current_ref = co_await current_reference(std::move(event));
    if (!current_ref) co_return std::unexpected(current_ref.error());
    std::string element;
    switch (answer) {
        case contracts::ParticipationStatus::Accepted:
            element = "AcceptItem";
            break;
        case contracts::ParticipationStatus::Declined:
            element = "DeclineItem";
            break;
        case contracts::ParticipationStatus::Tentative:
            element = "TentativelyAcceptItem";
            break;
        case contracts::ParticipationStatus::NeedsAction:
        case contracts::ParticipationStatus::Delegated:
            co_return std::unexpected(xml::invalid("Choose accept, tentative or decline"));
    }
    const std::string body_element =
        comment ? "<t:Body BodyType=\"Text\">" + soap::escape_xml(*comment) + "</t:Body>" : std::string();
    auto current = co_await session();
    if (!current) co_return std::unexpected(current.error());
    if (!current_ref->remote_rev) co_return std::unexpected(ProviderError::conflict());
    std::string body = "<m:CreateItem MessageDisposition=\"SendAndSaveCopy\"><m:Items><t:" + element + ">" +
                       body_element + "<t:ReferenceItemId Id=\"" + soap::escape_xml(current_ref->remote_id) +
                       "\" ChangeKey=\"" + soap::escape_xml(*current_ref->remote_rev) + "\"/></t:" + element +
                       "></m:Items></m:CreateItem>";
    std::string operation = "CreateItem";
    auto sent = co_await call((*current)->transport, std::move(operation), std::move(body));
    if (!sent) co_return std::unexpected(sent.error());
    co_return std::expected<void, ProviderError>{};
}

Async<std::vector<contracts::FreeBusy>> EwsProvider::freebusy(std::vector<std::string> attendees,
                                                              contracts::DateRange range) {
    auto self = shared_from_this();
    if (!(range.start < range.end)) co_return std::unexpected(xml::invalid("Invalid availability range"));
    for (const auto& address : attendees)
        if (auto ok = soap::storable(address); !ok) co_return std::unexpected(ok.error());
    auto current = co_await session();
    if (!current) co_return std::unexpected(current.error());
    std::vector<contracts::FreeBusy> result;
    const auto window_time = [](text::Instant at) { return text::format_rfc3339(at).substr(0, 19); };
    for (std::size_t first = 0; first < attendees.size(); first += calendar::availability_batch) {
        const std::size_t last = std::min(attendees.size(), first + calendar::availability_batch);
        std::string mailboxes;
        for (std::size_t i = first; i < last; ++i)
            mailboxes +=
                "<t:MailboxData><t:Email><t:Address>" + soap::escape_xml(attendees[i]) +
                "</t:Address></t:Email><t:AttendeeType>Required</t:AttendeeType><t:ExcludeConflicts>false"
                "</t:ExcludeConflicts></t:MailboxData>";
        std::string request = soap::envelope(
            calendar::availability_request(mailboxes, window_time(range.start), window_time(range.end)));
        auto answer = co_await (*current)->transport.request(std::move(request));
        if (!answer) co_return std::unexpected(answer.error());
        auto busy = calendar::availability_answer(*answer, last - first);
        if (!busy) co_return std::unexpected(busy.error());
        for (std::size_t i = first; i < last; ++i)
            result.push_back(
                contracts::FreeBusy{.email = attendees[i], .busy = std::move((*busy)[i - first])});
    }
    co_return result;
}

}  // namespace quorvane::ews::provider
