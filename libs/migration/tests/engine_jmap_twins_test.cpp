// Messages with the same bytes (twins) after the source gave its messages new ids, copied into a
// workspace account on the scripted JMAP server. The second run lists no key of the first, so the
// copies of the first run are found by their content; only their flags and received times tell whose
// each is. Whatever order the renumbered keys sort in, every source message must end with a copy that
// carries its own flags, and nothing is imported twice.
#include "engine_fixture.hpp"

#include <quorvane/jmap/provider.hpp>
#include <quorvane/testing/fake_jmap_mail.hpp>
#include <quorvane/testing/fake_jmap_server.hpp>
#include <quorvane/testing/test_ca.hpp>

#include <set>

namespace quorvane::migration::testing {
namespace {

using quorvane::testing::FakeJmapServer;
using quorvane::testing::JmapScript;

// One source message: its id (the item key is "mail:" and the id, compared as text) and what sets it
// apart from its twins.
struct Twin {
    const char* id;
    bool flagged;
    std::int64_t received;
};

struct RenumberCase {
    const char* name;
    std::vector<Twin> first;   // the source inbox of the first run
    std::vector<Twin> second;  // the same messages under new ids, and those that arrived
    bool one_per_content;      // the server answers "alreadyExists" for bytes it holds
    const char* view;          // of the second run
    std::multiset<std::string> inbox;
};

constexpr std::int64_t twin_epoch = 1'600'000'000;

class EngineJmapTwins : public EngineTest, public ::testing::WithParamInterface<RenumberCase> {
  protected:
    EngineJmapTwins() {
        const bool one_per_content = GetParam().one_per_content;
        server_->script([one_per_content](JmapScript& s) {
            s.mailboxes = {quorvane::testing::mailbox_record("dinbox", "Inbox", "inbox")};
            s.mail_store.report_already_exists = one_per_content;
        });
        jmap::transport::ClientOptions options;
        options.trust_anchors =
            tls::TrustAnchors::only(quorvane::testing::TestCa::instance().certificate_pem());
        auto provider = jmap::JmapProvider::create(id(2), runtime_.executor(), options);
        contracts::AccountSettings settings{.kind = contracts::AccountKind::Vantrel,
                                            .email = "user@example.com",
                                            .display_name = "user",
                                            .colour = "#2f6db5",
                                            .sync_window = contracts::SyncWindow::All{},
                                            .endpoints = {{"jmap_session_url", server_->session_url()}}};
        auto info = await(
            provider->connect(settings, contracts::Credentials::Password{contracts::SecretString("user"),
                                                                         contracts::SecretString("secret")}));
        EXPECT_TRUE(info) << info.error().message();
        context_.destination = provider;
        source_->add_folder("inbox", "Inbox", contracts::FolderRole::Inbox);
    }

    void fill(const std::vector<Twin>& messages) {
        for (const auto& m : messages) {
            contracts::MessageMeta meta{.received_at = *text::Instant::from_unix(m.received),
                                        .flags = {.flagged = m.flagged},
                                        .keywords = {}};
            source_->add_message("inbox", m.id, mime_of("twin"), meta);
        }
    }

    // The destination inbox as "flags@received time", each message once.
    std::multiset<std::string> destination_inbox() {
        std::multiset<std::string> out;
        server_->script([&](JmapScript& s) {
            for (const auto& email : s.mail_store.emails) {
                EXPECT_EQ(s.blobs[email.blob_id], mime_of("twin"));
                if (!email.mailbox_ids.contains("dinbox")) continue;
                const bool flagged = email.keywords.contains("$flagged");
                out.insert(std::string(flagged ? "flagged" : "plain") + "@" + email.received_at);
            }
        });
        return out;
    }

    std::unique_ptr<FakeJmapServer> server_ = FakeJmapServer::start();
};

TEST_P(EngineJmapTwins, EachMessageEndsWithTheCopyThatCarriesItsFlags) {
    const RenumberCase& c = GetParam();
    const auto plan = plan_of({selected(DataKind::Mail, "inbox", "Inbox")});
    fill(c.first);
    const std::string first = start(plan);
    ASSERT_EQ(step(first), "ok");
    const std::size_t copied = c.first.size();
    ASSERT_EQ(view(first),
              "completed|finished|" + std::to_string(copied) + "|" + std::to_string(copied) + "|0|0");

    for (const auto& m : c.first)
        ASSERT_TRUE(source_->remove(m.id));
    fill(c.second);
    const std::string second = start(plan);
    ASSERT_EQ(step(second), "ok");
    EXPECT_EQ(view(second), c.view) << rows("SELECT key||': '||error FROM items WHERE state='failed'");
    EXPECT_EQ(destination_inbox(), c.inbox);
}

// "2020-09-13T12:26:40Z" is `twin_epoch`.
const RenumberCase renumber_cases[] = {
    // The original kept its flags under a new id; a twin with other flags and a later received time
    // arrived, its key sorting before the original's ("mail:n2" < "mail:n48").
    {"twin_of_other_flags_listed_first",
     {{"o46", true, twin_epoch}},
     {{"n2", false, twin_epoch + 3600}, {"n48", true, twin_epoch}},
     false,
     "completed|finished|2|2|1|0",
     {"flagged@2020-09-13T12:26:40Z", "plain@2020-09-13T13:26:40Z"}},
    {"twin_of_other_flags_listed_after",
     {{"o46", true, twin_epoch}},
     {{"n48", true, twin_epoch}, {"n5", false, twin_epoch + 3600}},
     false,
     "completed|finished|2|2|1|0",
     {"flagged@2020-09-13T12:26:40Z", "plain@2020-09-13T13:26:40Z"}},
    // Two twins of the first run, their new keys sorting the other way round ("mail:n100" first).
    {"twins_renumbered_in_reverse_order",
     {{"o65", false, twin_epoch}, {"o66", true, twin_epoch + 60}},
     {{"n99", false, twin_epoch}, {"n100", true, twin_epoch + 60}},
     false,
     "completed|finished|2|2|2|0",
     {"plain@2020-09-13T12:26:40Z", "flagged@2020-09-13T12:27:40Z"}},
    // A destination that keeps one message per content holds one set of flags for the bytes: the
    // original keeps its copy and the twin, sharing it, fails on its flags.
    {"one_message_per_content_twin_listed_first",
     {{"o46", true, twin_epoch}},
     {{"n2", false, twin_epoch + 3600}, {"n48", true, twin_epoch}},
     true,
     "completed_with_errors|finished|2|1|1|1",
     {"flagged@2020-09-13T12:26:40Z"}},
};

INSTANTIATE_TEST_SUITE_P(Table, EngineJmapTwins, ::testing::ValuesIn(renumber_cases),
                         [](const ::testing::TestParamInfo<RenumberCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace quorvane::migration::testing
