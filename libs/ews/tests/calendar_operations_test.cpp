// The calendar, contact and task services against the scripted EWS server: idempotent imports,
// upserts that find the UID with other content, change-key conflicts, deletes, and the references
// of other accounts.

#include "ews_fixture.hpp"

#include <quorvane/ical/transfer.hpp>
#include <quorvane/migration/verification.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvane::ews {
namespace {

using contracts::ProviderError;
using contracts::RemoteRef;

std::string ops_event(std::string_view summary, std::string_view extra = "") {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nBEGIN:VEVENT\r\nUID:ev-1\r\n"
           "DTSTAMP:20240401T000000Z\r\nSUMMARY:" +
           std::string(summary) +
           "\r\nDTSTART;TZID=Europe/Berlin:20240506T090000\r\nDTEND;TZID=Europe/Berlin:20240506T100000\r\n" +
           std::string(extra) +
           "ATTENDEE;CN=Bob;ROLE=REQ-PARTICIPANT:mailto:bob@example.com\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

class EwsServicesTest : public EwsServerTest {
  protected:
    RemoteRef folder(std::string_view distinguished) const {
        return RemoteRef{
            .account_id = account(), .remote_id = "AAMk-" + std::string(distinguished), .remote_rev = {}};
    }
    std::size_t items_in(std::string_view distinguished) {
        std::size_t count = 0;
        server_->script([&](testing::EwsScript& s) { count = s.distinguished(distinguished)->items.size(); });
        return count;
    }
    std::string last_body(std::string_view operation) const {
        std::string body;
        for (const auto& r : server_->requests())
            if (testing::ews_operation(r.body) == operation) body = r.body;
        return body;
    }
};

TEST_F(EwsServicesTest, CalendarImportsOnceAndReadsBack) {
    auto p = connected();
    const std::string text = ops_event("Planning");
    auto first = run(p->import_ical(folder("calendar"), text, "ev-1"));
    ASSERT_TRUE(first.has_value()) << first.error().message();
    EXPECT_FALSE(first->already_present());
    // An import never invites, even a meeting with attendees.
    EXPECT_NE(last_body("CreateItem").find("SendMeetingInvitations=\"SendToNone\""), std::string::npos);
    auto second = run(p->import_ical(folder("calendar"), text, "ev-1"));
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(second->already_present());
    EXPECT_EQ(second->target.remote_id, first->target.remote_id);
    EXPECT_EQ(items_in("calendar"), 1u);
    EXPECT_EQ(server_->count("CreateItem"), 1u);

    auto read = run(p->export_ical(first->target));
    ASSERT_TRUE(read.has_value()) << read.error().message();
    auto same = ical::transfer::transfer_matches(text, *read);
    ASSERT_TRUE(same.has_value());
    EXPECT_TRUE(*same);

    auto calendars = run(p->list_calendars());
    ASSERT_TRUE(calendars.has_value()) << calendars.error().message();
    ASSERT_EQ(calendars->size(), 1u);
    EXPECT_TRUE(calendars->front().is_default);
    EXPECT_EQ(calendars->front().colour, "#2f6db5");
    EXPECT_EQ(calendars->front().owner, "ann@example.com");
    auto changes = run(p->sync_calendar(folder("calendar"), std::nullopt, contracts::DateRange{}));
    ASSERT_TRUE(changes.has_value()) << changes.error().message();
    ASSERT_EQ(changes->created.size(), 1u);
    EXPECT_EQ(changes->created.front().uid, "ev-1");
    EXPECT_EQ(changes->created.front().ical, *read);
}

TEST_F(EwsServicesTest, CalendarRefusalsSendNothing) {
    auto p = connected();
    auto mismatch = run(p->import_ical(folder("calendar"), ops_event("x"), "other"));
    ASSERT_FALSE(mismatch.has_value());
    EXPECT_EQ(mismatch.error(), xml::invalid("Calendar UID mismatch"));
    RemoteRef foreign = folder("calendar");
    foreign.account_id = *contracts::LocalId::from_row_id(8);
    auto denied = run(p->upsert_event(foreign, ops_event("x"), std::nullopt, false));
    ASSERT_FALSE(denied.has_value());
    EXPECT_EQ(denied.error(), ProviderError::auth(contracts::AuthKind::PermissionDenied));
    auto unmapped = run(p->upsert_event(
        folder("calendar"),
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:x\r\nBEGIN:VEVENT\r\nUID:k\r\nDTSTART;TZID=Asia/Kolkata:"
        "20240506T090000\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
        std::nullopt, false));
    ASSERT_FALSE(unmapped.has_value());
    EXPECT_EQ(unmapped.error(), ProviderError::unsupported("This time zone has no Exchange mapping"));
    // Only the last one reached the server, for its look-up by UID; nothing was written.
    EXPECT_EQ(server_->count("CreateItem"), 0u);
    EXPECT_EQ(server_->count("FindItem"), 1u);
}

TEST_F(EwsServicesTest, UpsertOfAKnownUidWritesOnlyOtherContent) {
    auto p = connected();
    auto made = run(p->upsert_event(folder("calendar"), ops_event("Planning"), std::nullopt, true));
    ASSERT_TRUE(made.has_value()) << made.error().message();
    EXPECT_NE(last_body("CreateItem").find("SendMeetingInvitations=\"SendToAllAndSaveCopy\""),
              std::string::npos);

    // The same text again: the item is the answer and nothing is written.
    auto again = run(p->upsert_event(folder("calendar"), ops_event("Planning"), std::nullopt, false));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->remote_id, made->remote_id);
    EXPECT_EQ(server_->count("UpdateItem"), 0u);

    // Other content under the same UID is written over the item, never reported as done without it.
    const std::string renamed = ops_event("Planning (moved)", "LOCATION:Room 9\r\n");
    auto updated = run(p->upsert_event(folder("calendar"), renamed, std::nullopt, false));
    ASSERT_TRUE(updated.has_value()) << updated.error().message();
    EXPECT_EQ(updated->remote_id, made->remote_id);
    EXPECT_NE(updated->remote_rev, made->remote_rev);
    EXPECT_EQ(server_->count("UpdateItem"), 1u);
    const std::string body = last_body("UpdateItem");
    EXPECT_NE(body.find("<t:Subject>Planning (moved)</t:Subject>"), std::string::npos);
    EXPECT_NE(body.find("<t:Location>Room 9</t:Location>"), std::string::npos);
    EXPECT_NE(body.find("SendMeetingInvitationsOrCancellations=\"SendToNone\""), std::string::npos);
    // Unchanged attendees and zone are not sent again.
    EXPECT_EQ(body.find("RequiredAttendees"), std::string::npos);
    EXPECT_EQ(body.find("StartTimeZone"), std::string::npos);
    EXPECT_EQ(items_in("calendar"), 1u);
    // The stored text is the new one; the next upsert of it writes nothing.
    auto stored = run(p->fetch_event_ical(*updated));
    ASSERT_TRUE(stored.has_value());
    auto unchanged = run(p->upsert_event(folder("calendar"), renamed, std::nullopt, false));
    ASSERT_TRUE(unchanged.has_value());
    EXPECT_EQ(server_->count("UpdateItem"), 1u);
}

TEST_F(EwsServicesTest, ChangeKeysGuardUpdatesAndDeletes) {
    auto p = connected();
    auto made = run(p->upsert_event(folder("calendar"), ops_event("One"), std::nullopt, false));
    ASSERT_TRUE(made.has_value());
    auto moved = run(p->upsert_event(folder("calendar"), ops_event("Two"), *made, false));
    ASSERT_TRUE(moved.has_value()) << moved.error().message();

    // The first change key is stale now: the server refuses, the item keeps the second version.
    auto stale = run(p->upsert_event(folder("calendar"), ops_event("Three"), *made, false));
    ASSERT_FALSE(stale.has_value());
    EXPECT_EQ(stale.error(), ProviderError::conflict());
    auto deleted_stale = run(p->delete_event(*made, false));
    ASSERT_FALSE(deleted_stale.has_value());
    EXPECT_EQ(deleted_stale.error(), ProviderError::conflict());
    EXPECT_EQ(items_in("calendar"), 1u);

    auto uid_change =
        run(p->upsert_event(folder("calendar"),
                            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:x\r\nBEGIN:VEVENT\r\nUID:ev-2\r\n"
                            "DTSTART:20240506T090000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
                            *moved, false));
    ASSERT_FALSE(uid_change.has_value());
    EXPECT_EQ(uid_change.error(), xml::invalid("Appointment UID cannot change"));

    RemoteRef any_version = *moved;
    any_version.remote_rev.reset();
    auto deleted = run(p->delete_event(any_version, true));
    ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
    EXPECT_NE(last_body("DeleteItem").find("SendMeetingCancellations=\"SendToAllAndSaveCopy\""),
              std::string::npos);
    EXPECT_EQ(items_in("calendar"), 0u);
    auto gone = run(p->fetch_event_ical(*moved));
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error(), ProviderError::not_found());
}

