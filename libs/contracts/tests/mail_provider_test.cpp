#include "quorvane/contracts/mail_provider.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorvane/runtime/runtime.hpp"
#include "service_fakes.hpp"

namespace quorvane::contracts {
namespace {

using testing::describe_outcome;
using testing::envelope;
using testing::RecordingMail;
using testing::ref;
using Calls = std::vector<std::string>;

class MailDefaults : public ::testing::Test {
  protected:
    rt::Runtime runtime_{2, 1};
    RecordingMail mail_;
};

TEST_F(MailDefaults, NotSupportedDefaultsNameTheFeatureAndTouchNothing) {
    const struct {
        const char* name;
        std::function<asio::awaitable<std::string>(RecordingMail&)> run;
        std::string want;
    } cases[] = {
        {"prepare_folder_rename",
         [](RecordingMail& m) { return describe_outcome(m.prepare_folder_rename(ref(3, "A"), "B")); },
         "error: Not supported: Prepared folder rename"},
        {"delete_folder_permanently",
         [](RecordingMail& m) { return describe_outcome(m.delete_folder_permanently(ref(3, "A"))); },
         "error: Not supported: Permanent folder deletion"},
        {"empty_trash", [](RecordingMail& m) { return describe_outcome(m.empty_trash(ref(3, "Trash"))); },
         "error: Not supported: Recursive trash emptying"},
        {"migration_page",
         [](RecordingMail& m) { return describe_outcome(m.migration_page(ref(3, "INBOX"), std::nullopt)); },
         "error: Not supported: Mail migration inventory"},
        {"recent_envelopes",
         [](RecordingMail& m) {
             return describe_outcome(m.recent_envelopes(ref(3, "INBOX"), 50, SyncWindow::Days{30}));
         },
         "error: Not supported: Recent Inbox preview"},
        {"sync_folder_bounded",
         [](RecordingMail& m) {
             return describe_outcome(
                 m.sync_folder_bounded(ref(3, "INBOX"), "cp", SyncBound{.cutoff = {}, .days = 30}));
         },
         "error: Not supported: Bounded mail synchronization"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Refused again on every call, and never by way of a required operation.
        EXPECT_EQ(runtime_.block_on(c.run(mail_)), c.want);
        EXPECT_EQ(runtime_.block_on(c.run(mail_)), c.want);
        EXPECT_EQ(mail_.mail_calls, Calls{});
    }
}

TEST_F(MailDefaults, NotSupportedDefaultsAreTheUnsupportedCase) {
    const auto result = runtime_.block_on(mail_.migration_page(ref(3, "INBOX"), std::nullopt));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ProviderError::unsupported("Mail migration inventory"));
}

TEST_F(MailDefaults, NeutralDefaultsCompleteAtOnce) {
    const auto identity = runtime_.block_on(mail_.migration_identity());
    ASSERT_TRUE(identity);
    EXPECT_EQ(*identity, std::nullopt);

    const RemoteRef folder = ref(3, "Projects", "uidvalidity-7");
    const auto prepared = runtime_.block_on(mail_.prepare_folder_move(folder));
    ASSERT_TRUE(prepared);
    EXPECT_EQ(*prepared, folder);  // revision included

    const auto receipt =
        runtime_.block_on(mail_.relocate_folder_references(folder, {ref(3, "Projects/a")}, {ref(3, "m1")}));
    ASSERT_TRUE(receipt);
    EXPECT_EQ(*receipt, std::nullopt);

    // None means "does not reconcile", which callers treat differently from an empty answer.
    const auto reconciled = runtime_.block_on(mail_.reconcile_messages({folder}, {"m1"}));
    ASSERT_TRUE(reconciled);
    EXPECT_FALSE(reconciled->has_value());

    EXPECT_TRUE(mail_.migration_by_folder());
    // A send consumes its server draft unless the provider says otherwise.
    EXPECT_FALSE(mail_.send_leaves_draft());
    EXPECT_EQ(mail_.mail_calls, Calls{});
}

// What the operations the delegating defaults build on answer, and what the defaults must then
// answer themselves: the same, success or failure.
struct Answers {
    const char* name;
    std::expected<std::vector<RemoteRef>, ProviderError> move;
    std::expected<void, ProviderError> remove;
    std::string want_move;
    std::string want_remove;
};

// The delegating defaults issue exactly one call of the operation they are built on and answer
// its result unchanged.
TEST_F(MailDefaults, DelegatingDefaults) {
    const struct {
        const char* name;
        std::function<asio::awaitable<std::string>(RecordingMail&)> run;
        std::string Answers::*want;
        Calls want_calls;
    } cases[] = {
        {"move_messages_from_ignores_the_source",
         [](RecordingMail& m) {
             return describe_outcome(
                 m.move_messages_from({ref(3, "m1"), ref(3, "m2")}, ref(3, "A"), ref(3, "B")));
         },
         &Answers::want_move,
         {"move_messages([3:m1,3:m2] -> 3:B)"}},
        {"discard_drafts_deletes_permanently",
         [](RecordingMail& m) {
             return describe_outcome(m.discard_drafts({ref(3, "d1"), ref(3, "d2")}));
         },
         &Answers::want_remove,
         {"delete_messages([3:d1,3:d2], permanently)"}},
        {"cleanup_transferred_deletes_one_permanently",
         [](RecordingMail& m) { return describe_outcome(m.cleanup_transferred(ref(3, "m1", "r4"))); },
         &Answers::want_remove,
         {"delete_messages([3:m1@r4], permanently)"}},
    };
    const Answers answers[] = {
        {"success", std::vector<RemoteRef>{ref(3, "n1"), ref(3, "n2")}, {}, "ok [3:n1,3:n2]", "ok"},
        {"failure", std::unexpected(ProviderError::conflict()), std::unexpected(ProviderError::not_found()),
         "error: Item changed or conflicts with existing data", "error: Item not found"},
    };
    for (const auto& a : answers) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(a.name) + "/" + c.name);
            RecordingMail mail;
            mail.move_answer = a.move;
            mail.delete_answer = a.remove;
            EXPECT_EQ(runtime_.block_on(c.run(mail)), a.*(c.want));
            EXPECT_EQ(mail.mail_calls, c.want_calls);
        }
    }
}

