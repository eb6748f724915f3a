#include "quorvane/migration/plan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvane/runtime/runtime.hpp"
#include "quorvane/testing/fake_provider.hpp"

namespace quorvane::migration::catalog::plan_test {
namespace {

using contracts::Account;
using contracts::AccountKind;
using contracts::LocalId;
using contracts::ProviderError;
using contracts::RemoteRef;
using model::Catalog;
using model::Collection;
using model::DataKind;
using model::Destination;
using model::Selection;

LocalId id(std::int64_t v) {
    return *LocalId::from_row_id(v);
}

RemoteRef ref(std::int64_t account, std::string remote, std::optional<std::string> rev = std::nullopt) {
    return RemoteRef{id(account), std::move(remote), std::move(rev)};
}

Account account(std::int64_t account_id, AccountKind kind, std::string email, bool mail_import) {
    return Account{.id = id(account_id),
                   .kind = kind,
                   .display_name = "",
                   .email = std::move(email),
                   .colour = "#000000",
                   .order = 0,
                   .sync_window = contracts::SyncWindow::All{},
                   .capabilities = contracts::CapabilitySet{.mail = true, .mail_import = mail_import},
                   .identities = {},
                   .credential_ref = std::nullopt,
                   .oauth = std::nullopt,
                   .status = contracts::AccountStatus::Connected{}};
}

const Account source = account(3, AccountKind::Imap, "a@old.test", false);
const Account destination = account(9, AccountKind::Vantrel, "a@new.test", true);

Collection collection(DataKind kind, std::string remote_id, std::int64_t owner = 3,
                      std::optional<RemoteRef> target = std::nullopt) {
    return Collection{.key = std::string(model::wire_name(kind)) + ":" + remote_id,
                      .kind = kind,
                      .remote = ref(owner, remote_id),
                      .name = remote_id,
                      .folder = std::nullopt,
                      .target = std::move(target)};
}

Catalog sample_catalog() {
    return Catalog{
        .collections = {collection(DataKind::Mail, "INBOX"), collection(DataKind::Mail, "Sent"),
                        collection(DataKind::Calendar, "cal"), collection(DataKind::Contacts, "book"),
                        collection(DataKind::Tasks, "todo"), collection(DataKind::Calendar, "foreign", 5)},
        .destinations = {Destination{DataKind::Calendar, ref(9, "dcal", "v1"), "Calendar"},
                         Destination{DataKind::Contacts, ref(9, "dbook"), "Contacts"},
                         Destination{DataKind::Tasks, ref(9, "dtodo"), "Tasks"},
                         // A destination listed under another account never qualifies.
                         Destination{DataKind::Tasks, ref(7, "stray"), "Stray"}}};
}

Collection with_target(Collection c, RemoteRef target) {
    c.target = std::move(target);
    return c;
}

TEST(PlanBuilding, Refusals) {
    const Catalog catalog = sample_catalog();
    const Catalog empty{};
    const Catalog no_destinations{catalog.collections, {}};
    const struct {
        const char* name;
        Account from;
        Account to;
        const Catalog* catalog;
        std::vector<Selection> selections;
        std::string want;
    } cases[] = {
        {"same_account_even_without_selections",
         source,
         source,
         &catalog,
         {},
         "Choose different source and destination accounts"},
        {"destination_not_workspace",
         source,
         account(9, AccountKind::Imap, "x", true),
         &catalog,
         {{"mail:INBOX", {}}},
         "The destination must be a writable Vantrel Daderized account"},
        {"destination_without_mail_import",
         source,
         account(9, AccountKind::Vantrel, "x", false),
         &catalog,
         {},
         "The destination must be a writable Vantrel Daderized account"},
        {"no_selections", source, destination, &catalog, {}, "Choose at least one collection"},
        {"too_many_selections", source, destination, &catalog,
         std::vector<Selection>(max_selections + 1, Selection{"mail:INBOX", {}}),
         "Choose at least one collection"},
        {"selected_twice",
         source,
         destination,
         &catalog,
         {{"mail:INBOX", {}}, {"mail:Sent", {}}, {"mail:INBOX", {}}},
         "Collection selected twice"},
        {"absent_twice_is_absent_first",
         source,
         destination,
         &catalog,
         {{"mail:gone", {}}, {"mail:gone", {}}},
         "Refresh the available collections"},
        {"unknown_key",
         source,
         destination,
         &catalog,
         {{"mail:INBOX", {}}, {"calendar:nope", ref(9, "dcal", "v1")}},
         "Refresh the available collections"},
        {"empty_catalog",
         source,
         destination,
         &empty,
         {{"mail:INBOX", {}}},
         "Refresh the available collections"},
        {"key_case_matters",
         source,
         destination,
         &catalog,
         {{"Mail:INBOX", {}}},
         "Refresh the available collections"},
        {"collection_of_third_account",
         source,
         destination,
         &catalog,
         {{"calendar:foreign", ref(9, "dcal", "v1")}},
         "Source collection belongs to another account"},
        {"calendar_without_target",
         source,
         destination,
         &catalog,
         {{"calendar:cal", {}}},
         "Choose a destination for every collection"},
        {"revision_missing",
         source,
         destination,
         &catalog,
         {{"calendar:cal", ref(9, "dcal")}},
         "Choose a writable destination from this account"},
        {"revision_extra",
         source,
         destination,
         &catalog,
         {{"contacts:book", ref(9, "dbook", "v1")}},
         "Choose a writable destination from this account"},
        {"revision_differs",
         source,
         destination,
         &catalog,
         {{"calendar:cal", ref(9, "dcal", "v2")}},
         "Choose a writable destination from this account"},
        {"destination_of_other_kind",
         source,
         destination,
         &catalog,
         {{"calendar:cal", ref(9, "dtodo")}},
         "Choose a writable destination from this account"},
        {"target_of_other_account",
         source,
         destination,
         &catalog,
         {{"tasks:todo", ref(5, "dtodo")}},
         "Choose a writable destination from this account"},
        {"destination_listed_under_other_account",
         source,
         destination,
         &catalog,
         {{"tasks:todo", ref(9, "stray")}},
         "Choose a writable destination from this account"},
        {"catalog_without_destinations",
         source,
         destination,
         &no_destinations,
         {{"tasks:todo", ref(9, "dtodo")}},
         "Choose a writable destination from this account"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto built = plan(c.from, c.to, *c.catalog, c.selections);
        ASSERT_FALSE(built);
        EXPECT_TRUE(built.error().is<Error::Invalid>());
        EXPECT_EQ(built.error().message(), c.want);
    }
}

TEST(PlanBuilding, CollectionsInSelectionOrderWithTargets) {
    Catalog catalog = sample_catalog();
    // A catalog's mail collection carries its own target into the plan, whatever the selection says.
    catalog.collections[1].target = ref(9, "mapped");
    auto built = plan(source, destination, catalog,
                      {{"tasks:todo", ref(9, "dtodo")},
                       {"mail:Sent", ref(5, "ignored")},
                       {"calendar:cal", ref(9, "dcal", "v1")},
                       {"mail:INBOX", std::nullopt},
                       {"contacts:book", ref(9, "dbook")}});
    ASSERT_TRUE(built) << built.error().message();
    EXPECT_EQ(*built,
              (Plan{.source = id(3),
                    .target = id(9),
                    .source_email = "a@old.test",
                    .target_email = "a@new.test",
                    .collections = {
                        with_target(catalog.collections[4], ref(9, "dtodo")), catalog.collections[1],
                        with_target(catalog.collections[2], ref(9, "dcal", "v1")), catalog.collections[0],
                        with_target(catalog.collections[3], ref(9, "dbook"))}}));
}

TEST(PlanBuilding, AcceptsTheLargestSelection) {
    Catalog catalog;
    std::vector<Selection> selections;
    for (std::size_t i = 0; i < max_selections; ++i) {
        catalog.collections.push_back(collection(DataKind::Mail, "f" + std::to_string(i)));
        selections.push_back(Selection{catalog.collections.back().key, std::nullopt});
    }
    auto built = plan(source, destination, catalog, std::move(selections));
    ASSERT_TRUE(built) << built.error().message();
    EXPECT_EQ(built->collections.size(), max_selections);
    EXPECT_EQ(built->collections.back().key, "mail:f9999");
}

struct Side {
    AccountKind kind;
    std::optional<std::string> identity;
    std::optional<ProviderError> failure;  // scripted answer of migration_identity
};

TEST(DistinctMailboxes, Checks) {
    const auto network = ProviderError::network("down");
    const struct {
        const char* name;
        Side source;
        Side destination;
        std::optional<std::string> want;  // the refusal's text; none passes
        bool content = false;
    } cases[] = {
        {"different",
         {AccountKind::Pop3, "pop3:h:110:a", {}},
         {AccountKind::Vantrel, "[\"a\",\"b\"]", {}},
         {}},
        {"same",
         {AccountKind::Vantrel, "[\"s\",\"a\"]", {}},
         {AccountKind::Vantrel, "[\"s\",\"a\"]", {}},
         "Source and destination connect to the same server mailbox"},
        {"both_absent", {AccountKind::Imap, std::nullopt, {}}, {AccountKind::Vantrel, std::nullopt, {}}, {}},
        {"one_absent", {AccountKind::Imap, std::nullopt, {}}, {AccountKind::Vantrel, "x", {}}, {}},
        {"source_without_mail", {AccountKind::CalDav, "x", network}, {AccountKind::Vantrel, "x", {}}, {}},
        {"source_fails",
         {AccountKind::Vantrel, "x", network},
         {AccountKind::Vantrel, "x", {}},
         "Network unavailable: down",
         true},
        {"destination_fails",
         {AccountKind::Vantrel, "x", {}},
         {AccountKind::Vantrel, "x", network},
         "Network unavailable: down",
         true},
        {"same_text_case_differs", {AccountKind::Vantrel, "Box", {}}, {AccountKind::Vantrel, "box", {}}, {}},
    };
    rt::Runtime runtime{2, 1};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto make = [](const Side& s, std::int64_t account_id) {
            auto p = testing::FakeProvider::make(
                {.kind = s.kind, .account = id(account_id), .migration_identity = s.identity});
            if (s.failure) p->script("migration_identity", testing::Scripted::error(*s.failure));
            return p;
        };
        auto from = make(c.source, 3);
        auto to = make(c.destination, 9);
        auto checked = runtime.block_on(check_distinct_mailboxes(from, to));
        if (!c.want) {
            EXPECT_TRUE(checked) << checked.error().message();
            continue;
        }
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().message(), *c.want);
        EXPECT_EQ(checked.error().is<Error::Content>(), c.content);
    }
}

TEST(DistinctMailboxes, AsksTheSourceFirstAndStopsAtItsFailure) {
    rt::Runtime runtime{2, 1};
    auto from = testing::FakeProvider::make({.kind = AccountKind::Vantrel, .account = id(3)});
    auto to = testing::FakeProvider::make({.kind = AccountKind::Vantrel, .account = id(9)});
    from->script("migration_identity",
                 testing::Scripted::error(ProviderError::auth(contracts::AuthKind::SignInRequired)));
    auto checked = runtime.block_on(check_distinct_mailboxes(from, to));
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), content(ProviderError::auth(contracts::AuthKind::SignInRequired)));
    EXPECT_EQ(from->calls(), std::vector<std::string>{"migration_identity()"});
    EXPECT_TRUE(to->calls().empty());
}

}  // namespace
}  // namespace quorvane::migration::catalog::plan_test