TEST_F(EwsServicesTest, SeriesUpdatesDeleteExcludedAndWriteChangedOccurrences) {
    auto p = connected();
    const std::string head =
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//"
        "EN\r\nBEGIN:VEVENT\r\nUID:w-1\r\nSUMMARY:Weekly\r\n"
        "DTSTART:20240506T090000Z\r\nDTEND:20240506T100000Z\r\nRRULE:FREQ=WEEKLY;COUNT=6\r\n";
    const std::string series = head + "END:VEVENT\r\nEND:VCALENDAR\r\n";
    auto made = run(p->upsert_event(folder("calendar"), series, std::nullopt, false));
    ASSERT_TRUE(made.has_value()) << made.error().message();

    // The second instance is excluded, the third gets its own summary.
    const std::string changed =
        head +
        "EXDATE:20240513T090000Z\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\nUID:w-1\r\n"
        "RECURRENCE-ID:20240520T090000Z\r\nSUMMARY:Weekly (special)\r\n"
        "DTSTART:20240520T090000Z\r\nDTEND:20240520T100000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    auto updated = run(p->upsert_event(folder("calendar"), changed, *made, false));
    ASSERT_TRUE(updated.has_value()) << updated.error().message();
    EXPECT_EQ(updated->remote_id, made->remote_id);

    const std::string deleted = last_body("DeleteItem");
    EXPECT_NE(deleted.find("Id=\"" + made->remote_id + "-occurrence-2\""), std::string::npos);
    std::vector<std::string> updates;
    for (const auto& r : server_->requests())
        if (testing::ews_operation(r.body) == "UpdateItem" && r.header("Authorization"))
            updates.push_back(r.body);
    ASSERT_EQ(updates.size(), 2u);  // the master, then the third occurrence
    EXPECT_NE(updates[1].find("Id=\"" + made->remote_id + "-occurrence-3\""), std::string::npos);
    EXPECT_NE(updates[1].find("<t:Subject>Weekly (special)</t:Subject>"), std::string::npos);
    // Against the new master with the recurrence removed from both: no Recurrence update.
    EXPECT_EQ(updates[1].find("Recurrence"), std::string::npos);

    // The answer carries the master's change key read after the occurrence writes.
    std::string master_key;
    server_->script([&](testing::EwsScript& s) {
        for (const auto& item : s.distinguished("calendar")->items)
            if (item.id == made->remote_id) master_key = item.change_key;
    });
    EXPECT_EQ(updated->remote_rev, master_key);

    // The same text again finds nothing new to delete or write.
    auto again = run(p->upsert_event(folder("calendar"), changed, *updated, false));
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(server_->count("DeleteItem"), 1u);
    EXPECT_EQ(server_->count("UpdateItem"), 3u);
}

