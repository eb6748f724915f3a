// A Google calendar and address book in which the provider's converter refuses one event for an
// invalid date, one recurring event for a zone the local time-zone database does not have, and one
// person who holds nothing to name them by, migrated through the engine into the scripted JMAP
// destination: each refused item fails alone with the converter's own text, every other item
// arrives verified, and the run never waits on the source as on a server it cannot reach. An event
// mended at the source is copied when the failed items are tried again.

#include "../jmap_migration/jmap_migration.hpp"
#include "google_source.hpp"

#include <quorvane/testing/fake_jmap_dav.hpp>
#include <quorvane/testing/fake_jmap_server.hpp>
#include <quorvane/vcard/card.hpp>

#include <map>
#include <string>

namespace quorvane::migration::testing {
namespace {

using quorvane::testing::FakeDavCollection;
using quorvane::testing::FakeJmapServer;
using quorvane::testing::GmailScript;
using quorvane::testing::JmapScript;

constexpr const char* bad_book_path = "/dav/home/google-contacts/";

// The events as Google lists them: three the converter reads, and two it refuses.
constexpr const char* good_events[] = {
    R"j({"id":"good1","summary":"Planning","start":{"dateTime":"2024-03-04T09:00:00+01:00","timeZone":"Europe/Berlin"},)j"
    R"j("end":{"dateTime":"2024-03-04T10:00:00+01:00","timeZone":"Europe/Berlin"}})j",
    R"j({"id":"good2","summary":"Holiday","start":{"date":"2024-03-08"},"end":{"date":"2024-03-09"}})j",
    R"j({"id":"good3","summary":"Stand-up","start":{"dateTime":"2024-03-05T08:00:00Z","timeZone":"UTC"},)j"
    R"j("end":{"dateTime":"2024-03-05T08:15:00Z","timeZone":"UTC"},"recurrence":["RRULE:FREQ=DAILY;COUNT=5"]})j",
};
constexpr const char* bad_date =
    R"j({"id":"bad1","summary":"Leap","start":{"date":"2023-02-29"},"end":{"date":"2023-03-01"}})j";
constexpr const char* mended_date =
    R"j({"id":"bad1","summary":"Leap","start":{"date":"2023-02-28"},"end":{"date":"2023-03-01"}})j";
// A zone name the local database lacks (one newer than it, say): a single event would fall back to
// UTC, a series cannot.
constexpr const char* unknown_zone =
    R"j({"id":"bad2","summary":"Weekly","start":{"dateTime":"2024-03-06T09:00:00-03:00","timeZone":"America/Nowhere_Town"},)j"
    R"j("end":{"dateTime":"2024-03-06T10:00:00-03:00","timeZone":"America/Nowhere_Town"},)j"
    R"j("recurrence":["RRULE:FREQ=WEEKLY;COUNT=4"]})j";

constexpr const char* good_people[] = {
    R"j({"resourceName":"people/c1","names":[{"givenName":"Ann","familyName":"Lee"}],"emailAddresses":[{"value":"ann@example.org"}]})j",
    R"j({"resourceName":"people/c2","organizations":[{"name":"Contoso"}]})j",
};
// Nothing but a postal address: the converter has no formatted name to give the card.
constexpr const char* nameless_person =
    R"j({"resourceName":"people/c3","addresses":[{"streetAddress":"Main St 1","city":"Berlin"}]})j";

class GoogleBadItemMigration : public GoogleSourceTest {
  protected:
    void SetUp() override {
        source_server_->script([](GmailScript& s) {
            s.calendar.add_calendar("c1", "Work", "owner");
            for (const char* event : good_events)
                s.calendar.add_event("c1", resource(event));
            s.calendar.add_event("c1", resource(bad_date));
            s.calendar.add_event("c1", resource(unknown_zone));
            for (const char* person : good_people)
                s.people.add_person(resource(person));
            s.people.add_person(resource(nameless_person));
        });
        connect_source();
        ASSERT_FALSE(HasFailure());
        destination_server_->script([](JmapScript& s) {
            jmap_migration::offer_calendar(s);
            s.extra_capabilities["urn:ietf:params:jmap:contacts"] = json::Value(json::Value::Object{});
            s.dav_store.enabled = true;
            s.dav_store.sync_collection = true;
            s.dav_store.collections[bad_book_path] =
                FakeDavCollection{.displayname = "Contacts", .addressbook = true};
        });
        context_.destination = jmap_migration::connect(runtime_, *destination_server_, 2);
        ASSERT_FALSE(HasFailure());
        // A run that waits would wait for ever: the first wait cancels it, and is noted.
        clock_->on_sleep = [this](int) -> asio::awaitable<void> {
            waited_ = true;
            (void)co_await journal::control_run(journal_, run_, "cancel");
        };
    }

