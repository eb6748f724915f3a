// Crash tests of the replay: a child process (this test binary run again with a filter that selects only
// the child's test) replays an account's queue against a fake mail server, stops between two steps and
// is killed with SIGKILL there. The parent then replays what is left as the next run of the
// synchronisation would. A send whose submission had begun is never submitted again: it surfaces as
// not confirmed. Every row is settled once, and the blob references match the rows again.
//
// The fake server is a log file in the profile folder, one line per request, synced before the replay's
// next step: what a server has been asked survives the client's death, as on a real server.

#include <quorvane/store/outbound_lease.hpp>

#include <quorvane/testing/crash_child.hpp>
#include "outbound_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <variant>

#include <fcntl.h>
#include <unistd.h>

namespace quorvane::store {
namespace {

using records::LocalOpKind;
using testing::id;
using testing::ref;

constexpr const char* replay_point_variable = "QUORVANE_REPLAY_CRASH_POINT";
constexpr const char* replay_profile_variable = "QUORVANE_REPLAY_CRASH_PROFILE";
constexpr const char* replay_signal_variable = "QUORVANE_REPLAY_CRASH_FD";

constexpr std::string_view draft_bytes = "Subject: Hello\r\n\r\nbody";

std::filesystem::path fake_server_log(const std::filesystem::path& profile) {
    return profile / "fake-mail-server.log";
}

// One request to the fake server, durable before the caller goes on.
void fake_server_request(const std::filesystem::path& profile, const std::string& line) {
    const int fd = ::open(fake_server_log(profile).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    const std::string text = line + "\n";
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fsync(fd) != 0)
        std::abort();
    ::close(fd);
}

std::vector<std::string> fake_server_requests(const std::filesystem::path& profile) {
    std::vector<std::string> lines;
    std::ifstream in(fake_server_log(profile));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Stops here when `point` names this step: tells the parent, then waits for the SIGKILL.
void step_done(std::string_view point, std::string_view step, int fd) {
    if (point == step) quorvane::testing::wait_for_the_kill(fd);
}

// The replay of the account's queue as the synchronisation actor runs it, to its end.
std::string replay_queue(const Store& store, std::string_view point = {}, int fd = -1) {
    const auto profile = store.profile_dir();
    auto lease = outbound::try_outbound_lease(store, id(1));
    if (!lease) return "lease: " + lease.error().diagnostic();
    const auto failed = [](std::string_view step, const StoreError& error) {
        return std::string(step) + ": " + error.diagnostic();
    };
    for (;;) {
        auto claimed = lease->claim_next_operation();
        if (!claimed) return failed("claim", claimed.error());
        if (!*claimed) return "ok";
        const auto op = lease->active() ? lease->active()->id.to_string() : std::string("rejected");
        step_done(point, "claimed_" + op, fd);
        if (auto* send = std::get_if<outbound::SendOperation>(&**claimed)) {
            const auto draft = send->draft_id.to_string();
            if (!send->receipt) {
                if (auto r = lease->begin_submission(ref(1, "prep-" + draft)); !r)
                    return failed("begin", r.error());
                step_done(point, "begun", fd);
                fake_server_request(profile, "submit " + draft);
                step_done(point, "submitted", fd);
                if (auto r = lease->record_submission_receipt(
                        {.message_id = "<" + draft + "@example.org>", .remote = ref(1, "sent-" + draft)});
                    !r)
                    return failed("receipt", r.error());
                step_done(point, "confirmed", fd);
            }
            contracts::RemoteEnvelope envelope{.remote = ref(1, "sent-" + draft), .folder = ref(1, "sent")};
            envelope.size = draft_bytes.size();
            envelope.subject = "Hello";
            const outbound::SentMessage sent{.bytes = std::string(draft_bytes),
                                             .fingerprint = contracts::Fingerprint::sha256(draft_bytes),
                                             .received_at = *text::Instant::from_unix(1700000000),
                                             .flags = {.seen = true}};
            if (auto r = lease->finish_submission(sent, envelope, {.subject = "Hello"}); !r)
                return failed("finish", r.error());
            step_done(point, "finished", fd);
        } else if (auto* upload = std::get_if<outbound::DraftOperation>(&**claimed)) {
            // The server keeps one copy per draft revision: a repeated upload of the same revision, as a
            // replayer that lost the answer sends it, replaces the copy instead of adding one.
            const auto key = upload->draft_id.to_string() + " " + std::to_string(upload->revision);
            fake_server_request(profile, "upload " + key);
            step_done(point, "uploaded", fd);
            if (auto r = lease->acknowledge_draft(ref(1, "srv-" + upload->draft_id.to_string())); !r)
                return failed("acknowledge", r.error());
            step_done(point, "acknowledged", fd);
        } else if (std::holds_alternative<outbound::Trash>(**claimed)) {
            fake_server_request(profile, "empty trash");
            step_done(point, "emptied", fd);
            if (auto r = lease->finish_empty_trash_relocated(false, std::nullopt); !r)
                return failed("empty", r.error());
            step_done(point, "settled", fd);
        } else if (!std::holds_alternative<outbound::SendRejected>(**claimed)) {
            return "unexpected operation";
        }
    }
}

TEST(ReplayCrashChild, DISABLED_RunToThePoint) {
    const char* point = std::getenv(replay_point_variable);
    const char* profile = std::getenv(replay_profile_variable);
    const char* fd = std::getenv(replay_signal_variable);
    ASSERT_TRUE(point && profile && fd);
    auto store = Store::open(profile);
    if (!store) std::abort();
    // Reaching the end without the point is a failure of the child; the parent sees it never reached it.
    (void)replay_queue(*store, point, std::atoi(fd));
    std::abort();
}

// A child replaying until it reaches its point.
class ReplayChild : public quorvane::testing::CrashChild {
  public:
    ReplayChild(std::string_view point, const std::filesystem::path& profile)
        : CrashChild("ReplayCrashChild.DISABLED_RunToThePoint",
                     {replay_point_variable, replay_profile_variable, replay_signal_variable}, point,
                     profile) {}
};

class ReplayCrashTest : public testing::OutboundTest {
  public:
    // Op 1 sends uploaded draft 100; op 2 uploads draft 101 for the first time; op 3 empties Trash.
    void queue_work() {
        const auto sent_blob = add_draft({.id = 100, .remote_id = "d100", .bytes = std::string(draft_bytes)});
        queue_send(1, send_payload(100, sent_blob));
        const auto draft_blob = add_draft({.id = 101, .bytes = "Subject: Later\r\n\r\ndraft"});
        queue(2, imap, LocalOpKind::CreateDraft,
              records::to_json(records::DraftPayload{.version = 1,
                                                     .draft_id = id(101),
                                                     .revision = 1,
                                                     .blob_ref = blob_for_row_again(draft_blob),
                                                     .folder = ref(imap, "drafts")}));
        queue(3, imap, LocalOpKind::EmptyTrash,
              records::to_json(
                  records::TrashOperation{.version = 1, .root = id(trash), .folder = ref(imap, "trash")}));
        add_message({.id = 301, .folder = trash, .thread = 1, .bytes = "old", .pending_purge = 3});
    }
};

TEST_F(ReplayCrashTest, KilledBetweenAnyTwoStepsEachChangeReachesTheServerOnceAndSettlesOnce) {
    const struct {
        const char* point;
        const char* send_row;  // "state|last_error" of the send after recovery
        int submissions;       // how often the server was asked to submit the message
    } cases[] = {
        {"claimed_1", "done|NULL", 1},
        // Killed after the progress said submitting and before the server was asked: nobody can know that
        // from the store, so the send is failed as not confirmed rather than risked twice.
        {"begun",
         "failed|Delivery is not confirmed. Check Sent before sending again to avoid duplicate delivery.", 0},
        {"submitted",
         "failed|Delivery is not confirmed. Check Sent before sending again to avoid duplicate delivery.", 1},
        {"confirmed", "done|NULL", 1},
        {"finished", "done|NULL", 1},
        {"claimed_2", "done|NULL", 1},
        {"uploaded", "done|NULL", 1},
        {"acknowledged", "done|NULL", 1},
        {"claimed_3", "done|NULL", 1},
        {"emptied", "done|NULL", 1},
        {"settled", "done|NULL", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.point);
        exec(
            "DELETE FROM messages_fts_map; DELETE FROM messages; DELETE FROM threads; DELETE FROM contacts; "
            "DELETE FROM local_ops; DELETE FROM recent_recipients; DELETE FROM blobs;");
        exec("INSERT INTO messages_fts(messages_fts) VALUES('delete-all')");
        held_.clear();
        std::filesystem::remove(fake_server_log(profile()));
        queue_work();
        store_.reset();
        {
            ReplayChild child(c.point, profile());
            ASSERT_TRUE(child.reached());
            EXPECT_TRUE(child.kill());
        }
        auto reopened = Store::open(profile());
        ASSERT_TRUE(reopened) << reopened.error().diagnostic();
        store_.emplace(std::move(*reopened));
        ASSERT_EQ(replay_queue(store()), "ok");

        std::map<std::string, int> requests;
        for (const auto& line : fake_server_requests(profile()))
            ++requests[line];
        EXPECT_EQ(requests["submit 100"], c.submissions);
        // One draft revision uploaded (a lost answer repeats the same revision) and Trash emptied; nothing
        // else was asked.
        EXPECT_GE(requests["upload 101 1"], 1);
        EXPECT_GE(requests["empty trash"], 1);
        EXPECT_EQ(requests.size(), 3u);
        EXPECT_EQ(query("SELECT state,last_error FROM local_ops WHERE id=1"), c.send_row);
        EXPECT_EQ(
            query("SELECT group_concat(state) FROM (SELECT state FROM local_ops WHERE id>1 ORDER BY id)"),
            "done,done");
        const bool sent = std::string_view(c.send_row).starts_with("done");
        EXPECT_EQ(query("SELECT folder_id,remote_id FROM messages WHERE id=100"),
                  sent ? "13|sent-100" : "12|prep-100");
        EXPECT_EQ(query("SELECT remote_id FROM messages WHERE id=101"), "srv-101");
        EXPECT_EQ(query("SELECT count(*) FROM messages WHERE id=301"), "0");
        EXPECT_EQ(query("SELECT count(*) FROM contacts"), sent ? "2" : "0");
        expect_references_match();
    }
}

}  // namespace
}  // namespace quorvane::store
