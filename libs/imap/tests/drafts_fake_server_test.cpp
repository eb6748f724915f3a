// Saving a draft whose Drafts folder is gone, against the scripted line server of the test support: the
// folder is made again once and the draft stored again; what the server answers the CREATE decides
// whether the folder counts as still missing or the connection as failed.

#include "quorvane/imap/provider.hpp"
#include "quorvane/imap/session.hpp"

#include "imap_script.hpp"

#include <quorvane/runtime/runtime.hpp>
#include <quorvane/testing/bounded_wait.hpp>
#include <quorvane/testing/fake_line_server.hpp>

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

// The search before the APPEND finds no Drafts: the folder does not exist.
std::vector<LineStep> drafts_missing() {
    return scripted::signed_in_then("EXAMINE \"Drafts\"",
                                    {step::Send{"A2 NO [TRYCREATE] Mailbox doesn't exist\r\n"}});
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
                               .first_scripts = {scripted::connect_script(), drafts_missing(),
                                                 scripted::signed_in_then("CREATE \"Drafts\"", c.answer)}});
        rt::Runtime runtime{2, 1};
        auto p = scripted::provider_for_script(account);
        ASSERT_TRUE(scripted::connect_as_alice(runtime, *p, server));
        auto saved = quorvane::testing::block_on_within(
            runtime, p->save_draft({account, "Drafts", std::nullopt},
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
