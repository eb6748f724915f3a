#include "quorvane/core/scheduler.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core_fixture.hpp"

namespace quorvane::core::scheduler {
namespace {

using contracts::AccountKind;
using testing::ok;
using testing::outcome;
using testing::password;

class VerifyAccount : public ::testing::Test {
  protected:
    std::string verify(contracts::AccountSettings settings) {
        return outcome(
            runtime_.block_on(verify_account(factory_, std::move(settings), password("ann", "pw"), clock_)));
    }
    std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
    std::shared_ptr<testing::FakeProviderFactory> factory_ =
        std::make_shared<testing::FakeProviderFactory>(clock_);
    rt::Runtime runtime_{2, 2};
};

TEST_F(VerifyAccount, WhatTheServerConfirms) {
    auto exchange = testing::settings_of(AccountKind::ExchangeEws);
    exchange.endpoints = {{"ews_url", "https://mail.example.com/EWS/Exchange.asmx"}};
    const struct {
        std::string name;
        contracts::AccountSettings settings;
        testing::FakeAnswer answer;
        std::string result;
    } cases[] = {
        {"confirmed unchanged", testing::imap_settings(), {}, ok},
        {"another address",
         testing::imap_settings(),
         {.confirmed = testing::imap_settings("bob@example.com")},
         "Protocol: Account verification changed its identity"},
        {"another kind",
         testing::imap_settings(),
         {.confirmed =
              [] {
                  auto other = testing::imap_settings();
                  other.kind = AccountKind::Pop3;
                  other.endpoints = {{"pop3_url", "pop3s://pop.example.com:995"}};
                  return other;
              }()},
         "Protocol: Account verification changed its identity"},
        {"Exchange refuses the sign-in",
         exchange,
         {.error = contracts::ProviderError::auth(contracts::AuthKind::SignInRequired)},
         "AuthRequired: " + std::string(exchange_sign_in_refused)},
        {"Exchange token expired",
         exchange,
         {.error = contracts::ProviderError::auth(contracts::AuthKind::TokenExpired)},
         "Auth: Access token expired"},
        {"IMAP refuses the sign-in",
         testing::imap_settings(),
         {.error = contracts::ProviderError::auth(contracts::AuthKind::SignInRequired)},
         "Auth: Sign in required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        factory_->script_verify(c.answer);
        EXPECT_EQ(verify(c.settings), c.result);
    }
}

TEST_F(VerifyAccount, BuildsItsProviderForTheVerificationAccountId) {
    EXPECT_EQ(verify(testing::imap_settings()), ok);
    ASSERT_EQ(factory_->created_for().size(), 1U);
    EXPECT_EQ(factory_->created_for()[0].value(), 9223372036854775807);
}

}  // namespace
}  // namespace quorvane::core::scheduler
