// Reading messages against the scripted line server (tests/support): what a hostile or broken
// server sends and no real one does on request. Untagged data without end, FETCH answers for
// messages nobody asked for, a flag update before the body, a message above the literal bound, and
// a body that trickles, on a manual clock.

#include "quorvane/imap/inventory.hpp"
#include "quorvane/imap/mailbox.hpp"
#include "quorvane/imap/message_ref.hpp"
#include "quorvane/imap/provider.hpp"
#include "quorvane/imap/session.hpp"

#include "imap_script.hpp"

#include <quorvane/runtime/runtime.hpp>
#include <quorvane/testing/fake_line_server.hpp>
#include <quorvane/testing/test_ca.hpp>
#include <quorvane/tls/reach.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

namespace quorvane::imap::reading_fake_server_test {
namespace {

using namespace std::chrono_literals;
using contracts::ProviderError;
using testing::FakeLineServer;
using testing::LineStep;
using testing::TestCa;
namespace step = testing::line_step;

const contracts::LocalId account = *contracts::LocalId::from_row_id(4);

tls::Reach test_transport(std::shared_ptr<rt::Clock> clock = rt::default_clock()) {
    return tls::Reach{.trust_anchors = tls::TrustAnchors::only(TestCa::instance().certificate_pem()),
                      .clock = std::move(clock)};
}

using scripted::connect_script;

// An operation's session: sign-in and EXAMINE INBOX (UIDVALIDITY 7), then `command` as A3 and the
// steps of its answer.
std::vector<LineStep> operation_script(std::string command, std::vector<LineStep> answer) {
    auto steps = scripted::signed_in_then(
        "EXAMINE \"INBOX\"", {step::Send{"* OK [UIDVALIDITY 7] ok\r\nA2 OK [READ-ONLY] done\r\n"},
                              step::Expect{"A3 " + std::move(command)}});
    steps.insert(steps.end(), answer.begin(), answer.end());
    return steps;
}

const std::string fetch_five = "UID FETCH 5 (UID BODY.PEEK[])";

std::string literal(const std::string& bytes) {
    return fmt::format("{{{}}}\r\n{}", bytes.size(), bytes);
}

class ReadingAgainstFakeServer : public ::testing::Test {
  protected:
    rt::Runtime runtime_{2, 1};