TEST_F(MailDefaults, ExportWithMemberships) {
    const RemoteRef message = ref(3, "m1", "r1");
    const struct {
        const char* name;
        std::vector<RemoteRef> folders;
        std::function<void(RecordingMail&)> arrange;
        std::string want;
        Calls want_calls;
    } cases[] = {
        {"no_folders", {}, [](RecordingMail&) {}, "ok []", {"export_mime(3:m1@r1)"}},
        {"keeps_folders_holding_the_message_in_order",
         {ref(3, "A"), ref(3, "B"), ref(3, "C", "v2")},
         [&](RecordingMail& m) {
             m.envelopes_by_folder.emplace("A", std::vector{envelope(ref(3, "m1", "r1"), ref(3, "A"))});
             // Revisions take no part in recognising the message or the folder.
             m.envelopes_by_folder.emplace("C", std::vector{envelope(ref(3, "m1", "r9"), ref(3, "C", "v1"))});
         },
         "ok [3:A,3:C@v2]",
         {"export_mime(3:m1@r1)", "fetch_envelopes(3:A, [m1])", "fetch_envelopes(3:B, [m1])",
          "fetch_envelopes(3:C@v2, [m1])"}},
        {"envelope_seen_in_another_folder_does_not_count",
         {ref(3, "B")},
         [&](RecordingMail& m) {
             m.envelopes_by_folder.emplace("B", std::vector{envelope(ref(3, "m1"), ref(3, "A"))});
         },
         "ok []",
         {"export_mime(3:m1@r1)", "fetch_envelopes(3:B, [m1])"}},
        {"same_server_id_of_another_account_does_not_count",
         {ref(3, "B")},
         [&](RecordingMail& m) {
             m.envelopes_by_folder.emplace("B", std::vector{envelope(ref(4, "m1"), ref(3, "B"))});
         },
         "ok []",
         {"export_mime(3:m1@r1)", "fetch_envelopes(3:B, [m1])"}},
        {"foreign_folder_refused_before_it_is_asked_about",
         {ref(3, "A"), ref(4, "A"), ref(3, "C")},
         [](RecordingMail&) {},
         "error: Permission denied",
         {"export_mime(3:m1@r1)", "fetch_envelopes(3:A, [m1])"}},
        {"error_of_an_earlier_folder_is_not_swallowed",
         {ref(3, "A"), ref(4, "X")},
         [](RecordingMail& m) {
             m.envelopes_by_folder.emplace("A", std::unexpected(ProviderError::network("reset")));
         },
         "error: Network unavailable: reset",
         {"export_mime(3:m1@r1)", "fetch_envelopes(3:A, [m1])"}},
        {"export_failure_ends_it",
         {ref(3, "A")},
         [](RecordingMail& m) { m.export_answer = std::unexpected(ProviderError::not_found()); },
         "error: Item not found",
         {"export_mime(3:m1@r1)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingMail mail;
        c.arrange(mail);
        EXPECT_EQ(runtime_.block_on(describe_outcome(mail.export_mime_with_memberships(message, c.folders))),
                  c.want);
        EXPECT_EQ(mail.mail_calls, c.want_calls);
    }
}

TEST_F(MailDefaults, ExportWithMembershipsKeepsTheExport) {
    mail_.export_answer = MimeExport{.mime = "raw", .meta = MessageMeta{.flags = Flags{.seen = true}}};
    const auto result = runtime_.block_on(mail_.export_mime_with_memberships(ref(3, "m1"), {}));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->message, *mail_.export_answer);
}

TEST(MimeImport, FingerprintTravelsWithTheBytes) {
    const MessageMeta meta{.keywords = {"$label"}};
    const MimeImport built = MimeImport::of(meta, SharedBytes::copy_of("Subject: x\r\n\r\nbody"));
    EXPECT_EQ(built.fingerprint, Fingerprint::sha256("Subject: x\r\n\r\nbody"));
    EXPECT_EQ(built.meta, meta);
    EXPECT_TRUE(built.fingerprint_matches());

    MimeImport tampered = built;
    tampered.mime = SharedBytes::copy_of("Subject: y\r\n\r\nbody");
    EXPECT_FALSE(tampered.fingerprint_matches());
}

}  // namespace
}  // namespace quorvane::contracts