TEST_F(EwsServicesTest, FreeBusyAsksInGroupsOfAHundred) {
    auto p = connected();
    std::vector<std::string> addresses;
    for (int i = 0; i < 250; ++i)
        addresses.push_back("user" + std::to_string(i) + "@example.com");
    for (const std::size_t group : {100u, 100u, 50u}) {
        std::string responses;
        for (std::size_t i = 0; i < group; ++i)
            responses +=
                "<m:FreeBusyResponse><m:ResponseMessage ResponseClass=\"Success\"><m:ResponseCode>NoError"
                "</m:ResponseCode></m:ResponseMessage><m:FreeBusyView><t:FreeBusyViewType>Detailed</"
                "t:FreeBusyViewType>"
                "<t:CalendarEventArray><t:CalendarEvent><t:StartTime>2024-05-06T09:00:00</"
                "t:StartTime><t:EndTime>"
                "2024-05-06T10:00:00</t:EndTime><t:BusyType>Busy</t:BusyType></t:CalendarEvent></"
                "t:CalendarEventArray>"
                "</m:FreeBusyView></m:FreeBusyResponse>";
        server_->queue("GetUserAvailabilityRequest",
                       testing::FakeReply{
                           .status = 200,
                           .headers = {{"Content-Type", "text/xml; charset=utf-8"}},
                           .body = testing::ews_envelope(
                               "<m:GetUserAvailabilityResponse xmlns:m=\"" + std::string(xml::MESSAGES_NS) +
                               "\" xmlns:t=\"" + std::string(xml::TYPES_NS) + "\"><m:FreeBusyResponseArray>" +
                               responses + "</m:FreeBusyResponseArray></m:GetUserAvailabilityResponse>")});
    }
    const contracts::DateRange window{*text::parse_rfc3339("2024-05-06T00:00:00Z"),
                                      *text::parse_rfc3339("2024-05-07T00:00:00Z")};
    auto busy = run(p->freebusy(addresses, window));
    ASSERT_TRUE(busy.has_value()) << busy.error().message();
    ASSERT_EQ(busy->size(), 250u);
    EXPECT_EQ((*busy)[249].email, "user249@example.com");
    EXPECT_EQ((*busy)[249].busy.size(), 1u);
    EXPECT_EQ(server_->count("GetUserAvailabilityRequest"), 3u);
    EXPECT_NE(last_body("GetUserAvailabilityRequest").find("<t:StartTime>2024-05-06T00:00:00</t:StartTime>"),
              std::string::npos);

    auto empty_window = run(p->freebusy(addresses, contracts::DateRange{window.start, window.start}));
    ASSERT_FALSE(empty_window.has_value());
    EXPECT_EQ(empty_window.error(), xml::invalid("Invalid availability range"));
    EXPECT_EQ(server_->count("GetUserAvailabilityRequest"), 3u);
}

