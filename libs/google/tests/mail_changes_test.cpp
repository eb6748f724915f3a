#include "gmail_fixture.hpp"

#include <quorvane/json/codec.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace quorvane::google {
namespace {

using json::Value;
using quorvane::testing::GmailScript;

class GmailChangesTest : public testing::GmailTest {
  protected:
    std::vector<contracts::RemoteRef> refs(const std::vector<std::string>& ids) const {
        std::vector<contracts::RemoteRef> out;
        for (const auto& id : ids)
            out.push_back(ref(id));
        return out;
    }
    // The bodies of the batchModify requests so far, as compact JSON.
    std::vector<Value> batch_bodies() const {
        std::vector<Value> bodies;
        for (const auto& request : server_->requests())
            if (request.target.find("/messages/batchModify") != std::string::npos)
                bodies.push_back(*json::from_text<Value>(request.body));
        return bodies;
    }
    std::vector<std::string> labels_of(const std::string& id) {
        std::vector<std::string> labels;
        server_->script([&](GmailScript& s) {
            for (const auto& m : s.messages)
                if (m.id == id) labels = m.label_ids;
        });
        return labels;
    }
    std::string add(std::vector<std::string> labels) {
        std::string id;
        server_->script(
            [&](GmailScript& s) { id = s.add_message("Subject: x\r\n\r\nx", std::move(labels), 1); });
        return id;
    }
};

TEST_F(GmailChangesTest, LabelChangesGoInChunksOfAThousand) {
    std::vector<std::string> ids;
    for (int i = 0; i < 2500; ++i)
        ids.push_back("m" + std::to_string(i));
    contracts::FlagsPatch seen;
    seen.seen = true;
    ASSERT_TRUE(run(provider_->set_flags(refs(ids), seen)));
    const auto bodies = batch_bodies();
    ASSERT_EQ(bodies.size(), 3U);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(bodies[i]["ids"].as_array()->size(), i < 2 ? 1000U : 500U);
        EXPECT_EQ(bodies[i]["ids"][0], Value("m" + std::to_string(i * 1000)));
        EXPECT_EQ(json::to_text(bodies[i]["addLabelIds"]), "[]");
        EXPECT_EQ(json::to_text(bodies[i]["removeLabelIds"]), R"(["UNREAD"])");
    }
    // Members in the byte order of their names.
    EXPECT_TRUE(server_->requests().front().body.starts_with(R"({"addLabelIds":[],"ids":["m0",)"));

    // An empty patch still sends one request; no messages send none.
    ASSERT_TRUE(run(provider_->set_flags(refs({"m1"}), contracts::FlagsPatch{})));
    EXPECT_EQ(batch_bodies().size(), 4U);
    ASSERT_TRUE(run(provider_->set_flags({}, seen)));
    EXPECT_EQ(batch_bodies().size(), 4U);
}

TEST_F(GmailChangesTest, FlagsMapToSystemAndFixedUserLabels) {
    const std::string draft = add({"DRAFT"});
    contracts::FlagsPatch patch;
    patch.seen = false;
    patch.flagged = true;
    patch.deleted = false;
    patch.junk = true;
    patch.answered = false;  // no such label: nothing created, nothing removed
    patch.forwarded = true;  // created first
    patch.draft = true;      // the message is a draft already: allowed
    ASSERT_TRUE(run(provider_->set_flags(refs({draft}), patch)));
    const auto body = batch_bodies().back();
    EXPECT_EQ(json::to_text(body["addLabelIds"]), R"(["UNREAD","STARRED","SPAM","Label_1"])");
    EXPECT_EQ(json::to_text(body["removeLabelIds"]), R"(["TRASH"])");
    server_->script([](GmailScript& s) {
        ASSERT_EQ(s.labels.size(), GmailScript::system_labels().size() + 1);
        EXPECT_EQ(s.labels.back()["name"], Value("Quorvane/Forwarded"));
    });

    contracts::FlagsPatch undraft;
    undraft.draft = false;
    const auto before = batch_bodies().size();
    EXPECT_EQ(run(provider_->set_flags(refs({draft}), undraft)),
              std::unexpected(ProviderError::unsupported("Changing the Gmail draft flag directly")));
    EXPECT_EQ(batch_bodies().size(), before);
}

