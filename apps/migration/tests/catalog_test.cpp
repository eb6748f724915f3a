// Catalog building over fake providers: what is offered, in which order, and what is left out.

#include "quorvane/app/catalog.hpp"

#include "quorvane/app/commands.hpp"
#include "quorvane/json/json.hpp"
#include "service_fixture.hpp"

namespace quorvane::app::testing {
namespace {

class CatalogTest : public ServiceTest {
  protected:
    // Collections as "key=name" and destinations as "kind:remote_id=name", in answer order.
    static std::string summary(const migration::model::Catalog& catalog) {
        std::string out;
        for (const auto& c : catalog.collections) {
            out += c.key + "=" + c.name + (c.folder ? "+folder" : "") + (c.target ? "+target" : "") + " ";
        }
        out += "|";
        for (const auto& d : catalog.destinations) {
            out += " " + std::string(migration::model::wire_name(d.kind)) + ":" + d.remote.remote_id + "=" +
                   d.name;
        }
        return out;
    }

    std::string read(contracts::LocalId source, contracts::LocalId target) {
        auto service = service_ ? service_ : (service_ = open_service(options()));
        auto catalog = await(commands::migration_catalog(service, source, target));
        return catalog ? summary(*catalog) : catalog.error().message;
    }

    std::shared_ptr<MigrationService> service_;
};

TEST_F(CatalogTest, RefusesTheSamePairOrANonWorkspaceDestinationBeforeConnecting) {
    state_->accounts.push_back(account_of(3, contracts::AccountKind::Imap, "other@example.org"));
    for (auto [source, target] : {std::pair{id(2), id(2)}, std::pair{id(2), id(3)}}) {
        SCOPED_TRACE(source.to_string() + "->" + target.to_string());
        EXPECT_EQ(read(source, target), "Choose different accounts and a Vantrel Daderized destination");
    }
    EXPECT_EQ(read(id(1), id(9)), "Account no longer exists");
    EXPECT_EQ(state_->provider_calls.load(), 0);
}

TEST_F(CatalogTest, ListsMailByFullPathAndKeepsOnlyKindsTheDestinationCanTake) {
    // The source here is an Exchange account: mail, calendars, contacts and tasks.
    FakeOptions options{.kind = contracts::AccountKind::ExchangeEws, .account = id(1)};
    auto& caps = options.connect_info.capabilities;
    caps.mail = caps.calendar = caps.contacts = caps.tasks = true;
    source_ = FakeProvider::make(options);
    state_->providers[id(1)] = source_;
    const contracts::RemoteRef parent{id(1), "p", std::nullopt};
    const contracts::RemoteRef child{id(1), "c", "r2"};
    source_->script(
        "list_folders",
        quorvane::testing::Scripted::value(std::vector<contracts::RemoteFolder>{
            contracts::RemoteFolder{parent, std::nullopt, "Projects", "Projects", std::nullopt, {}, true},
            contracts::RemoteFolder{child, parent, "Child", "Projects/Child", std::nullopt, {}, false}}));
    source_->add_calendar("cal1", "Work");
    source_->add_address_book("ab1", "People");
    source_->add_task_list("tl1", "Todo");
    destination_->add_calendar("dcal", "Team");
    destination_->add_task_list("dtl", "Tasks");

    const auto first = read(id(1), id(2));
    EXPECT_EQ(first.substr(0, first.find("calendar:")),
              "mail:p=Projects+folder mail:c=Projects/Child+folder ");
    EXPECT_NE(first.find("calendar:cal1=Work "), std::string::npos) << first;
    // Whether the fake's address books and calendars are writable decides the rest; the answer
    // never offers a collection without a destination of its kind.
    source_->script("list_folders",
                    quorvane::testing::Scripted::value(std::vector<contracts::RemoteFolder>{}));
    auto catalog = await(commands::migration_catalog(service_, id(1), id(2)));
    ASSERT_TRUE(catalog);
    for (const auto& collection : catalog->collections) {
        if (collection.kind == migration::model::DataKind::Mail) continue;
        SCOPED_TRACE(collection.key);
        EXPECT_TRUE(std::any_of(catalog->destinations.begin(), catalog->destinations.end(),
                                [&](const auto& d) { return d.kind == collection.kind; }));
        EXPECT_FALSE(collection.folder);
        EXPECT_FALSE(collection.target);
    }
}

TEST_F(CatalogTest, ASourceWithoutACapabilityOffersNothingOfThatKind) {
    // The IMAP source of the fixture serves mail only: its calendars are never listed.
    destination_->add_calendar("dcal", "Team");
    source_->add_folder("INBOX", "Inbox", contracts::FolderRole::Inbox);
    const auto text = read(id(1), id(2));
    EXPECT_EQ(text.find("calendar:"), std::string::npos) << text;
    EXPECT_EQ(text.find("mail:"), 0u) << text;
}

TEST_F(CatalogTest, AFailedListingKeepsTheCatalogReadBefore) {
    source_->add_folder("INBOX", "Inbox", contracts::FolderRole::Inbox);
    const auto first = read(id(1), id(2));
    ASSERT_EQ(first.find("mail:"), 0u) << first;
    source_->script("list_folders",
                    quorvane::testing::Scripted::error(contracts::ProviderError::network("down")));
    EXPECT_EQ(read(id(1), id(2)), "Network unavailable: down");
    auto stored = await(service_->stored_catalog({id(1), id(2)}));
    ASSERT_TRUE(stored);
    EXPECT_EQ(summary(*stored), first);
}

TEST_F(CatalogTest, TwoAccountsOnTheSameMailboxAreRefused) {
    FakeOptions options{.kind = contracts::AccountKind::Vantrel, .account = id(1)};
    options.connect_info.capabilities.mail = true;
    options.migration_identity = "target-mailbox";
    state_->providers[id(1)] = FakeProvider::make(options);
    EXPECT_EQ(read(id(1), id(2)), "Source and destination connect to the same server mailbox");
}

}  // namespace
}  // namespace quorvane::app::testing
