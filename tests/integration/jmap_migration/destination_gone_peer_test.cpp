// A destination folder destroyed with its messages during a migration and after one, on Cyrus 3.6
// (tests/peers/cyrus.sh) as the workspace account, reached through its front's lane that takes
// "ifInState" out of Email/import: every message ends at the destination once.

#include "destination_gone.hpp"

#include <quorvane/testing/peer_env.hpp>

#include <random>

namespace quorvane::jmap_migration {
namespace {

TEST(JmapDestinationGoneCyrusPeer, FolderDestroyedMidRunAndAfterARunHoldsEveryMessageOnce) {
    auto env = testing::load_peer_env("QUORVANE_PEER_CYRUS");
    ASSERT_TRUE(env) << "QUORVANE_PEER_CYRUS is not set; run this test through ctest";
    rt::Runtime runtime{2, 1};
    testing::TempDir dir{"jmap-destination-gone-cyrus"};
    jmap::transport::ClientOptions o;
    o.trust_anchors = tls::TrustAnchors::only(env->ca_pem);
    o.total_timeout = std::chrono::seconds(60);
    auto destination = jmap::JmapProvider::create(*contracts::LocalId::from_row_id(2), runtime.executor(), o);
    const std::string user = env->values["user"];
    contracts::AccountSettings settings{
        .kind = contracts::AccountKind::Vantrel,
        .email = user,
        .display_name = "user",
        .colour = "#000000",
        .sync_window = contracts::SyncWindow::All{},
        .endpoints = {{"jmap_session_url", env->values["base_url"] + "lane/unguarded-import/jmap/"}}};
    auto info = runtime.block_on(destination->connect(
        settings, contracts::Credentials::Password{contracts::SecretString(user),
                                                   contracts::SecretString(env->values["password"])}));
    ASSERT_TRUE(info) << info.error().message();

    std::random_device random;
    DestinationGone scenario(runtime, dir.path(), destination, fmt::format("{:08x}", random()));
    scenario.run();
    scenario.clean_up();
}

}  // namespace
}  // namespace quorvane::jmap_migration