std::string ops_card(std::string_view lines) {
    return "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:c-1\r\nFN:Jane Doe\r\nN:Doe;Jane;;;\r\n" + std::string(lines) +
           "END:VCARD\r\n";
}

TEST_F(EwsServicesTest, ContactsWriteOnceAndUpdateTheirEntries) {
    auto p = connected();
    const std::string card = ops_card(
        "TEL;TYPE=CELL:+31 6 1\r\nADR;TYPE=HOME:;;Elm 2;Shelbyville;;1234;NL\r\n"
        "BDAY:19800102\r\n");
    auto first = run(p->import_vcard(folder("contacts"), card, "c-1"));
    ASSERT_TRUE(first.has_value()) << first.error().message();
    auto second = run(p->import_vcard(folder("contacts"), card, "c-1"));
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(second->already_present());
    EXPECT_EQ(items_in("contacts"), 1u);
    auto read = run(p->export_vcard(first->target));
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_TRUE(migration::verify::resource(migration::model::DataKind::Contacts, card, *read).has_value())
        << *read;

    // The mobile number becomes a work number and the address loses its city.
    const std::string changed =
        ops_card("TEL;TYPE=WORK:+31 20 1\r\nADR;TYPE=HOME:;;Elm 2;;;1234;NL\r\nBDAY:19800102\r\n");
    auto updated = run(p->upsert_contact(folder("contacts"), changed, first->target));
    ASSERT_TRUE(updated.has_value()) << updated.error().message();
    const std::string body = last_body("UpdateItem");
    EXPECT_NE(body.find("<t:DeleteItemField><t:IndexedFieldURI FieldURI=\"contacts:PhoneNumber\" "
                        "FieldIndex=\"MobilePhone\"/></t:DeleteItemField>"),
              std::string::npos);
    EXPECT_NE(
        body.find("FieldIndex=\"BusinessPhone\"/><t:Contact><t:PhoneNumbers><t:Entry Key=\"BusinessPhone\">"
                  "+31 20 1</t:Entry>"),
        std::string::npos);
    EXPECT_NE(body.find("<t:DeleteItemField><t:IndexedFieldURI FieldURI=\"contacts:PhysicalAddress:City\" "
                        "FieldIndex=\"Home\"/></t:DeleteItemField>"),
              std::string::npos);
    auto reread = run(p->fetch_vcard(*updated));
    ASSERT_TRUE(reread.has_value()) << reread.error().message();
    EXPECT_TRUE(
        migration::verify::resource(migration::model::DataKind::Contacts, changed, *reread).has_value())
        << *reread;

    // Upsert without a reference: the same card is the answer, another card under its UID is written.
    auto same = run(p->upsert_contact(folder("contacts"), changed, std::nullopt));
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(server_->count("UpdateItem"), 1u);
    auto renamed = run(p->upsert_contact(folder("contacts"), ops_card("TITLE:Boss\r\n"), std::nullopt));
    ASSERT_TRUE(renamed.has_value()) << renamed.error().message();
    EXPECT_EQ(server_->count("UpdateItem"), 2u);
    EXPECT_EQ(items_in("contacts"), 1u);

    auto too_many = run(p->upsert_contact(
        folder("contacts"), ops_card("EMAIL:a@x\r\nEMAIL:b@x\r\nEMAIL:c@x\r\nEMAIL:d@x\r\n"), std::nullopt));
    ASSERT_FALSE(too_many.has_value());
    EXPECT_EQ(too_many.error(),
              ProviderError::unsupported("Exchange contacts support at most three email addresses"));
}

testing::FakeReply ops_answer(std::string_view operation, std::string_view messages) {
    const std::string op(operation);
    return testing::FakeReply{.status = 200,
                              .headers = {{"Content-Type", "text/xml; charset=utf-8"}},
                              .body = testing::ews_envelope(
                                  "<m:" + op + "Response xmlns:m=\"" + std::string(xml::MESSAGES_NS) +
                                  "\" xmlns:t=\"" + std::string(xml::TYPES_NS) + "\"><m:ResponseMessages>" +
                                  std::string(messages) + "</m:ResponseMessages></m:" + op + "Response>")};
}

