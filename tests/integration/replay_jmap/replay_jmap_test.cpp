// The outbound replay through the real JMAP provider against the scripted JMAP server of the test
// support: flag changes, a permanent deletion, a draft and a send reach the server, the server keeps
// what the profile keeps, and a send whose submission failed is never submitted again.

#include <quorvane/sync/outbound.hpp>

#include <quorvane/jmap/provider.hpp>
#include <quorvane/store/messages.hpp>
#include <quorvane/store/outbound_operations.hpp>
#include <quorvane/testing/fake_jmap_server.hpp>
#include <quorvane/testing/test_ca.hpp>

#include "replay_fixture.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace quorvane::sync {
namespace {

using contracts::RemoteRef;
using quorvane::testing::JmapScript;
using store::records::LocalOpKind;
using testing::describe;
using testing::local;
using testing::ReplayProfile;

const testing::FolderNames mailbox_ids{
    .inbox = "inbox", .drafts = "drafts", .sent = "sent", .trash = "trash"};

std::string message(std::string_view subject) {
    return "From: Me <me@peer.test>\r\nTo: ann@peer.test\r\nSubject: " + std::string(subject) +
           "\r\nMessage-ID: <" + std::string(subject) + "@peer.test>\r\n\r\nAbout " + std::string(subject) +
           ".\r\n";
}

class ReplayJmap : public ::testing::Test {
  protected:
    ReplayJmap() {
        server_->script([](JmapScript& s) {
            s.mailboxes = {quorvane::testing::mailbox_record("inbox", "Inbox", "inbox"),
                           quorvane::testing::mailbox_record("drafts", "Drafts", "drafts"),
                           quorvane::testing::mailbox_record("sent", "Sent", "sent"),
                           quorvane::testing::mailbox_record("trash", "Trash", "trash")};
            s.identities = {json::Value(json::Value::Object{{"id", json::Value("id1")},
                                                            {"name", json::Value("Me")},
                                                            {"email", json::Value("me@peer.test")}})};
        });
        jmap::transport::ClientOptions options;
        options.trust_anchors =
            tls::TrustAnchors::only(quorvane::testing::TestCa::instance().certificate_pem());
        provider_ = jmap::JmapProvider::create(local(1), runtime_.executor(), options);
        const contracts::AccountSettings settings{
            .kind = contracts::AccountKind::Vantrel,
            .email = "me@peer.test",
            .display_name = "Me",
            .sync_window = contracts::SyncWindow::All{},
            .endpoints = {{"jmap_session_url", server_->session_url()}}};
        auto connected = runtime_.block_on(provider_->connect(
            settings, contracts::Credentials::Password{contracts::SecretString("user"),
                                                       contracts::SecretString("secret")}));
        EXPECT_TRUE(connected) << connected.error().message();
    }

    std::string add(std::string bytes, std::string mailbox, std::vector<std::string> keywords = {}) {
        std::string id;
        server_->script([&](JmapScript& s) {
            id = quorvane::testing::add_email(s, std::move(bytes), {std::move(mailbox)}, std::move(keywords),
                                              "2024-01-01T00:00:00Z");
        });
        return id;
    }

    std::size_t submissions() {
        std::size_t count = 0;
        server_->script([&](JmapScript& s) { count = s.mail_store.submissions.size(); });
        return count;
    }

    std::set<std::string> server_view(std::string mailbox) {
        return testing::server_view(runtime_, *provider_,
                                    RemoteRef{local(1), std::move(mailbox), std::nullopt});
    }

    // Message ids of a view, without their flags.
    static std::set<std::string> ids(const std::set<std::string>& view) {
        std::set<std::string> out;
        for (const auto& entry : view)
            out.insert(entry.substr(0, entry.find(' ')));
        return out;
    }

    rt::Runtime runtime_{2, 1};
    std::unique_ptr<quorvane::testing::FakeJmapServer> server_ = quorvane::testing::FakeJmapServer::start();
    std::shared_ptr<jmap::JmapProvider> provider_;
};

TEST_F(ReplayJmap, FlagsDeletionsDraftsAndASendReachTheServer) {
    const auto first = add(message("first"), "inbox");
    const auto second = add(message("second"), "inbox", {"$seen"});
    const auto binned = add(message("binned"), "trash", {"$seen"});

    ReplayProfile profile(contracts::AccountKind::Vantrel, mailbox_ids);
    profile.add_message(301, ReplayProfile::inbox, first);
    profile.add_message(302, ReplayProfile::inbox, second);
    profile.exec("UPDATE messages SET seen=1 WHERE id=302;");
    store::records::FlagsPatch flagged;
    flagged.flagged = true;
    flagged.seen = true;
    const std::vector<contracts::LocalId> both{local(301), local(302)};
    ASSERT_TRUE(store::messages::set_message_flags(profile.store(), both, flagged, true));
    profile.queue(2, LocalOpKind::Delete,
                  store::records::to_json(std::vector{RemoteRef{local(1), binned, std::nullopt}}));
    profile.add_message(303, ReplayProfile::trash, binned, 2);
    const auto kept = profile.add_draft(100, message("kept as a draft"));
    profile.queue_draft_upload(3, 100, kept, 1, contracts::Flags{.draft = true});
    const auto outgoing = profile.add_draft(101, message("sent once"));
    profile.queue_draft_upload(4, 101, outgoing, 1, contracts::Flags{.draft = true});
    EXPECT_EQ(describe(profile.replay(runtime_, provider_)), "ok 4");

    profile.queue_send(5, 101, outgoing, {"ann@peer.test"});
    EXPECT_EQ(describe(profile.replay(runtime_, provider_)), "ok 1");
    EXPECT_EQ(submissions(), 1u);
    EXPECT_EQ(profile.query("SELECT group_concat(state) FROM local_ops"), "done,done,done,done,done");
    EXPECT_EQ(profile.query("SELECT folder_id,draft,seen FROM messages WHERE id=101"), "13|0|1");
    for (const auto* mailbox : {"inbox", "drafts", "trash"}) {
        SCOPED_TRACE(mailbox);
        EXPECT_EQ(server_view(mailbox), profile.local_view(mailbox));
    }
    // The submission files the server copy into Sent without marking it seen, while the local sent copy
    // is seen; the next header synchronisation takes the server's flags. The message itself is the same.
    EXPECT_EQ(ids(server_view("sent")), ids(profile.local_view("sent")));
    EXPECT_EQ(ids(server_view("sent")).size(), 1u);
}

TEST_F(ReplayJmap, ASubmissionTheServerRefusesIsReportedAndNeverRepeated) {
    ReplayProfile profile(contracts::AccountKind::Vantrel, mailbox_ids);
    const auto outgoing = profile.add_draft(101, message("refused"));
    profile.queue_draft_upload(1, 101, outgoing, 1, contracts::Flags{.draft = true});
    ASSERT_EQ(describe(profile.replay(runtime_, provider_)), "ok 1");
    // An identity the account does not have: the server cannot be asked to send as it.
    server_->script([](JmapScript& s) { s.identities.clear(); });
    profile.queue_send(2, 101, outgoing, {"ann@peer.test"});
    EXPECT_EQ(describe(profile.replay(runtime_, provider_)),
              "notice: " + std::string(store::outbound::delivery_not_confirmed));
    EXPECT_EQ(describe(profile.replay(runtime_, provider_)), "ok 0");
    EXPECT_EQ(submissions(), 0u);
    EXPECT_EQ(profile.row(2), "failed|1|" + std::string(store::outbound::delivery_not_confirmed));
}

}  // namespace
}  // namespace quorvane::sync