TEST_F(GmailChangesTest, MovesChooseLabelsByTheFirstMatchingRule) {
    struct Case {
        std::string source;
        std::string target;
        std::string remove;
        std::string add;
    };
    const std::vector<Case> cases{
        {"INBOX", "quorvane:all", R"(["INBOX"])", "[]"},
        {"TRASH", "quorvane:all", R"(["INBOX","TRASH"])", "[]"},
        {"Label_7", "quorvane:all", R"(["INBOX"])", "[]"},
        {"INBOX", "TRASH", R"(["INBOX"])", R"(["TRASH"])"},
        {"Label_7", "SPAM", R"(["INBOX"])", R"(["SPAM"])"},
        {"Label_7", "Label_7", "[]", R"(["Label_7"])"},
        {"quorvane:all", "Label_7", "[]", R"(["Label_7"])"},
        {"INBOX", "Label_7", R"(["INBOX"])", R"(["Label_7"])"},
    };
    server_->script([](GmailScript& s) {
        for (int i = 1; i <= 7; ++i)
            s.add_user_label("L" + std::to_string(i));
    });
    for (const auto& c : cases) {
        const auto moved =
            run(provider_->move_messages_from(refs({"m1", "m2"}), ref(c.source), ref(c.target)));
        ASSERT_TRUE(moved) << c.source << " to " << c.target;
        EXPECT_EQ(*moved, refs({"m1", "m2"}));
        const auto body = batch_bodies().back();
        EXPECT_EQ(json::to_text(body["removeLabelIds"]), c.remove) << c.source << " to " << c.target;
        EXPECT_EQ(json::to_text(body["addLabelIds"]), c.add) << c.source << " to " << c.target;
    }
    EXPECT_EQ(run(provider_->copy_messages(refs({"m1"}), ref("quorvane:all"))),
              std::unexpected(ProviderError::unsupported("Copying to All Mail")));
    EXPECT_EQ(run(provider_->move_messages(refs({"m1"}), ref("INBOX"))),
              std::unexpected(ProviderError::unsupported("Gmail moves require an explicit source folder")));
    EXPECT_EQ(run(provider_->move_messages_from(refs({"m1"}), foreign("INBOX"), ref("TRASH"))),
              std::unexpected(ProviderError::auth(contracts::AuthKind::PermissionDenied)));
    EXPECT_EQ(batch_bodies().size(), cases.size());
}

TEST_F(GmailChangesTest, PermanentDeletionTouchesOnlyMessagesInTrash) {
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i)
        ids.push_back(add({"TRASH"}));
    // The third has left Trash: nothing of the call is deleted.
    server_->script([&](GmailScript& s) { s.relabel(ids[2], {"INBOX"}, {"TRASH"}); });
    EXPECT_EQ(run(provider_->delete_messages(refs(ids), true)), std::unexpected(ProviderError::conflict()));
    server_->script([](GmailScript& s) { EXPECT_EQ(s.messages.size(), 5U); });
    EXPECT_EQ(server_->requests().back().target,
              "/gmail/v1/users/me/messages/" + ids[2] + "?format=minimal&fields=id%2ClabelIds");

    // Gone altogether: skipped, the other four deleted.
    server_->script([&](GmailScript& s) { s.remove_message(ids[2]); });
    ASSERT_TRUE(run(provider_->delete_messages(refs(ids), true)));
    server_->script([](GmailScript& s) { EXPECT_TRUE(s.messages.empty()); });

    const auto before = server_->requests().size();
    std::vector<std::string> many(257, "m");
    EXPECT_EQ(run(provider_->delete_messages(refs(many), true)),
              std::unexpected(ProviderError::invalid("Select between 1 and 256 messages")));
    EXPECT_EQ(run(provider_->delete_messages({}, true)),
              std::unexpected(ProviderError::invalid("Select between 1 and 256 messages")));
    ASSERT_TRUE(run(provider_->delete_messages({}, false)));
    EXPECT_EQ(server_->requests().size(), before);

    // Not permanently: Trash only.
    const std::string kept = add({"INBOX"});
    ASSERT_TRUE(run(provider_->cleanup_transferred(ref(kept))));
    EXPECT_EQ(labels_of(kept), (std::vector<std::string>{"INBOX", "TRASH"}));
}