TEST_F(EwsServicesTest, DirectorySearchReadsEveryCandidate) {
    auto p = connected();
    const std::string resolutions =
        "<m:ResolutionSet TotalItemsInView=\"3\" IncludesLastItemInRange=\"true\"><t:Resolution><t:Mailbox>"
        "<t:Name>Ann "
        "Smith</t:Name><t:EmailAddress>ann@example.com</t:EmailAddress><t:RoutingType>SMTP</t:RoutingType>"
        "<t:MailboxType>Mailbox</t:MailboxType></t:Mailbox><t:Contact><t:DisplayName>Ann "
        "Smith</t:DisplayName>"
        "<t:CompanyName>Example</t:CompanyName><t:PhoneNumbers><t:Entry Key=\"BusinessPhone\">+31 20 "
        "1</t:Entry>"
        "<t:Entry Key=\"MobilePhone\">+31 6 1</t:Entry></t:PhoneNumbers></t:Contact></t:Resolution>"
        "<t:Resolution><t:Contact><t:DisplayName>No mailbox</t:DisplayName></t:Contact></t:Resolution>"
        "<t:Resolution><t:Mailbox><t:Name>Ann "
        "Jones</t:Name><t:EmailAddress>jones@example.com</t:EmailAddress>"
        "</t:Mailbox><t:Contact><t:DisplayName>Ann Jones</t:DisplayName></t:Contact></t:Resolution>"
        "<t:Resolution><t:Mailbox><t:Name>Over the "
        "limit</t:Name></t:Mailbox></t:Resolution></m:ResolutionSet>";
    // An ambiguous name: class Warning, the multiple-results code, and the candidates.
    server_->queue("ResolveNames",
                   ops_answer("ResolveNames",
                              "<m:ResolveNamesResponseMessage ResponseClass=\"Warning\"><m:MessageText>"
                              "Multiple results were found.</m:MessageText><m:ResponseCode>"
                              "ErrorNameResolutionMultipleResults</m:ResponseCode><m:DescriptiveLinkKey>0"
                              "</m:DescriptiveLinkKey>" +
                                  resolutions + "</m:ResolveNamesResponseMessage>"));
    auto found = run(p->directory_search("Ann & <co>", 3));
    ASSERT_TRUE(found.has_value()) << found.error().message();
    EXPECT_NE(last_body("ResolveNames").find("<m:UnresolvedEntry>Ann &amp; &lt;co&gt;</m:UnresolvedEntry>"),
              std::string::npos);
    EXPECT_EQ(*found, (std::vector<contracts::DirectoryEntry>{
                          {"Ann Smith", {"ann@example.com"}, {"+31 20 1", "+31 6 1"}, "Example"},
                          {"Ann Jones", {"jones@example.com"}, {}, ""}}));

    server_->queue("ResolveNames", testing::ews_error("ResolveNames", "ErrorNameResolutionNoResults"));
    auto none = run(p->directory_search("Nobody", 10));
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    auto blank = run(p->directory_search(" \t ", 10));
    ASSERT_TRUE(blank.has_value());
    EXPECT_TRUE(blank->empty());
    EXPECT_EQ(server_->count("ResolveNames"), 2u);
}

TEST_F(EwsServicesTest, MeetingAnswersReferToTheCurrentVersion) {
    auto p = connected();
    const RemoteRef invitation{.account_id = account(), .remote_id = "AAMk-request", .remote_rev = "CK-7"};
    server_->queue("CreateItem", ops_answer("CreateItem",
                                            "<m:CreateItemResponseMessage ResponseClass=\"Success\">"
                                            "<m:ResponseCode>NoError</m:ResponseCode><m:Items/>"
                                            "</m:CreateItemResponseMessage>"));
    auto tentative = run(p->respond(invitation, contracts::ParticipationStatus::Tentative, std::nullopt));
    ASSERT_TRUE(tentative.has_value()) << tentative.error().message();
    EXPECT_NE(last_body("CreateItem")
                  .find("<m:CreateItem MessageDisposition=\"SendAndSaveCopy\"><m:Items>"
                        "<t:TentativelyAcceptItem><t:ReferenceItemId Id=\"AAMk-request\" "
                        "ChangeKey=\"CK-7\"/></t:TentativelyAcceptItem></m:Items></m:CreateItem>"),
              std::string::npos);
    server_->queue("CreateItem", ops_answer("CreateItem",
                                            "<m:CreateItemResponseMessage ResponseClass=\"Success\">"
                                            "<m:ResponseCode>NoError</m:ResponseCode><m:Items/>"
                                            "</m:CreateItemResponseMessage>"));
    auto declined =
        run(p->respond(invitation, contracts::ParticipationStatus::Declined, "Sorry <not> & then"));
    ASSERT_TRUE(declined.has_value());
    EXPECT_NE(last_body("CreateItem")
                  .find("<t:DeclineItem><t:Body BodyType=\"Text\">Sorry &lt;not&gt; &amp; then"
                        "</t:Body>"),
              std::string::npos);
    auto unsure = run(p->respond(invitation, contracts::ParticipationStatus::NeedsAction, std::nullopt));
    ASSERT_FALSE(unsure.has_value());
    EXPECT_EQ(unsure.error(), xml::invalid("Choose accept, tentative or decline"));
    EXPECT_EQ(server_->count("CreateItem"), 2u);
}

