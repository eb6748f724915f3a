// A Google task list and address book on the scripted Google server, read through the Google provider
// and migrated through the engine into the workspace account of the scripted JMAP server, whose DAV
// side keeps contacts and tasks: open, due, completed, hidden and nested tasks; people with every
// mapped field, and people with only a telephone number, an organisation or an address. Every item
// must arrive once and hold what the source handed out, and a second run must find everything there.

#include "../jmap_migration/jmap_migration.hpp"
#include "google_source.hpp"

#include <quorvane/ical/task.hpp>
#include <quorvane/ical/transfer.hpp>
#include <quorvane/testing/fake_jmap_dav.hpp>
#include <quorvane/testing/fake_jmap_server.hpp>
#include <quorvane/vcard/card.hpp>

#include <fmt/format.h>

#include <map>
#include <set>
#include <string>

namespace quorvane::migration::testing {
namespace {

using quorvane::testing::FakeDavCollection;
using quorvane::testing::FakeJmapServer;
using quorvane::testing::GmailScript;
using quorvane::testing::JmapScript;

constexpr int task_count = 500;
constexpr int contact_count = 1000;
constexpr int deleted_tasks = 10;  // on the list, marked deleted: never migrated
constexpr const char* book_path = "/dav/home/google-contacts/";
constexpr const char* list_path = "/dav/home/google-tasks/";

// Task n as Google lists it; every fifth open task is a subtask of the task before it, with the
// position Google gives subtasks.
json::Value task_resource(int n) {
    const int day = 1 + n % 28;
    switch (n % 6) {
        case 0:
            return resource(
                fmt::format(R"j({{"title":"Errand {}","due":"2024-03-{:02}T00:00:00.000Z"}})j", n, day));
        case 1:
            return resource(fmt::format(
                R"j({{"title":"Report {}, draft; final","notes":"Sections:\n1. intro\n2. results","status":"completed",)j"
                R"j("completed":"2024-03-{:02}T15:05:00.000Z","due":"2024-03-{:02}T00:00:00.000Z"}})j",
                n, day, day));
        case 2:
            return resource(fmt::format(
                R"j({{"title":"Cleared {}","status":"completed","completed":"2024-02-{:02}T08:00:00.000Z","hidden":true}})j",
                n, day));
        case 3:
            return resource(fmt::format(
                R"j({{"title":"Step {}","parent":"t{:05}","position":"00000000000000000001","notes":"under {}"}})j",
                n, n - 1, n - 1));
        case 4:
            return resource(
                fmt::format(R"j({{"title":"Call {}","due":"2024-03-{:02}T23:30:00-05:00"}})j", n, day));
        default:
            return resource(fmt::format(R"j({{"title":"Idea {}"}})j", n));
    }
}

// Person n as the People API lists it.
json::Value person_resource(int n) {
    switch (n % 5) {
        case 0:
            return resource(fmt::format(
                R"j({{"names":[{{"givenName":"Ann{0}","familyName":"Lee"}}],)j"
                R"j("emailAddresses":[{{"type":"work","value":"ann{0}@fabrikam.example"}},{{"type":"home","value":"ann{0}@home.example"}}],)j"
                R"j("phoneNumbers":[{{"type":"mobile","value":"+49 30 {0}"}}],)j"
                R"j("addresses":[{{"type":"home","streetAddress":"Main St {0}","city":"Berlin","postalCode":"10115","country":"Germany"}}],)j"
                R"j("organizations":[{{"name":"Fabrikam","title":"Chief, Ops"}}],)j"
                R"j("biographies":[{{"value":"Met at the fair;\nlikes tea","contentType":"TEXT_PLAIN"}}]}})j",
                n));
        case 1:  // a telephone number alone
            return resource(fmt::format(R"j({{"phoneNumbers":[{{"value":"+1 555 {:04}"}}]}})j", n));
        case 2:  // an organisation alone
            return resource(
                fmt::format(R"j({{"organizations":[{{"name":"Contoso {}","title":"Supplier"}}]}})j", n));
        case 3:  // an address alone
            return resource(fmt::format(R"j({{"emailAddresses":[{{"value":"info{}@shop.example"}}]}})j", n));
        default:
            return resource(fmt::format(R"j({{"names":[{{"unstructuredName":"Dr. Kim {}"}}]}})j", n));
    }
}

class GoogleTasksContactsMigration : public GoogleSourceTest {
  protected:
    void SetUp() override {
        source_server_->script([&](GmailScript& s) {
            list_ = s.tasks.add_list("Errands");
            for (int n = 0; n < task_count; ++n) {
                json::Value task = task_resource(n);
                task.as_object()->insert_or_assign("id", json::Value(fmt::format("t{:05}", n)));
                s.tasks.add_task(list_, std::move(task));
            }
            for (int n = 0; n < deleted_tasks; ++n)
                s.tasks.add_task(list_,
                                 resource(fmt::format(R"j({{"title":"Gone {}","deleted":true}})j", n)));
            for (int n = 0; n < contact_count; ++n)
                s.people.add_person(person_resource(n));
        });
        connect_source();
        ASSERT_FALSE(HasFailure());

        destination_server_->script([](JmapScript& s) {
            s.extra_capabilities["urn:ietf:params:jmap:contacts"] = json::Value(json::Value::Object{});
            s.dav_store.enabled = true;
            s.dav_store.sync_collection = true;
            s.dav_store.collections[book_path] =
                FakeDavCollection{.displayname = "Contacts", .addressbook = true};
            s.dav_store.collections[list_path] =
                FakeDavCollection{.displayname = "Tasks", .components = {"VTODO"}};
        });
        context_.destination = jmap_migration::connect(runtime_, *destination_server_, 2);
        ASSERT_FALSE(HasFailure());
    }