TEST_F(GmailChangesTest, ForeignReferencesAreRefusedBeforeAnyRequest) {
    const auto error_of = [](const auto& result) -> std::optional<ProviderError> {
        if (result) return std::nullopt;
        return result.error();
    };
    contracts::FlagsPatch answered;
    answered.answered = true;
    contracts::FlagsPatch draft;
    draft.draft = true;
    // Each call mixes the foreign reference with references of the account, the foreign one last, so
    // that every reference is checked before the first is acted on.
    const std::vector<contracts::RemoteRef> mixed{ref("m1"), foreign("m2")};
    const struct {
        const char* name;
        std::function<std::optional<ProviderError>()> call;
    } cases[] = {
        {"flag with a label to create", [&] { return error_of(run(provider_->set_flags(mixed, answered))); }},
        {"draft flag, read first", [&] { return error_of(run(provider_->set_flags(mixed, draft))); }},
        {"keyword with a label to create",
         [&] { return error_of(run(provider_->set_keywords(mixed, {"Project"}, {}))); }},
        {"permanent deletion", [&] { return error_of(run(provider_->delete_messages(mixed, true))); }},
        {"deletion to Trash", [&] { return error_of(run(provider_->delete_messages(mixed, false))); }},
        {"copy", [&] { return error_of(run(provider_->copy_messages(mixed, ref("Label_1")))); }},
        {"copy target",
         [&] { return error_of(run(provider_->copy_messages({ref("m1")}, foreign("Label_1")))); }},
        {"export", [&] { return error_of(run(provider_->export_mime(foreign("m1")))); }},
        {"synchronisation",
         [&] {
             return error_of(
                 run(provider_->sync_folder(foreign("INBOX"), std::nullopt, contracts::SyncWindow::All{})));
         }},
        {"replaced draft",
         [&] {
             return error_of(run(provider_->save_draft(
                 ref("DRAFT"), contracts::SharedBytes::copy_of("Subject: d\r\n\r\nx"), foreign("r1"))));
         }},
        {"calendar write",
         [&] {
             return error_of(
                 run(provider_->upsert_event(foreign("c1"), "BEGIN:VCALENDAR", std::nullopt, false)));
         }},
        {"meeting answer",
         [&] {
             return error_of(run(provider_->respond(foreign(R"(["c1","e1"])"),
                                                    contracts::ParticipationStatus::Accepted, std::nullopt)));
         }},
        {"task list", [&] { return error_of(run(provider_->sync_tasks(foreign("l1"), std::nullopt))); }},
        {"contact", [&] { return error_of(run(provider_->delete_contact(foreign("people/c1")))); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), ProviderError::auth(contracts::AuthKind::PermissionDenied));
    }
    EXPECT_TRUE(server_->requests().empty());
    EXPECT_TRUE(tokens_->asked_at.empty());
    EXPECT_EQ(tokens_->deletions_authorized, 0U);
    EXPECT_TRUE(state_->records.empty());
}

TEST_F(GmailChangesTest, EmptyingTrashListsTheFirstPageUntilItIsEmpty) {
    server_->script([](GmailScript& s) {
        for (int i = 0; i < 250; ++i)
            s.add_message("Subject: x\r\n\r\nx", {"TRASH"}, i);
        s.add_message("Subject: keep\r\n\r\nx", {"INBOX"}, 1000);
    });
    ASSERT_TRUE(run(provider_->empty_trash(ref("TRASH"))));
    std::size_t listings = 0;
    for (const auto& target : targets())
        if (target.starts_with("GET messages?")) {
            ++listings;
            EXPECT_EQ(
                target,
                "GET messages?labelIds=TRASH&includeSpamTrash=true&maxResults=100&fields=messages%28id%29%"
                "2CnextPageToken");
        }
    EXPECT_EQ(listings, 4U);
    server_->script([](GmailScript& s) { EXPECT_EQ(s.messages.size(), 1U); });
    EXPECT_EQ(run(provider_->empty_trash(ref("INBOX"))),
              std::unexpected(ProviderError::auth(contracts::AuthKind::PermissionDenied)));

    struct Case {
        std::string page;
        ProviderError error;
    };
    std::string oversized = R"({"messages":[)";
    for (int i = 0; i < 101; ++i)
        oversized += std::string(i ? "," : "") + R"({"id":"m)" + std::to_string(i) + R"("})";
    oversized += "]}";
    const std::vector<Case> cases{
        {oversized, ProviderError::invalid("Oversized Google Trash page")},
        {R"({"nextPageToken":"p1"})", ProviderError::invalid("Incomplete Google Trash inventory")},
        {R"({"messages":[{"id":"a"},{"id":"a"}]})", ProviderError::conflict()},
        {R"({"messages":[{"threadId":"a"}]})", ProviderError::invalid("Incomplete Google response")},
    };
    for (const auto& c : cases) {
        reply_next(json_reply(c.page));
        EXPECT_EQ(run(provider_->empty_trash(ref("TRASH"))), std::unexpected(c.error)) << c.page;
    }
}

