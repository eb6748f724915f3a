// The mail header run of a workspace account against a real JMAP server: Cyrus 3.6 behind its HTTPS
// front (tests/peers/cyrus.sh). Cyrus keeps its one account across test runs and other tests leave
// folders in it, so the run covers whatever the account holds; the comparison is of the whole account,
// under the lock that keeps the other Cyrus mail tests out meanwhile. Messages are imported through the
// front's lane that takes out the import guard Cyrus refuses.

#include <quorvane/jmap/provider.hpp>
#include <quorvane/sync/mail_headers.hpp>
#include <quorvane/testing/peer_env.hpp>
#include <quorvane/testing/temp_dir.hpp>

#include "../mail_views.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace quorvane::sync {
namespace {

using contracts::RemoteRef;

constexpr int cyrus_messages = 40;

class CyrusHeaders : public ::testing::Test {
  protected:
    void SetUp() override {
        auto env = quorvane::testing::load_peer_env("QUORVANE_PEER_CYRUS");
        if (!env) GTEST_SKIP() << "Cyrus is not running: run this test through ctest";
        env_ = std::move(*env);
        std::random_device random;
        suffix_ = fmt::format("{:08x}", random());
        mail_views::open_account(dir_.path(), settings(), store_, account_);
        if (HasFatalFailure()) return;
        provider_ = connect();
        other_ = connect();
    }

    contracts::AccountSettings settings() const {
        return contracts::AccountSettings{
            .kind = contracts::AccountKind::Vantrel,
            .email = env_.values.at("user"),
            .display_name = "Cyrus",
            .colour = "#000000",
            .sync_window = contracts::SyncWindow::All{},
            .endpoints = {{"jmap_session_url", env_.values.at("base_url") + "lane/unguarded-import/jmap/"}}};
    }

    std::shared_ptr<jmap::JmapProvider> connect() {
        jmap::transport::ClientOptions options;
        options.trust_anchors = tls::TrustAnchors::only(env_.ca_pem);
        options.total_timeout = std::chrono::seconds(60);
        auto provider = jmap::JmapProvider::create(*account_, runtime_.executor(), options);
        auto connected = runtime_.block_on(provider->connect(
            settings(),
            contracts::Credentials::Password{contracts::SecretString(env_.values.at("user")),
                                             contracts::SecretString(env_.values.at("password"))}));
        EXPECT_TRUE(connected) << connected.error().message();
        return provider;
    }

    std::string message(int index) const {
        return fmt::format(
            "From: {0}\r\nTo: {0}\r\nSubject: Header sync {1} {2}\r\nMessage-ID: "
            "<headers{1}.{2}@peer.test>\r\n"
            "Date: Mon, 1 Jan 2024 10:00:00 +0000\r\n\r\nBody {1}.\r\n",
            env_.values.at("user"), index, suffix_);
    }

    RemoteRef import(const RemoteRef& folder, int index) {
        contracts::MessageMeta meta{.received_at = *text::Instant::from_unix(1'704'103'200 + index),
                                    .flags = {.seen = index % 3 == 0}};
        auto imported = runtime_.block_on(other_->import_mime(
            folder, contracts::MimeImport::of(std::move(meta), contracts::SharedBytes(message(index)))));
        EXPECT_TRUE(imported) << imported.error().message();
        return imported ? imported->target : RemoteRef{*account_, "", std::nullopt};
    }

    std::expected<std::vector<RemoteRef>, SyncError> synchronise() {
        return mail_views::synchronise_headers(
            runtime_, {.store = *store_, .provider = provider_, .account = *account_});
    }

    rt::Runtime runtime_{2, 2};
    quorvane::testing::TempDir dir_;
    quorvane::testing::PeerEnv env_;
    std::string suffix_;
    std::optional<store::Store> store_;
    std::optional<contracts::LocalId> account_;
    std::shared_ptr<jmap::JmapProvider> provider_;
    std::shared_ptr<jmap::JmapProvider> other_;
};

TEST_F(CyrusHeaders, AnAccountThenAnotherClientsChanges) {
    auto source = runtime_.block_on(other_->create_folder(std::nullopt, "Headers-" + suffix_));
    ASSERT_TRUE(source) << source.error().message();
    auto target = runtime_.block_on(other_->create_folder(std::nullopt, "Moved-" + suffix_));
    ASSERT_TRUE(target) << target.error().message();
    std::vector<RemoteRef> messages;
    for (int i = 0; i < cyrus_messages; ++i)
        messages.push_back(import(source->remote, i));

    auto listed = synchronise();
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_EQ(mail_views::stored_mail_view(*store_), mail_views::server_mail_view(runtime_, *other_));

    // Another client: a new message, three flagged, two moved, two deleted for good.
    ASSERT_TRUE(runtime_.block_on(
        other_->set_flags({messages[3], messages[6], messages[9]}, contracts::FlagsPatch{.flagged = true})));
    ASSERT_TRUE(runtime_.block_on(other_->move_messages({messages[12], messages[15]}, target->remote)));
    ASSERT_TRUE(runtime_.block_on(other_->delete_messages({messages[18], messages[21]}, true)));
    (void)import(source->remote, cyrus_messages);

    listed = synchronise();
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_EQ(mail_views::stored_mail_view(*store_), mail_views::server_mail_view(runtime_, *other_));
    EXPECT_EQ(mail_views::store_rows(*store_, fmt::format("SELECT count(*) FROM messages m JOIN folders f ON "
                                                          "f.id=m.folder_id WHERE f.remote_id='{}'",
                                                          target->remote.remote_id)),
              "2");

    // The test's folders go, so that the account does not grow from run to run.
    for (const auto* folder : {&*source, &*target}) {
        auto ids = runtime_.block_on(
            other_->sync_folder(folder->remote, std::nullopt, contracts::SyncWindow::All{}));
        ASSERT_TRUE(ids);
        std::vector<RemoteRef> refs;
        for (const auto& e : ids->envelopes)
            refs.push_back(e.remote);
        if (!refs.empty()) {
            ASSERT_TRUE(runtime_.block_on(other_->delete_messages(refs, true)));
        }
        ASSERT_TRUE(runtime_.block_on(other_->delete_folder(folder->remote)));
    }
}

}  // namespace
}  // namespace quorvane::sync
