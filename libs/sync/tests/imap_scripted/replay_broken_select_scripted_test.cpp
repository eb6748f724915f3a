// The replay through the IMAP provider against the scripted line server of the test support, for what no
// real server does on request: the SELECT of a permanent deletion ended by a BYE, a closed connection or
// silence. Neither says that the folder is gone. Taken for a deletion, it would finish a sent message
// locally while its uploaded draft stays in Drafts, to be brought back beside the Sent copy and sent
// again, and would purge a message the server still holds. The row waits for a later pass instead.

#include <quorvane/sync/outbound.hpp>

#include <quorvane/imap/mailbox.hpp>
#include <quorvane/imap/message_ref.hpp>
#include <quorvane/imap/provider.hpp>
#include <quorvane/runtime/clock.hpp>
#include <quorvane/store/records/operations.hpp>
#include <quorvane/testing/fake_line_server.hpp>

#include "imap_script.hpp"
#include "replay_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace quorvane::sync {
namespace {

using quorvane::testing::FakeLineServer;
using quorvane::testing::LineStep;
using store::records::LocalOpKind;
using testing::describe;
using testing::local;
using testing::ReplayProfile;
namespace step = quorvane::testing::line_step;

constexpr std::string_view sent_message =
    "From: me@peer.test\r\nTo: Ann <ann@peer.test>\r\nSubject: Figures\r\nMessage-ID: <f1@peer.test>\r\n\r\n"
    "Sent once.\r\n";

// The deletion's session: sign-in, then the SELECT of `folder` answered with `answer`.
std::vector<LineStep> select_script(const std::string& folder, const std::vector<LineStep>& answer) {
    return imap::scripted::signed_in_then("SELECT \"" + folder + "\"", answer);
}

// A send whose submission was confirmed by an earlier pass: only the deletion of its uploaded draft
// (UID 5 of Drafts) and the local step are left.
void queue_confirmed_send(ReplayProfile& profile) {
    const auto blob = profile.add_draft(100, sent_message, 1, imap::mail::message_id("Drafts", 7, 5));
    profile.queue_send(1, 100, blob, {"ann@peer.test"});
    const store::records::SendPayload payload{
        .version = 2,
        .draft_id = local(100),
        .revision = 1,
        .blob_ref = blob,
        .envelope = {.from = "me@peer.test", .to = {"ann@peer.test"}},
        .save_to_sent = true,
        .progress = store::records::SendConfirmed{.receipt = {.message_id = "<f1@peer.test>"}}};
    profile.exec("UPDATE local_ops SET state='inflight',attempts=1,payload_json=" +
                 quorvane::testing::sql_literal(store::records::to_json(payload)) + " WHERE id=1;");
}

// A permanent deletion of UID 5 of Archive, marked locally as awaiting it.
void queue_permanent_deletion(ReplayProfile& profile) {
    const auto remote_id = imap::mail::message_id("Archive", 7, 5);
    profile.add_folder(15, "Archive", "Archive");
    const std::vector<contracts::RemoteRef> messages{{local(1), remote_id, std::nullopt}};
    profile.queue(1, LocalOpKind::Delete, store::records::to_json(messages));
    profile.add_message(301, 15, remote_id, 1);
}

class ReplayAgainstScriptedImap : public ::testing::Test {
  protected:
    rt::Runtime runtime_{2, 1};
};

TEST_F(ReplayAgainstScriptedImap, ABrokenSelectNeitherFinishesASendNorSettlesADeletion) {
    const struct {
        const char* name;
        std::vector<LineStep> answer;
        bool times_out;
    } cases[] = {
        {"BYE", {step::Send{"* BYE [UNAVAILABLE] shutting down\r\n"}, step::Close{}}, false},
        {"closed", {step::Close{}}, false},
        {"no answer", {step::Silence{}}, true},
    };
    const struct {
        const char* name;
        const char* folder;
        void (*queue)(ReplayProfile&);
        // The row and the local message afterwards.
        const char* row;
        const char* local;
    } operations[] = {
        {"the clean-up of a sent message", "Drafts", queue_confirmed_send, "inflight|confirmed",
         "SELECT folder_id||' '||draft FROM messages WHERE id=100"},
        {"a permanent deletion", "Archive", queue_permanent_deletion, "inflight|",
         "SELECT folder_id||' '||pending_purge FROM messages WHERE id=301"},
    };
    for (const auto& operation : operations) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(operation.name) + ", " + c.name);
            ReplayProfile profile;
            operation.queue(profile);
            const auto before = profile.query(operation.local);
            auto clock = std::make_shared<rt::ManualClock>();
            FakeLineServer server({.script = select_script(operation.folder, c.answer),
                                   .first_scripts = {imap::scripted::connect_script()}});
            // Nothing is sent here: submissions would go to a port where nothing listens.
            auto p =
                imap::scripted::connected_provider(runtime_, server, local(1), clock, "smtps://localhost:1");
            auto pending = std::async(std::launch::async, [&] { return profile.replay(runtime_, p); });
            if (c.times_out) {
                // The SELECT's own limit, once the client waits for its answer.
                clock->wait_for_sleepers_beyond(std::chrono::minutes(5));
                clock->advance(imap::mail::command_limit);
            }
            const auto replayed = pending.get();
            clock->stop_waits();
            EXPECT_EQ(describe(replayed), "provider: " + imap::operation_failed().message());
            EXPECT_EQ(
                profile.query("SELECT state||'|'||COALESCE(json_extract(payload_json,'$.progress.state'),"
                              "'') FROM local_ops WHERE id=1"),
                operation.row);
            EXPECT_EQ(profile.query(operation.local), before);
        }
    }
}

}  // namespace
}  // namespace quorvane::sync