    static contracts::RemoteRef message_five() {
        return {.account_id = account, .remote_id = mail::message_id("INBOX", 7, 5)};
    }
};

TEST_F(ReadingAgainstFakeServer, BodyIsTakenFromTheAnswerThatCarriesIt) {
    const std::string other(64 * 1024, 'o');
    const struct {
        const char* name;
        std::string answer;
        std::expected<std::string, ProviderError> want;
    } cases[] = {
        {"a flag update of the message first, answers for others around it",
         "* 1 FETCH (UID 9 BODY[] " + literal(other) + ")\r\n* 4 FETCH (UID 5 FLAGS (\\Seen))\r\n" +
             "* 4 FETCH (UID 5 BODY[] " + literal("Subject: x\r\n\r\nhi\r\n") +
             ")\r\n* 2 FETCH (UID 12 FLAGS ())\r\nA3 OK done\r\n",
         "Subject: x\r\n\r\nhi\r\n"},
        {"the body first, its flags after",
         "* 4 FETCH (UID 5 BODY[] " + literal("body") + ")\r\n* 4 FETCH (UID 5 FLAGS ())\r\nA3 OK\r\n",
         "body"},
        {"only a flag update", "* 4 FETCH (UID 5 FLAGS (\\Seen))\r\nA3 OK\r\n",
         std::unexpected(ProviderError::invalid("IMAP server omitted MIME body"))},
        {"only answers for others", "* 1 FETCH (UID 9 BODY[] " + literal(other) + ")\r\nA3 OK\r\n",
         std::unexpected(ProviderError::not_found())},
        // Refused at the literal's size, before any of its bytes are read.
        {"a message above the literal bound", "* 4 FETCH (UID 5 BODY[] {104857601}\r\n",
         std::unexpected(ProviderError::too_large(104'857'600))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLineServer server(
            {.script = operation_script(fetch_five, {step::Send{c.answer}, step::Silence{}}),
             .first_scripts = {connect_script()}});
        auto p = scripted::connected_provider(runtime_, server, account);
        auto body = runtime_.block_on(p->fetch_mime(message_five()));
        ASSERT_EQ(body.has_value(), c.want.has_value()) << (body ? *body : body.error().message());
        if (body) {
            EXPECT_EQ(*body, *c.want);
        } else {
            EXPECT_EQ(body.error(), c.want.error());
        }
    }
}

// The same for the other reads of one message: its flags and received time (export_mime) and its
// envelope (fetch_envelopes) come from all of its answers, not from the first that arrives.
TEST_F(ReadingAgainstFakeServer, MessageReadsMergeTheAnswersForTheirMessage) {
    const std::string update = "* 4 FETCH (UID 5 FLAGS (\\Seen))\r\n* 1 FETCH (UID 9 FLAGS ())\r\n";
    const std::string date = "INTERNALDATE \"02-Jan-2024 10:00:00 +0000\"";
    {
        // Body, flags and received time in one FETCH of one session.
        auto exported_script = operation_script("UID FETCH 5 (UID FLAGS INTERNALDATE BODY.PEEK[])",
                                                {step::Send{update + "* 4 FETCH (UID 5 FLAGS (\\Flagged) " +
                                                            date + " BODY[] {4}\r\nbody)\r\nA3 OK\r\n"},
                                                 step::Silence{}});
        FakeLineServer server({.script = exported_script, .first_scripts = {connect_script()}});
        auto p = scripted::connected_provider(runtime_, server, account);
        auto exported = runtime_.block_on(p->export_mime(message_five()));
        ASSERT_TRUE(exported) << exported.error().message();
        EXPECT_EQ(std::string(exported->mime.begin(), exported->mime.end()), "body");
        EXPECT_EQ(exported->meta.received_at.unix_seconds(), 1704189600);
        EXPECT_EQ(exported->meta.flags, contracts::Flags{.flagged = true});
    }
    {
        auto envelope = operation_script(
            "UID FETCH 5 (UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER])",
            {step::Send{update + "* 4 FETCH (UID 5 " + date + " RFC822.SIZE 20 BODY[HEADER] " +
                        literal("Subject: five\r\n\r\n") + ")\r\nA3 OK\r\n"},
             step::Silence{}});
        FakeLineServer server({.script = envelope, .first_scripts = {connect_script()}});
        auto p = scripted::connected_provider(runtime_, server, account);
        const contracts::RemoteRef inbox{.account_id = account, .remote_id = "INBOX"};
        auto envelopes = runtime_.block_on(p->fetch_envelopes(inbox, {message_five().remote_id}));
        ASSERT_TRUE(envelopes) << envelopes.error().message();
        ASSERT_EQ(envelopes->size(), 1u);
        EXPECT_EQ((*envelopes)[0].subject, "five");
        EXPECT_EQ((*envelopes)[0].flags, contracts::Flags{.seen = true});
    }
}

TEST_F(ReadingAgainstFakeServer, InventoryChunkTakesInNoMoreThanItsUidsAllow) {
    const std::string answer =
        "* 1 FETCH (UID 5 FLAGS () INTERNALDATE \"01-Jan-2024 00:00:00 +0000\" RFC822.SIZE 20 BODY[HEADER] " +
        literal("Subject: five\r\n\r\n") + ")\r\nA4 OK\r\n";
    const struct {
        const char* name;
        std::size_t updates;  // "* 1 EXISTS" lines before the answer
        bool fails;
    } cases[] = {
        {"a few updates", 10, false},
        // Dropped as they arrive, they count with their bytes on the wire: 2.4 MB, above what one UID
        // allows.
        {"a flood of updates", 200'000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto script =
            operation_script("UID SEARCH ALL", {step::Send{"* SEARCH 5\r\nA3 OK\r\n"},
                                                step::Expect{"A4 UID FETCH 5 (UID FLAGS INTERNALDATE "
                                                             "RFC822.SIZE BODY.PEEK[HEADER])"},
                                                step::Repeat{"* 1 EXISTS\r\n", c.updates}, step::Send{answer},
                                                step::Silence{}});
        FakeLineServer server({.script = script, .first_scripts = {connect_script()}});
        auto p = scripted::connected_provider(runtime_, server, account);
        const contracts::RemoteRef inbox{.account_id = account, .remote_id = "INBOX"};
        auto batch = runtime_.block_on(p->sync_folder(inbox, std::nullopt, contracts::SyncWindow::All{}));
        if (c.fails) {
            ASSERT_FALSE(batch);
            EXPECT_EQ(batch.error(), operation_failed());
        } else {
            ASSERT_TRUE(batch) << batch.error().message();
            ASSERT_EQ(batch->envelopes.size(), 1u);
        }
    }
}

// A mailbox as a LIST answer reports it.
constexpr std::string_view listed_line =
    "* LIST (\\HasNoChildren) \"/\" \"Archive/2019/Projects/Quarterly\"\r\n";
constexpr std::size_t listed_lines = 20'000;
// A mailbox whose name is far longer than a response's record: a few such answers hold much more
// than the list's blocks for them.
const std::string long_listed_line = fmt::format("* LIST () \"/\" \"{}\"\r\n", std::string(32 * 1024, 'm'));
constexpr std::size_t long_listed_lines = 4;

// The runner itself: what one command keeps of its untagged responses, and its bound over them.
TEST_F(ReadingAgainstFakeServer, CommandKeepsWhatItAskedForWithinItsBound) {
    const auto greeting_and_login = std::vector<LineStep>{step::Send{"* OK ready\r\n"},
                                                          step::Expect{.any = true}, step::Send{"A1 OK\r\n"}};
    const struct {
        const char* name;
        std::vector<LineStep> answer;
        std::uint64_t bound;
        std::vector<std::string> kept;  // "uid N" per FETCH kept, "other" for anything else
        std::optional<protocol::ReadErrorKind> refused;
    } cases[] = {
        {"answers for other UIDs and updates dropped, answers without UID kept",
         {step::Send{
             "* 1 FETCH (UID 9 FLAGS ())\r\n* 2 FETCH (UID 5 FLAGS ())\r\n* 3 FETCH (FLAGS (\\Seen))\r\n"
             "* 3 EXISTS\r\n* 1 EXPUNGE\r\n* OK [ALERT] note\r\nA2 OK\r\n"}},
         protocol::max_untagged,
         {"uid 5", "other", "other"},
         std::nullopt},
        {"updates without end",
         {step::Repeat{"* 1 EXISTS\r\n", 100'000}, step::Send{"A2 OK\r\n"}},
         1024 * 1024,
         {},
         protocol::ReadErrorKind::response_too_large},
        // Dropped answers are counted as well: a server cannot keep the command going with them.
        {"dropped answers without end",
         {step::Repeat{"* 1 FETCH (UID 9 FLAGS ())\r\n", 100'000}, step::Send{"A2 OK\r\n"}},
         1024 * 1024,
         {},
         protocol::ReadErrorKind::response_too_large},
        // Kept answers count with what they hold in memory, not with their bytes on the wire: within
        // a bound their lines and records fit, these do not.
        {"kept answers by what they hold",
         {step::Repeat{std::string(listed_line), listed_lines}, step::Send{"A2 OK\r\n"}},
         listed_lines * (listed_line.size() + sizeof(protocol::Response)),
         {},
         protocol::ReadErrorKind::response_too_large},
        // Few answers each holding tens of KiB: the list's blocks alone stay far below either bound,
        // so what the answers hold decides.
        {"long kept answers within their bound",
         {step::Repeat{long_listed_line, long_listed_lines}, step::Send{"A2 OK\r\n"}},
         2 * long_listed_lines * long_listed_line.size(),
         {"other", "other", "other", "other"},
         std::nullopt},
        {"long kept answers above their bound",
         {step::Repeat{long_listed_line, long_listed_lines}, step::Send{"A2 OK\r\n"}},
         (long_listed_lines - 1) * long_listed_line.size(),
         {},
         protocol::ReadErrorKind::response_too_large},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto script = greeting_and_login;
        script.push_back(step::Expect{"A2 UID FETCH 5 (FLAGS)"});
        script.insert(script.end(), c.answer.begin(), c.answer.end());
        script.push_back(step::Silence{});
        FakeLineServer server({.script = script});
        auto session = runtime_.block_on(open_session(
            ConnectionSettings{
                .username = contracts::SecretString("alice"),
                .password = contracts::SecretString("secret"),
                .incoming = {"localhost", server.port(), mailconn::connection::Security::Plain},
                .outgoing = {"localhost", 1, mailconn::connection::Security::ImplicitTls}},
            test_transport()));
        ASSERT_TRUE(session) << session.error().message();
        protocol::Command fetch("UID FETCH");
        fetch.raw("5").raw("(FLAGS)");
        protocol::RunBounds bounds(30s);
        bounds.untagged = c.bound;
        bounds.fetch_uids = {5};
        auto answer = runtime_.block_on(session->client().run(std::move(fetch), std::move(bounds)));
        if (c.refused) {
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error().failure, protocol::Failure::protocol);
            ASSERT_TRUE(answer.error().read);
            EXPECT_EQ(answer.error().read->kind, *c.refused);
            EXPECT_FALSE(session->client().usable());
            continue;
        }
        ASSERT_TRUE(answer);
        std::vector<std::string> kept;
        for (const auto& response : answer->untagged) {
            const auto* fetch_answer = std::get_if<protocol::data::Fetch>(&response);
            kept.push_back(fetch_answer && fetch_answer->uid() ? fmt::format("uid {}", *fetch_answer->uid())
                                                               : "other");
        }
        EXPECT_EQ(kept, c.kept);
    }
}

// A body is bounded by its speed, not by a total: one that keeps up with the floor may take longer
// than any fixed limit would allow (here eleven minutes), one that falls below it is given up.
TEST_F(ReadingAgainstFakeServer, BodyIsBoundedBySpeedNotByTotal) {
    const struct {
        const char* name;
        std::size_t pieces;
        std::size_t piece_bytes;
        bool keeps_up;
    } cases[] = {
        // 64 KiB every 50 s: above 1 KiB/s, and each piece fills a window of the floor.
        {"keeps up for eleven minutes", 13, 64 * 1024, true},
        {"half a KiB every 50 s", 15, 512, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto clock = std::make_shared<rt::ManualClock>();
        std::string body;
        std::vector<std::string> pieces;
        for (std::size_t i = 0; i < c.pieces; ++i) {
            pieces.emplace_back(c.piece_bytes, static_cast<char>('a' + i % 26));
            body += pieces.back();
        }
        std::vector<LineStep> answer = {
            step::Send{fmt::format("* 4 FETCH (UID 5 BODY[] {{{}}}\r\n", body.size())}};
        // Once a piece has filled a window, the client waits with that window's timer (60 s) and its
        // read's own time-out (120 s): two timers beyond 20 s, where the last window's is at most 10 s.
        const auto paced = testing::paced(clock, pieces, 50s, {.beyond = 20s, .count = 2}, c.keeps_up);
        answer.insert(answer.end(), paced.begin(), paced.end());
        answer.push_back(step::Send{")\r\nA3 OK\r\n"});
        answer.push_back(step::Silence{});
        FakeLineServer server(
            {.script = operation_script(fetch_five, answer), .first_scripts = {connect_script()}});
        auto p = scripted::connected_provider(runtime_, server, account, clock);
        auto pending =
            std::async(std::launch::async, [&] { return runtime_.block_on(p->fetch_mime(message_five())); });
        auto got = pending.get();
        clock->stop_waits();  // a client that gave up leaves the script waiting for it
        if (c.keeps_up) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, body);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), operation_failed());
        }
    }
}

}  // namespace
}  // namespace quorvane::imap::reading_fake_server_test
