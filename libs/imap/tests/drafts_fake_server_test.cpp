// Saving a draft whose Drafts folder is gone, against the scripted line server of the test support: the
// folder is made again once and the draft stored again; what the server answers the CREATE decides
// whether the folder counts as still missing or the connection as failed.

#include "quorvane/imap/provider.hpp"
#include "quorvane/imap/session.hpp"

#include <quorvane/runtime/runtime.hpp>
#include <quorvane/testing/fake_line_server.hpp>
#include <quorvane/testing/test_ca.hpp>
#include <quorvane/tls/reach.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quorvane::imap::drafts_fake_server_test {
namespace {

using contracts::ProviderError;
using testing::FakeLineServer;
using testing::LineStep;
namespace step = testing::line_step;

const contracts::LocalId account = *contracts::LocalId::from_row_id(4);

// What connect() asks of the server: sign-in, UIDPLUS, LOGOUT.
std::vector<LineStep> sign_in_and_capabilities() {
    return {step::Send{"* OK ready\r\n"},
            step::Expect{"A1 LOGIN \"alice\" \"secret\""},
            step::Send{"A1 OK signed in\r\n"},
            step::Expect{"A2 CAPABILITY"},
            step::Send{"* CAPABILITY IMAP4rev1 UIDPLUS\r\nA2 OK\r\n"},
            step::Expect{"A3 LOGOUT"},
            step::Send{"* BYE\r\nA3 OK\r\n"}};
}

// A session that signs in and has `command` answered with `answer`.
std::vector<LineStep> one_command(const std::string& command, std::vector<LineStep> answer) {
    std::vector<LineStep> steps = {step::Send{"* OK ready\r\n"},
                                   step::Expect{"A1 LOGIN \"alice\" \"secret\""},
                                   step::Send{"A1 OK signed in\r\n"}, step::Expect{"A2 " + command}};
    steps.insert(steps.end(), answer.begin(), answer.end());
    return steps;
}

// The search before the APPEND finds no Drafts: the folder does not exist.
std::vector<LineStep> drafts_missing() {
    return one_command("EXAMINE \"Drafts\"", {step::Send{"A2 NO [TRYCREATE] Mailbox doesn't exist\r\n"}});
}

TEST(DraftsFolderMadeAgain, TheCreateAnswerDecidesWhatTheSaveAnswers) {
    const struct {
        const char* name;
        std::vector<LineStep> answer;
        ProviderError want;
    } cases[] = {
        // Still missing: the caller gives up on this draft rather than trying for ever.
        {"refused", {step::Send{"A2 NO [NOPERM] Not allowed\r\n"}}, ProviderError::not_found()},
        {"refused without a code", {step::Send{"A2 NO failed\r\n"}}, ProviderError::not_found()},
        // Made meanwhile by another client: stored again, once; here it is gone again.
        {"made by another client",
         {step::Send{"A2 NO [ALREADYEXISTS] Mailbox exists\r\n"}},
         ProviderError::not_found()},
        // Nothing is known of the folder: a later attempt may succeed.
        {"BYE", {step::Send{"* BYE shutting down\r\n"}, step::Close{}}, operation_failed()},
        {"closed", {step::Close{}}, operation_failed()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLineServer server({.script = drafts_missing(),
                               .first_scripts = {sign_in_and_capabilities(), drafts_missing(),
                                                 one_command("CREATE \"Drafts\"", c.answer)}});
        rt::Runtime runtime{2, 1};
        auto p = ImapProvider::create(
            account, tls::Reach{.trust_anchors =
                                    tls::TrustAnchors::only(testing::TestCa::instance().certificate_pem())});
        contracts::AccountSettings settings{.kind = contracts::AccountKind::Imap,
                                            .email = "alice@example.test",
                                            .sync_window = contracts::SyncWindow::All{}};
        settings.endpoints = {{"imap_url", fmt::format("imap://localhost:{}", server.port())},
                              {"smtp_url", "smtps://localhost:465"},
                              {"allow_unencrypted", "true"}};
        ASSERT_TRUE(runtime.block_on(
            p->connect(settings, contracts::Credentials::Password{contracts::SecretString("alice"),
                                                                  contracts::SecretString("secret")})));
        auto saved =
            runtime.block_on(p->save_draft({account, "Drafts", std::nullopt},
                                           contracts::SharedBytes("Subject: d\r\n\r\nd\r\n"), std::nullopt));
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error(), c.want);
        server.wait_for_connections(3);
        const auto transcript = server.transcript();
        EXPECT_EQ(std::count(transcript.begin(), transcript.end(), "C: A2 CREATE \"Drafts\""), 1);
    }
}

}  // namespace
}  // namespace quorvane::imap::drafts_fake_server_test