    Plan plan() {
        const std::string origin = destination_server_->origin();
        return plan_of({selected(DataKind::Contacts, "contacts", "Google Contacts", origin + book_path),
                        selected(DataKind::Tasks, list_, "Errands", origin + list_path)});
    }
    // The resources of a destination collection, by name.
    std::map<std::string, std::string> stored(const char* path) {
        std::map<std::string, std::string> out;
        destination_server_->script([&](JmapScript& s) {
            for (const auto& [name, resource] : s.dav_store.collections[path].resources)
                out.emplace(name, resource.text);
        });
        return out;
    }
    std::size_t puts() const {
        std::size_t n = 0;
        for (const auto& r : destination_server_->requests())
            if (r.method == "PUT") ++n;
        return n;
    }

    std::unique_ptr<FakeJmapServer> destination_server_ = FakeJmapServer::start();
    std::string list_;
};

TEST_F(GoogleTasksContactsMigration, EveryTaskAndContactArrivesOnceAndHoldsWhatTheSourceHeld) {
    const int total = task_count + contact_count;
    const std::string run = start(plan());
    ASSERT_EQ(step(run), "ok");
    ASSERT_EQ(view(run), fmt::format("completed|finished|{0}|{0}|0|0", total)) << failures(run);
    EXPECT_EQ(puts(), static_cast<std::size_t>(total));

    // What the Google provider hands out for each item is the text the destination's copy must match.
    contracts::RemoteRef list{id(1), list_, std::nullopt};
    const auto tasks = await(google_->sync_tasks(list, std::nullopt));
    ASSERT_TRUE(tasks) << tasks.error().message();
    std::map<std::string, std::string> task_source;
    for (const auto& task : tasks->created) {
        auto parsed = ical::task::parse_task(task.vtodo);
        ASSERT_TRUE(parsed) << task.vtodo;
        task_source.emplace(parsed->uid, task.vtodo);
    }
    ASSERT_EQ(task_source.size(), static_cast<std::size_t>(task_count));
    contracts::RemoteRef book{id(1), "contacts", std::nullopt};
    const auto people = await(google_->sync_addressbook(book, std::nullopt));
    ASSERT_TRUE(people) << people.error().message();
    std::map<std::string, std::string> card_source;
    for (const auto& person : people->created)
        card_source.emplace(person.uid, person.vcard);
    ASSERT_EQ(card_source.size(), static_cast<std::size_t>(contact_count));

    const auto stored_tasks = stored(list_path);
    ASSERT_EQ(stored_tasks.size(), static_cast<std::size_t>(task_count));
    std::set<std::string> seen;
    for (const auto& [name, text] : stored_tasks) {
        SCOPED_TRACE(name);
        auto parsed = ical::task::parse_task(text);
        ASSERT_TRUE(parsed) << text;
        ASSERT_TRUE(seen.insert(parsed->uid).second) << parsed->uid << " stored twice";
        ASSERT_TRUE(task_source.contains(parsed->uid)) << parsed->uid;
        EXPECT_TRUE(ical::transfer::tasks_match(task_source[parsed->uid], text))
            << task_source[parsed->uid] << "\n"
            << text;
    }
    const auto stored_cards = stored(book_path);
    ASSERT_EQ(stored_cards.size(), static_cast<std::size_t>(contact_count));
    seen.clear();
    for (const auto& [name, text] : stored_cards) {
        SCOPED_TRACE(name);
        auto parsed = vcard::parse(text);
        ASSERT_TRUE(parsed) << text;
        ASSERT_TRUE(seen.insert(parsed->uid).second) << parsed->uid << " stored twice";
        ASSERT_TRUE(card_source.contains(parsed->uid)) << parsed->uid;
        EXPECT_TRUE(vcard::same_card(card_source[parsed->uid], text)) << card_source[parsed->uid] << "\n"
                                                                      << text;
    }
    // People without a name are named by what they have.
    std::set<std::string> names;
    for (const auto& [name, text] : stored_cards)
        names.insert(vcard::parse(text)->display_name);
    for (const char* expected : {"+1 555 0001", "Contoso 2", "info3@shop.example", "Dr. Kim 4", "Ann0 Lee"})
        EXPECT_TRUE(names.contains(expected)) << expected;

    // A second run finds every item already there and writes nothing.
    const std::string second = start(plan());
    ASSERT_EQ(step(second), "ok");
    EXPECT_EQ(view(second), fmt::format("completed|finished|{0}|{0}|{0}|0", total)) << failures(second);
    EXPECT_EQ(puts(), static_cast<std::size_t>(total));
    EXPECT_EQ(stored(list_path).size(), static_cast<std::size_t>(task_count));
    EXPECT_EQ(stored(book_path).size(), static_cast<std::size_t>(contact_count));
}

}  // namespace
}  // namespace quorvane::migration::testing