std::string ops_todo(std::string_view lines) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//"
           "EN\r\nBEGIN:VTODO\r\nUID:t-1\r\nSUMMARY:Report\r\n" +
           std::string(lines) + "END:VTODO\r\nEND:VCALENDAR\r\n";
}

TEST_F(EwsServicesTest, TasksWriteOnceAndDropDatesTheyNoLongerHave) {
    auto p = connected();
    const std::string todo =
        ops_todo("DUE;VALUE=DATE:20240115\r\nDTSTART:20240110T090000Z\r\nRRULE:FREQ=WEEKLY\r\n");
    auto first = run(p->import_vtodo(folder("tasks"), todo));
    ASSERT_TRUE(first.has_value()) << first.error().message();
    auto second = run(p->import_vtodo(folder("tasks"), todo));
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(second->already_present());
    EXPECT_EQ(items_in("tasks"), 1u);
    auto read = run(p->export_vtodo(first->target));
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_NE(read->find("DUE;VALUE=DATE:20240115\r\n"), std::string::npos);
    EXPECT_NE(read->find("RRULE:FREQ=WEEKLY\r\n"), std::string::npos);

    const std::string done =
        ops_todo("DESCRIPTION:\r\nPRIORITY:5\r\nSTATUS:COMPLETED\r\nPERCENT-COMPLETE:100\r\n");
    auto updated = run(p->upsert_task(folder("tasks"), done, std::nullopt));
    ASSERT_TRUE(updated.has_value()) << updated.error().message();
    const std::string body = last_body("UpdateItem");
    EXPECT_NE(body.find("<t:DeleteItemField><t:FieldURI FieldURI=\"task:DueDate\"/></t:DeleteItemField>"),
              std::string::npos);
    EXPECT_NE(body.find("<t:DeleteItemField><t:FieldURI FieldURI=\"task:StartDate\"/></t:DeleteItemField>"),
              std::string::npos);
    auto reread = run(p->export_vtodo(*updated));
    ASSERT_TRUE(reread.has_value()) << reread.error().message();
    EXPECT_TRUE(migration::verify::resource(migration::model::DataKind::Tasks, done, *reread).has_value())
        << *reread;

    auto lists = run(p->list_task_lists());
    ASSERT_TRUE(lists.has_value());
    ASSERT_EQ(lists->size(), 1u);
    EXPECT_EQ(lists->front().colour, "#2f6db5");
    auto changes = run(p->sync_tasks(folder("tasks"), std::nullopt));
    ASSERT_TRUE(changes.has_value()) << changes.error().message();
    ASSERT_EQ(changes->created.size(), 1u);
    EXPECT_EQ(changes->created.front().vtodo, *reread);

    auto other_uid = run(
        p->upsert_task(folder("tasks"), ops_todo("").replace(ops_todo("").find("t-1"), 3, "t-2"), *updated));
    ASSERT_FALSE(other_uid.has_value());
    EXPECT_EQ(other_uid.error(), xml::invalid("Task UID cannot change"));
    auto deleted = run(p->delete_task(*updated));
    ASSERT_TRUE(deleted.has_value());
    EXPECT_EQ(items_in("tasks"), 0u);
}