    Plan plan() {
        const std::string origin = destination_server_->origin();
        return plan_of({selected(DataKind::Calendar, "c1", "Work", "dcal"),
                        selected(DataKind::Contacts, "contacts", "Google Contacts", origin + bad_book_path)});
    }
    // The failed items of the run: source id to the text recorded for it.
    std::map<std::string, std::string> failed(const std::string& run) {
        auto listed = await(journal::failed_items(journal_, run));
        EXPECT_TRUE(listed) << listed.error().message();
        std::map<std::string, std::string> out;
        for (auto& failure : listed.value_or(std::vector<model::Failure>{}))
            out.emplace(failure.source_id, failure.reason);
        return out;
    }
    // Every stored event and card of the destination matches what the source hands out for it.
    void expect_copies_of_the_source(std::size_t events, std::size_t cards) {
        contracts::RemoteRef calendar{id(1), "c1", std::nullopt};
        auto source_events = await(google_->sync_calendar(calendar, std::nullopt, contracts::DateRange{}));
        ASSERT_TRUE(source_events) << source_events.error().message();
        std::map<std::string, std::string> by_uid;
        for (const auto& event : source_events->created)
            by_uid.emplace(event.uid, event.ical);
        jmap_migration::expect_stored_events_match(runtime_, *destination_server_, *context_.destination,
                                                   id(2), by_uid, events);
        if (HasFatalFailure()) return;

        contracts::RemoteRef book{id(1), "contacts", std::nullopt};
        auto source_people = await(google_->sync_addressbook(book, std::nullopt));
        ASSERT_TRUE(source_people) << source_people.error().message();
        std::map<std::string, std::string> cards_by_uid;
        for (const auto& person : source_people->created)
            cards_by_uid.emplace(person.uid, person.vcard);
        std::map<std::string, std::string> stored_cards;
        destination_server_->script([&](JmapScript& s) {
            for (const auto& [name, card] : s.dav_store.collections[bad_book_path].resources)
                stored_cards.emplace(name, card.text);
        });
        ASSERT_EQ(stored_cards.size(), cards);
        for (const auto& [name, text] : stored_cards) {
            auto card = vcard::parse(text);
            ASSERT_TRUE(card) << text;
            ASSERT_TRUE(cards_by_uid.contains(card->uid)) << card->uid;
            EXPECT_TRUE(vcard::same_card(cards_by_uid[card->uid], text)) << text;
        }
    }

    std::unique_ptr<FakeJmapServer> destination_server_ = FakeJmapServer::start();
    std::string run_;
    bool waited_ = false;
};

TEST_F(GoogleBadItemMigration, EachRefusedItemFailsAloneAndTheRestArrives) {
    run_ = start(plan());
    ASSERT_EQ(step(run_), "ok");
    EXPECT_FALSE(waited_) << "the run waited on the source";
    EXPECT_EQ(clock_->sleeps(), 0);
    // Five events and three people: two events and one person failed, the rest verified.
    EXPECT_EQ(view(run_), "completed_with_errors|finished|8|5|0|3");
    EXPECT_EQ(failed(run_),
              (std::map<std::string, std::string>{
                  {R"(["c1","bad1"])", "Invalid data or provider response: Invalid Google calendar date"},
                  {R"(["c1","bad2"])", "Not supported: Google recurrence with an unrecognized timezone"},
                  {"people/c3", "Invalid data or provider response: Contact formatted name is required"},
              }));
    expect_copies_of_the_source(3, 2);

    // Mended at the source, the event is copied when the failed items are tried again; the others
    // still fail as they did.
    source_server_->script([](GmailScript& s) { s.calendar.add_event("c1", resource(mended_date)); });
    ASSERT_TRUE(await(journal::control_run(journal_, run_, "retry_failed")));
    ASSERT_EQ(step(run_), "ok");
    EXPECT_FALSE(waited_);
    EXPECT_EQ(view(run_), "completed_with_errors|finished|8|6|0|2");
    EXPECT_EQ(failed(run_).size(), 2u);
    expect_copies_of_the_source(4, 2);
}

}  // namespace
}  // namespace quorvane::migration::testing
