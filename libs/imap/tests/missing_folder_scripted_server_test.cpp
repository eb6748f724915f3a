// A folder that no longer exists, against the scripted line server (tests/support): every way a
// server may refuse to open or append to it (NO [NONEXISTENT], NO [TRYCREATE], a bare NO that a
// LIST then explains), and the failures that say nothing of the folder (a closed connection, BYE,
// silence), over each way an operation opens a folder: EXAMINE and SELECT, with and without
// commands written ahead behind the open, and the APPEND of an import.

#include "quorvane/imap/mailbox.hpp"
#include "quorvane/imap/message_ref.hpp"
#include "quorvane/imap/provider.hpp"

#include "imap_script.hpp"

#include <quorvane/runtime/clock.hpp>
#include <quorvane/runtime/runtime.hpp>
#include <quorvane/testing/bounded_wait.hpp>
#include <quorvane/testing/fake_line_server.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quorvane::imap::missing_folder_scripted_test {
namespace {

using namespace std::chrono_literals;
using contracts::ProviderError;
using testing::FakeLineServer;
using testing::LineStep;
namespace step = testing::line_step;

const contracts::LocalId account = *contracts::LocalId::from_row_id(4);

const contracts::RemoteRef gone_folder{.account_id = account, .remote_id = "Gone"};
const contracts::RemoteRef message_in_gone{.account_id = account,
                                           .remote_id = mail::message_id("Gone", 7, 5)};

using scripted::connect_script;
using scripted::greeting;
using scripted::login;

std::vector<LineStep> joined(std::vector<LineStep> steps, const std::vector<LineStep>& more) {
    steps.insert(steps.end(), more.begin(), more.end());
    return steps;
}

// One way of an operation to reach the folder.
struct Path {
    const char* name;
    // The command that is refused, as the server reads it (tag A2), and the commands written ahead
    // behind it (A3, A4, ...), which a server refuses as well while no folder is open.
    std::string refused;
    std::vector<std::string> behind;
    // Sessions before the one that is refused (beyond connect's): an import's search.
    std::vector<std::vector<LineStep>> before;
    // Whether the client writes the refused command with its sign-in or after the sign-in's answer.
    bool ahead_of_sign_in = true;
    // The lines of an APPEND's message, when the server takes them before it answers.
    std::vector<std::string> message_taken;
    // What the operation answers for a failure that says nothing of the folder.
    ProviderError failed;
    std::function<std::expected<void, ProviderError>(rt::Runtime&, ImapProvider&)> run;
};

template <typename T>
std::expected<void, ProviderError> outcome(const std::expected<T, ProviderError>& result) {
    if (!result) return std::unexpected(result.error());
    return {};
}

// The sign-in and the open (or APPEND) of a path, up to the refusal.
std::vector<LineStep> up_to_refusal(const Path& path) {
    std::vector<LineStep> steps = {step::Send{greeting}, step::Expect{login}};
    if (!path.ahead_of_sign_in) steps.push_back(step::Send{"A1 OK signed in\r\n"});
    steps.push_back(step::Expect{"A2 " + path.refused});
    for (std::size_t i = 0; i < path.behind.size(); ++i)
        steps.push_back(step::Expect{fmt::format("A{} {}", 3 + i, path.behind[i])});
    if (path.ahead_of_sign_in) steps.push_back(step::Send{"A1 OK signed in\r\n"});
    if (!path.message_taken.empty()) steps.push_back(step::Send{"+ go ahead\r\n"});
    for (const auto& line : path.message_taken)
        steps.push_back(step::Expect{line});
    return steps;
}

// A bare NO for the refused command, the refusals of what was written behind it, then the LIST that
// the client asks to learn whether the folder is there, answered with `entries`.
std::vector<LineStep> bare_no_then_list(const Path& path, const std::string& entries) {
    std::vector<LineStep> steps = {step::Send{"A2 NO Mailbox doesn't exist\r\n"}};
    for (std::size_t i = 0; i < path.behind.size(); ++i)
        steps.push_back(step::Send{fmt::format("A{} BAD No mailbox selected\r\n", 3 + i)});
    const std::string list_tag = fmt::format("A{}", 3 + path.behind.size());
    steps.push_back(step::Expect{list_tag + " LIST \"\" \"Gone\""});
    steps.push_back(step::Send{entries + list_tag + " OK List completed\r\n"});
    steps.push_back(step::Silence{});
    return steps;
}

class MissingFolderScriptedServer : public ::testing::Test {
  protected:
    rt::Runtime runtime_{2, 1};
};

std::vector<Path> paths() {
    const auto examine = "EXAMINE \"Gone\"";
    const auto select = "SELECT \"Gone\"";
    const auto import = [](rt::Runtime& runtime, ImapProvider& p) {
        auto request = contracts::MimeImport::of({.received_at = *text::Instant::from_unix(1700000000)},
                                                 contracts::SharedBytes::copy_of("Subject: x\r\n\r\nx\r\n"));
        return outcome(
            quorvane::testing::block_on_within(runtime, p.import_mime(gone_folder, std::move(request))));
    };
    // The import's search before its APPEND finds an open folder without that message.
    const std::vector<LineStep> search_finds_nothing = {
        step::Send{greeting},
        step::Expect{login},
        step::Expect{"A2 EXAMINE \"Gone\""},
        step::Send{"A1 OK signed in\r\n* OK [UIDVALIDITY 7] ok\r\nA2 OK [READ-ONLY] done\r\n"},
        step::Expect{"A3 UID SEARCH ALL"},
        step::Send{"* SEARCH\r\nA3 OK\r\n"},
        step::Silence{}};
    return {
        {.name = "fetch_mime: EXAMINE with its FETCH written behind",
         .refused = examine,
         .behind = {"UID FETCH 5 (UID BODY.PEEK[])"},
         .failed = operation_failed(),
         .run =
             [](rt::Runtime& runtime, ImapProvider& p) {
                 return outcome(quorvane::testing::block_on_within(runtime, p.fetch_mime(message_in_gone)));
             }},
        {.name = "export_mime: EXAMINE with its FETCH written behind",
         .refused = examine,
         .behind = {"UID FETCH 5 (UID FLAGS INTERNALDATE BODY.PEEK[])"},
         .failed = operation_failed(),
         .run =
             [](rt::Runtime& runtime, ImapProvider& p) {
                 return outcome(quorvane::testing::block_on_within(runtime, p.export_mime(message_in_gone)));
             }},
        {.name = "fetch_envelopes: EXAMINE alone",
         .refused = examine,
         .failed = operation_failed(),
         .run =
             [](rt::Runtime& runtime, ImapProvider& p) {
                 return outcome(quorvane::testing::block_on_within(
                     runtime, p.fetch_envelopes(gone_folder, {message_in_gone.remote_id})));
             }},
        {.name = "import_mime: the search's EXAMINE",
         .refused = examine,
         .failed = operation_failed(),
         .run = import},
        {.name = "set_flags: SELECT",
         .refused = select,
         .failed = operation_failed(),
         .run =
             [](rt::Runtime& runtime, ImapProvider& p) {
                 return outcome(quorvane::testing::block_on_within(
                     runtime, p.set_flags({message_in_gone}, {.seen = true})));
             }},
        {.name = "delete_messages for good: SELECT",
         .refused = select,
         .failed = operation_failed(),
         .run =
             [](rt::Runtime& runtime, ImapProvider& p) {
                 return outcome(
                     quorvane::testing::block_on_within(runtime, p.delete_messages({message_in_gone}, true)));
             }},
        // The message may have been stored when the APPEND failed otherwise: its retry looks first.
        {.name = "import_mime: the APPEND, refused before its message",
         .refused = "APPEND \"Gone\" () \"14-Nov-2023 22:13:20 +0000\" {17}",
         .before = {search_finds_nothing},
         .ahead_of_sign_in = false,
         .failed = ProviderError::invalid("IMAP APPEND status is unknown; retry will check the fingerprint"),
         .run = import},
        {.name = "import_mime: the APPEND, refused after its message",
         .refused = "APPEND \"Gone\" () \"14-Nov-2023 22:13:20 +0000\" {17}",
         .before = {search_finds_nothing},
         .ahead_of_sign_in = false,
         .message_taken = {"Subject: x", "", "x", ""},
         .failed = ProviderError::invalid("IMAP APPEND status is unknown; retry will check the fingerprint"),
         .run = import},
    };
}

TEST_F(MissingFolderScriptedServer, FolderGoneIsNotFoundAndBrokenConnectionsNeverAre) {
    struct Refusal {
        const char* name;
        bool gone;  // NotFound; otherwise the path's failure
        std::function<std::vector<LineStep>(const Path&, rt::ManualClock&)> answer;
    };
    const auto list_answer = [](std::string entries) {
        return [entries](const Path& path, rt::ManualClock&) { return bare_no_then_list(path, entries); };
    };
    const auto sent = [](std::vector<LineStep> steps) {
        return [steps](const Path&, rt::ManualClock&) { return steps; };
    };
    const Refusal refusals[] = {
        {"NO [NONEXISTENT]", true,
         sent({step::Send{"A2 NO [NONEXISTENT] Mailbox doesn't exist: Gone\r\n"}, step::Silence{}})},
        {"NO [TRYCREATE]", true,
         sent({step::Send{"A2 NO [TRYCREATE] Mailbox doesn't exist: Gone\r\n"}, step::Silence{}})},
        {"bare NO, LIST names no such folder", true, list_answer("")},
        // Only this name counts, not one that merely starts like it or differs in case.
        {"bare NO, LIST names only other folders", true,
         list_answer("* LIST () \".\" \"Gone.Sub\"\r\n* LIST () \".\" \"gone\"\r\n")},
        {"bare NO, LIST: \\Noselect", true,
         list_answer("* LIST (\\Noselect \\HasChildren) \".\" \"Gone\"\r\n")},
        {"bare NO, LIST: \\NonExistent", true, list_answer("* LIST (\\NonExistent) \".\" \"Gone\"\r\n")},
        {"bare NO, LIST: a folder that can be opened", false,
         list_answer("* LIST (\\HasNoChildren) \".\" \"Gone\"\r\n")},
        {"bare NO, then the connection closes before LIST is answered", false,
         [](const Path& path, rt::ManualClock&) {
             auto steps = bare_no_then_list(path, "");
             steps.resize(steps.size() - 2);  // up to the LIST
             steps.push_back(step::Close{});
             return steps;
         }},
        {"BAD", false, sent({step::Send{"A2 BAD Unknown command\r\n"}, step::Silence{}})},
        {"connection closed", false, sent({step::Close{}})},
        {"BYE", false, sent({step::Send{"* BYE Shutting down\r\n"}, step::Close{}})},
        // The answer never comes: the command's own limit ends it. Its timer is the only one that
        // ends later than each read's own (two minutes).
        {"no answer within the command's limit", false,
         [](const Path&, rt::ManualClock& clock) {
             return std::vector<LineStep>{step::Call{[&clock] {
                                              clock.wait_for_sleepers_beyond(3min);
                                              clock.advance(mail::command_limit);
                                          }},
                                          step::Silence{}};
         }},
    };
    for (const auto& path : paths()) {
        SCOPED_TRACE(path.name);
        for (const auto& refusal : refusals) {
            SCOPED_TRACE(refusal.name);
            auto clock = std::make_shared<rt::ManualClock>();
            std::vector<std::vector<LineStep>> first = {connect_script()};
            first.insert(first.end(), path.before.begin(), path.before.end());
            FakeLineServer server({.script = joined(up_to_refusal(path), refusal.answer(path, *clock)),
                                   .first_scripts = first});
            auto p = scripted::connected_provider(runtime_, server, account, clock);
            auto got = path.run(runtime_, *p);
            clock->stop_waits();  // a client that ended early leaves the script waiting for it
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), refusal.gone ? ProviderError::not_found() : path.failed)
                << got.error().message();
            // The client said what the script expects of it, in that order.
            p.reset();
            ASSERT_TRUE(server.wait_for_connections(first.size() + 1));
            const auto transcript = server.transcript();
            EXPECT_EQ(std::count_if(transcript.begin(), transcript.end(),
                                    [](const std::string& line) { return line.starts_with("-- expected"); }),
                      0)
                << fmt::format("{}", fmt::join(transcript, "\n"));
        }
    }
}

}  // namespace
}  // namespace quorvane::imap::missing_folder_scripted_test
