// A destination folder destroyed with its messages during a migration and after one, on the
// scripted JMAP server as the workspace account: every message ends at the destination once.

#include "destination_gone.hpp"

#include <quorvane/testing/fake_jmap_server.hpp>

namespace quorvane::jmap_migration {
namespace {

TEST(JmapDestinationGoneScriptedServer, FolderDestroyedMidRunAndAfterARunHoldsEveryMessageOnce) {
    rt::Runtime runtime{2, 1};
    testing::TempDir dir{"jmap-destination-gone"};
    auto server = testing::FakeJmapServer::start();
    server->script([](testing::JmapScript& s) {
        s.mailboxes = {testing::mailbox_record("Mi", "Inbox", "inbox"),
                       testing::mailbox_record("Mt", "Trash", "trash")};
    });
    DestinationGone scenario(runtime, dir.path(), connect(runtime, *server, 2), "scripted");
    scenario.run();
}

}  // namespace
}  // namespace quorvane::jmap_migration