// From a checkpoint, a calendar and a task list report the item added, the one changed and the one
// deleted since, each once; a third synchronisation finds nothing.
TEST_F(EwsServicesTest, CalendarAndTaskListSynchroniseFromTheirCheckpoint) {
    auto p = connected();
    const auto with_uid = [](std::string text, std::string_view from, std::string_view to) {
        return text.replace(text.find(from), from.size(), to);
    };
    const auto ids = [](const auto& items) {
        std::set<std::string> out;
        for (const auto& item : items)
            out.insert(item.remote.remote_id);
        return out;
    };

    auto kept = run(p->upsert_event(folder("calendar"), ops_event("Planning"), std::nullopt, false));
    auto dropped = run(p->upsert_event(folder("calendar"), with_uid(ops_event("Retro"), "ev-1", "ev-2"),
                                       std::nullopt, false));
    ASSERT_TRUE(kept.has_value() && dropped.has_value());
    auto first = run(p->sync_calendar(folder("calendar"), std::nullopt, contracts::DateRange{}));
    ASSERT_TRUE(first.has_value()) << first.error().message();
    EXPECT_EQ(ids(first->created), (std::set<std::string>{kept->remote_id, dropped->remote_id}));
    EXPECT_TRUE(first->removed.empty());
    ASSERT_FALSE(first->checkpoint.empty());

    auto changed = run(p->upsert_event(folder("calendar"), ops_event("Planning moved"), *kept, false));
    ASSERT_TRUE(changed.has_value()) << changed.error().message();
    ASSERT_TRUE(run(p->delete_event(*dropped, false)).has_value());
    auto added = run(p->upsert_event(folder("calendar"), with_uid(ops_event("Review"), "ev-1", "ev-3"),
                                     std::nullopt, false));
    ASSERT_TRUE(added.has_value()) << added.error().message();

    auto second = run(p->sync_calendar(folder("calendar"), first->checkpoint, contracts::DateRange{}));
    ASSERT_TRUE(second.has_value()) << second.error().message();
    std::map<std::string, std::string> uids;
    for (const auto& event : second->created)
        uids[event.remote.remote_id] = event.uid;
    EXPECT_EQ(uids,
              (std::map<std::string, std::string>{{kept->remote_id, "ev-1"}, {added->remote_id, "ev-3"}}));
    for (const auto& event : second->created) {
        if (event.uid == "ev-1") {
            EXPECT_NE(event.ical.find("Planning moved"), std::string::npos);
        }
    }
    EXPECT_EQ(second->removed, std::vector<std::string>{dropped->remote_id});
    auto third = run(p->sync_calendar(folder("calendar"), second->checkpoint, contracts::DateRange{}));
    ASSERT_TRUE(third.has_value()) << third.error().message();
    EXPECT_TRUE(third->created.empty() && third->updated.empty() && third->removed.empty());

    auto task = run(p->upsert_task(folder("tasks"), ops_todo(""), std::nullopt));
    auto done_task = run(p->upsert_task(folder("tasks"), with_uid(ops_todo(""), "t-1", "t-3"), std::nullopt));
    ASSERT_TRUE(task.has_value() && done_task.has_value());
    auto tasks = run(p->sync_tasks(folder("tasks"), std::nullopt));
    ASSERT_TRUE(tasks.has_value()) << tasks.error().message();
    EXPECT_EQ(ids(tasks->created), (std::set<std::string>{task->remote_id, done_task->remote_id}));

    auto task_changed = run(p->upsert_task(folder("tasks"), ops_todo("PRIORITY:1\r\n"), *task));
    ASSERT_TRUE(task_changed.has_value()) << task_changed.error().message();
    ASSERT_TRUE(run(p->delete_task(*done_task)).has_value());
    auto task_added =
        run(p->upsert_task(folder("tasks"), with_uid(ops_todo(""), "t-1", "t-2"), std::nullopt));
    ASSERT_TRUE(task_added.has_value()) << task_added.error().message();
    auto later = run(p->sync_tasks(folder("tasks"), tasks->checkpoint));
    ASSERT_TRUE(later.has_value()) << later.error().message();
    EXPECT_EQ(ids(later->created), (std::set<std::string>{task->remote_id, task_added->remote_id}));
    EXPECT_EQ(later->removed, std::vector<std::string>{done_task->remote_id});
}

// An item whose stored text holds only a moved occurrence, as another client may leave one, has no
// master to compare the new text with: the update is refused before anything is written.
TEST_F(EwsServicesTest, UpdateOfAnItemWithoutItsMasterIsRefused) {
    const std::string orphan =
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other client//EN\r\nBEGIN:VEVENT\r\nUID:ev-1\r\n"
        "DTSTAMP:20240401T000000Z\r\nRECURRENCE-ID:20240513T070000Z\r\nDTSTART:20240514T070000Z\r\n"
        "DTEND:20240514T080000Z\r\nSUMMARY:Moved\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    server_->script([&orphan](testing::EwsScript& s) {
        s.distinguished("calendar")
            ->items.push_back(testing::EwsItem{
                .id = "orphan", .change_key = "CK1", .kind = "CalendarItem", .mime = orphan});
    });
    auto p = connected();
    const RemoteRef stored{.account_id = account(), .remote_id = "orphan", .remote_rev = "CK1"};
    auto refused = run(p->upsert_event(folder("calendar"), ops_event("Planning"), stored, false));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), xml::invalid("Existing appointment master is missing"));
    EXPECT_EQ(server_->count("UpdateItem"), 0u);
}