TEST_F(GmailChangesTest, ReconciliationAnswersEveryIdInOrder) {
    const std::string inbox = add({"INBOX", "UNREAD"});
    const std::string trashed = add({"TRASH"});
    const auto answer = run(
        provider_->reconcile_messages(refs({"INBOX", "quorvane:all"}), {trashed, "18cffffffffffff0", inbox}));
    ASSERT_TRUE(answer) << answer.error().message();
    ASSERT_TRUE(*answer);
    const auto& entries = **answer;
    ASSERT_EQ(entries.size(), 3U);
    EXPECT_EQ(entries[0].remote_id, trashed);
    EXPECT_TRUE(entries[0].envelopes.empty());  // in none of the folders
    EXPECT_TRUE(entries[1].envelopes.empty());  // gone
    ASSERT_EQ(entries[2].envelopes.size(), 2U);
    EXPECT_EQ(entries[2].envelopes[0].folder, ref("INBOX"));
    EXPECT_EQ(entries[2].envelopes[1].folder, ref("quorvane:all"));
    EXPECT_FALSE(entries[2].envelopes[0].flags.seen);

    const auto before = server_->requests().size();
    std::vector<std::string> too_many;
    for (int i = 0; i < 201; ++i)
        too_many.push_back("m" + std::to_string(i));
    for (const auto& ids : {too_many, std::vector<std::string>{"a", "b", "a"}})
        EXPECT_EQ(run(provider_->reconcile_messages(refs({"INBOX"}), ids)),
                  std::unexpected(ProviderError::invalid("Invalid Gmail reconciliation batch")));
    EXPECT_EQ(server_->requests().size(), before);
    reply_next(json_reply(R"({"id":"other","labelIds":[]})"));
    EXPECT_EQ(run(provider_->reconcile_messages(refs({"INBOX"}), {"asked"})),
              std::unexpected(ProviderError::invalid("Invalid Gmail reconciliation identity")));
}

TEST_F(GmailChangesTest, SearchKeepsFirstOccurrencesWithinOffsetAndLimit) {
    std::vector<std::string> ids;
    std::string work;
    server_->script([&](GmailScript& s) {
        work = s.add_user_label("Work");
        for (int i = 0; i < 6; ++i)
            ids.push_back(s.add_message(
                "Subject: x\r\n\r\nx",
                i % 2 == 0 ? std::vector<std::string>{"INBOX", work} : std::vector<std::string>{"INBOX"}, i));
    });
    // Newest first: ids[5] .. ids[0]; Work holds ids[4], ids[2], ids[0].
    const auto all =
        run(provider_->search({.text = "", .folders = {work, "INBOX"}, .offset = 0, .limit = 5000}));
    ASSERT_TRUE(all) << all.error().message();
    EXPECT_EQ(*all, refs({ids[4], ids[2], ids[0], ids[5], ids[3], ids[1]}));
    const auto window =
        run(provider_->search({.text = "", .folders = {work, "INBOX"}, .offset = 2, .limit = 2}));
    ASSERT_TRUE(window);
    EXPECT_EQ(*window, refs({ids[0], ids[5]}));
    const auto beyond = run(provider_->search({.text = "", .folders = {}, .offset = 9, .limit = 2}));
    ASSERT_TRUE(beyond);
    EXPECT_TRUE(beyond->empty());
    EXPECT_TRUE(targets().back().starts_with("GET messages?maxResults=500&includeSpamTrash=true&q="));
}

}  // namespace
}  // namespace quorvane::google
