// The service's catalog read over fake providers: the pair checks made before anything is
// connected, how a failed collection is answered, and that only a complete read is kept for the
// pair. What the catalog holds is the migration component's business (its catalog tests).

#include "quorvane/app/commands.hpp"
#include "quorvane/core/core_error.hpp"
#include "service_fixture.hpp"

namespace quorvane::app::testing {
namespace {

class CatalogTest : public ServiceTest {
  protected:
    CoreResult<migration::model::Catalog> read(contracts::LocalId source, contracts::LocalId target) {
        if (!service_) service_ = open_service(options());
        return await(commands::migration_catalog(service_, source, target));
    }

    std::shared_ptr<MigrationService> service_;
};

TEST_F(CatalogTest, RefusesTheSamePairOrANonWorkspaceDestinationBeforeConnecting) {
    state_->accounts.push_back(account_of(3, contracts::AccountKind::Imap, "other@example.org"));
    for (auto [source, target] : {std::pair{id(2), id(2)}, std::pair{id(2), id(3)}}) {
        SCOPED_TRACE(source.to_string() + "->" + target.to_string());
        EXPECT_EQ(read(source, target),
                  std::unexpected(
                      CoreError::invalid("Choose different accounts and a Vantrel Daderized destination")));
    }
    EXPECT_EQ(read(id(1), id(9)), std::unexpected(CoreError::invalid("Account no longer exists")));
    EXPECT_EQ(state_->provider_calls.load(), 0);
}

TEST_F(CatalogTest, AFailedListingKeepsTheCatalogReadBefore) {
    source_->add_folder("INBOX", "Inbox", contracts::FolderRole::Inbox);
    const auto first = read(id(1), id(2));
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_EQ(first->collections.size(), 1u);
    EXPECT_EQ(first->collections[0].key, "mail:INBOX");
    const auto down = contracts::ProviderError::network("down");
    source_->script("list_folders", quorvane::testing::Scripted::error(down));
    // A provider failure keeps the code, text and retry flag the core gives it.
    EXPECT_EQ(read(id(1), id(2)), std::unexpected(core::to_core_error(down)));
    auto stored = await(service_->stored_catalog({id(1), id(2)}));
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, *first);
}

TEST_F(CatalogTest, TwoAccountsOnTheSameMailboxAreRefused) {
    FakeOptions options{.kind = contracts::AccountKind::Vantrel, .account = id(1)};
    options.connect_info.capabilities.mail = true;
    options.migration_identity = "target-mailbox";
    state_->providers[id(1)] = FakeProvider::make(options);
    EXPECT_EQ(
        read(id(1), id(2)),
        std::unexpected(CoreError::invalid("Source and destination connect to the same server mailbox")));
    EXPECT_FALSE(await(service_->stored_catalog({id(1), id(2)})));
}

}  // namespace
}  // namespace quorvane::app::testing
