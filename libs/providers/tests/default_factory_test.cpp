// The program's factory: which account kinds this build can serve, built without any traffic.

#include "quorvane/providers/default_factory.hpp"

#include <quorvane/runtime/runtime.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace quorvane::providers {
namespace {

using contracts::AccountKind;

contracts::AccountSettings settings_of(AccountKind kind) {
    return contracts::AccountSettings{.kind = kind,
                                      .email = "ann@example.com",
                                      .display_name = "Work",
                                      .colour = "#2f6db5",
                                      .sync_window = contracts::SyncWindow::Days{30},
                                      .endpoints = {}};
}

TEST(DefaultProviderFactoryTest, BuildsThePasswordKindsOfThisBuildUnconnected) {
    rt::Runtime runtime{1, 1};
    DefaultProviderFactory factory(runtime.executor());
    const auto account = *contracts::LocalId::from_row_id(7);
    for (const auto& names : contracts::account_kind_names) {
        SCOPED_TRACE(names.name);
        auto provider = factory.create(account, settings_of(names.kind));
        const bool built = names.kind == AccountKind::Vantrel || names.kind == AccountKind::Imap ||
                           names.kind == AccountKind::Pop3 || names.kind == AccountKind::CalDav ||
                           names.kind == AccountKind::ExchangeEws;
        ASSERT_EQ(provider.has_value(), built);
        if (built) {
            EXPECT_EQ((*provider)->kind(), names.kind);
        } else {
            EXPECT_EQ(fmt::format("{}", provider.error()),
                      "Not supported: This account provider is not implemented yet");
        }
        EXPECT_FALSE(
            factory.create_graph(settings_of(names.kind),
                                 core::GraphSource{.account = account, .user_id = {}, .tokens = nullptr}));
        EXPECT_FALSE(factory.create_google(settings_of(names.kind), nullptr));
    }
}

}  // namespace
}  // namespace quorvane::providers