// Contact and task writes refuse, with their texts, a card whose UID is not the one asked for, a
// write that would change an item's UID, a reference whose change key is out of date and an item of
// the other kind; none of them changes anything on the server.
TEST_F(EwsServicesTest, ContactAndTaskWritesRefuseWithoutWriting) {
    auto p = connected();
    auto contact = run(p->import_vcard(folder("contacts"), ops_card("TITLE:One\r\n"), "c-1"));
    auto task = run(p->import_vtodo(folder("tasks"), ops_todo("PRIORITY:1\r\n")));
    ASSERT_TRUE(contact.has_value() && task.has_value());
    // Each changed once, so that the references the imports gave carry stale change keys.
    auto contact_now = run(p->upsert_contact(folder("contacts"), ops_card("TITLE:Two\r\n"), contact->target));
    auto task_now = run(p->upsert_task(folder("tasks"), ops_todo("PRIORITY:9\r\n"), task->target));
    ASSERT_TRUE(contact_now.has_value()) << contact_now.error().message();
    ASSERT_TRUE(task_now.has_value()) << task_now.error().message();
    ASSERT_NE(contact_now->remote_rev, contact->target.remote_rev);
    ASSERT_NE(task_now->remote_rev, task->target.remote_rev);
    const auto other_uid = [](std::string text, std::string_view from) {
        return text.replace(text.find(from), from.size(), std::string(from) + "-other");
    };

    struct Case {
        const char* name;
        std::function<std::optional<ProviderError>()> attempt;  // the failure, none on success
        ProviderError expected;
        std::size_t sent = 0;  // write requests it makes: a stale change key is the server's to refuse
    };
    const auto failure = [](const auto& result) -> std::optional<ProviderError> {
        if (result.has_value()) return std::nullopt;
        return result.error();
    };
    const std::vector<Case> cases = {
        {"contact import of another UID",
         [&] { return failure(run(p->import_vcard(folder("contacts"), ops_card(""), "c-2"))); },
         xml::invalid("Contact UID mismatch")},
        {"contact update to another UID",
         [&] {
             return failure(
                 run(p->upsert_contact(folder("contacts"), other_uid(ops_card(""), "c-1"), *contact_now)));
         },
         xml::invalid("Contact UID cannot change")},
        {"contact update with a stale change key",
         [&] {
             return failure(
                 run(p->upsert_contact(folder("contacts"), ops_card("TITLE:Three\r\n"), contact->target)));
         },
         ProviderError::conflict(), 1},
        {"contact read of a task", [&] { return failure(run(p->fetch_vcard(*task_now))); },
         xml::invalid("Expected an Exchange contact")},
        {"task update to another UID",
         [&] {
             return failure(run(p->upsert_task(folder("tasks"), other_uid(ops_todo(""), "t-1"), *task_now)));
         },
         xml::invalid("Task UID cannot change")},
        {"task update with a stale change key",
         [&] {
             return failure(run(p->upsert_task(folder("tasks"), ops_todo("PRIORITY:5\r\n"), task->target)));
         },
         ProviderError::conflict(), 1},
        {"task read of a contact", [&] { return failure(run(p->export_vtodo(*contact_now))); },
         xml::invalid("Expected an Exchange task")},
    };
    const auto writes = [this] {
        return server_->count("CreateItem") + server_->count("UpdateItem") + server_->count("DeleteItem");
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = writes();
        const auto refused = c.attempt();
        ASSERT_TRUE(refused.has_value());
        EXPECT_EQ(*refused, c.expected);
        EXPECT_EQ(writes(), before + c.sent);
    }
    // Nothing was written: both items still hold what their last successful write gave them.
    auto card = run(p->fetch_vcard(*contact_now));
    ASSERT_TRUE(card.has_value()) << card.error().message();
    EXPECT_NE(card->find("TITLE:Two\r\n"), std::string::npos);
    auto todo = run(p->export_vtodo(*task_now));
    ASSERT_TRUE(todo.has_value()) << todo.error().message();
    EXPECT_NE(todo->find("PRIORITY:9\r\n"), std::string::npos);
    EXPECT_EQ(items_in("contacts"), 1u);
    EXPECT_EQ(items_in("tasks"), 1u);
}

}  // namespace
}  // namespace quorvane::ews
