// Saving a draft whose Drafts folder is gone, against the scripted line server of the test support: the
// folder is made again once and the draft stored again; what the server answers the CREATE decides
// whether the folder counts as still missing or the connection as failed. The draft it replaces is not
// looked for in the folder made again, whatever UIDVALIDITY the server gives that folder. A draft's copy
// whose Drafts left its name or was rebuilt is deleted only where it is found for certain, never in the
// copy a save has just stored, and said to remain wherever the search cannot tell.

#include "quorvane/imap/message_ref.hpp"
#include "quorvane/imap/provider.hpp"
#include "quorvane/imap/session.hpp"

#include "imap_script.hpp"

#include <quorvane/runtime/runtime.hpp>
#include <quorvane/testing/bounded_wait.hpp>
#include <quorvane/testing/fake_line_server.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::imap::drafts_fake_server_test {
namespace {

using contracts::ProviderError;
using testing::FakeLineServer;
using testing::LineStep;
namespace step = testing::line_step;

const contracts::LocalId account = *contracts::LocalId::from_row_id(4);

// The transcript so far, one line each, for a failure's message.
std::string describe(const FakeLineServer& server) {
    std::string text;
    for (const auto& line : server.transcript())
        text += "\n" + line;
    return text;
}

// The revision a saved draft's reference records: "<size>:<SHA-256 in hex>" of its bytes.
std::string revision_of(const std::string& mime) {
    return std::to_string(mime.size()) + ":" + contracts::Fingerprint::sha256(mime).hex();
}

// The search before the APPEND finds no Drafts: the folder does not exist.
std::vector<LineStep> drafts_missing() {
    return scripted::signed_in_then("EXAMINE \"Drafts\"",
                                    {step::Send{"A2 NO [TRYCREATE] Mailbox doesn't exist\r\n"}});
}

TEST(DraftsFolderMadeAgain, TheCreateAnswerDecidesWhatTheSaveAnswers) {
    const struct {
        const char* name;
        std::vector<LineStep> answer;
        ProviderError want;
    } cases[] = {
        // Still missing: the caller gives up on this draft rather than trying for ever.
        {"refused", {step::Send{"A2 NO [NOPERM] Not allowed\r\n"}}, ProviderError::not_found()},
        {"refused without a code", {step::Send{"A2 NO failed\r\n"}}, ProviderError::not_found()},
        // Made meanwhile by another client: stored again, once; here it is gone again.
        {"made by another client",
         {step::Send{"A2 NO [ALREADYEXISTS] Mailbox exists\r\n"}},
         ProviderError::not_found()},
        // Nothing is known of the folder: a later attempt may succeed.
        {"BYE", {step::Send{"* BYE shutting down\r\n"}, step::Close{}}, operation_failed()},
        {"closed", {step::Close{}}, operation_failed()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLineServer server({.script = drafts_missing(),
                               .first_scripts = {scripted::connect_script(), drafts_missing(),
                                                 scripted::signed_in_then("CREATE \"Drafts\"", c.answer)}});
        rt::Runtime runtime{2, 1};
        auto p = scripted::provider_for_script(account);
        ASSERT_TRUE(scripted::connect_as_alice(runtime, *p, server));
        auto saved = quorvane::testing::block_on_within(
            runtime, p->save_draft({account, "Drafts", std::nullopt},
                                   contracts::SharedBytes("Subject: d\r\n\r\nd\r\n"), std::nullopt));
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error(), c.want);
        ASSERT_TRUE(server.wait_for_connections(3)) << describe(server);
        const auto transcript = server.transcript();
        EXPECT_EQ(std::count(transcript.begin(), transcript.end(), "C: A2 CREATE \"Drafts\""), 1);
    }
}

// An operation's EXAMINE of Drafts, whose UIDVALIDITY is 9, then its search: `search` the UIDs the
// folder holds (each after a blank), `sizes` their FETCH answers for RFC822.SIZE (tag A4), `body` one FETCH
// answer for a whole body (tag A5).
std::vector<LineStep> examine_drafts(const std::string& search, const std::string& sizes = {},
                                     const std::string& body_command = {}, const std::string& body = {}) {
    std::vector<LineStep> steps = scripted::signed_in_then(
        "EXAMINE \"Drafts\"",
        {step::Send{"* OK [UIDVALIDITY 9] ok\r\nA2 OK [READ-ONLY] done\r\n"},
         step::Expect{"A3 UID SEARCH ALL"}, step::Send{"* SEARCH" + search + "\r\nA3 OK\r\n"}});
    if (!sizes.empty()) {
        std::string uids = search.substr(1);
        std::ranges::replace(uids, ' ', ',');
        steps.push_back(step::Expect{"A4 UID FETCH " + uids + " (UID RFC822.SIZE)"});
        steps.push_back(step::Send{sizes + "A4 OK\r\n"});
    }
    if (!body_command.empty()) {
        steps.push_back(step::Expect{"A5 " + body_command});
        steps.push_back(step::Send{body + "A5 OK\r\n"});
    }
    steps.push_back(step::Silence{});
    return steps;
}

// The APPEND of `lines` (the message's lines, its last line end included), taken after the go-ahead.
std::vector<LineStep> append_taken(const std::vector<std::string>& lines) {
    std::vector<LineStep> steps = {step::Send{scripted::greeting}, step::Expect{scripted::login},
                                   step::Send{"A1 OK signed in\r\n"}, step::Expect{.line = {}, .any = true},
                                   step::Send{"+ go ahead\r\n"}};
    for (const auto& line : lines)
        steps.push_back(step::Expect{line});
    // Closed by the server: the client keeps this session open while it looks for what it stored, and
    // the server plays one connection at a time.
    steps.push_back(step::Send{"A2 OK [APPENDUID 9 2] done\r\n"});
    steps.push_back(step::Close{});
    return steps;
}

std::size_t lines_starting(const std::vector<std::string>& transcript, const std::string& start) {
    return static_cast<std::size_t>(
        std::ranges::count_if(transcript, [&](const std::string& line) { return line.starts_with(start); }));
}

// Another client made Drafts between the save's search and its CREATE: [ALREADYEXISTS] says the folder
// is there, so the draft is stored in it, not given up as missing.
TEST(DraftsFolderMadeAgain, DraftsMadeByAnotherClientMeanwhileTakesTheDraft) {
    const std::string mime = "Subject: d\r\n\r\nd\r\n";
    FakeLineServer server(
        {.script = {step::Close{}},
         .first_scripts = {
             scripted::connect_script(), drafts_missing(),
             scripted::signed_in_then("CREATE \"Drafts\"",
                                      {step::Send{"A2 NO [ALREADYEXISTS] Mailbox exists\r\n"}}),
             examine_drafts(""), append_taken({"Subject: d", "", "d", ""}),
             examine_drafts(" 2", "* 1 FETCH (UID 2 RFC822.SIZE 17)\r\n", "UID FETCH 2 (UID BODY.PEEK[])",
                            "* 1 FETCH (UID 2 BODY[] {17}\r\n" + mime + ")\r\n")}});
    rt::Runtime runtime{2, 1};
    auto p = scripted::provider_for_script(account);
    ASSERT_TRUE(scripted::connect_as_alice(runtime, *p, server));
    auto saved = quorvane::testing::block_on_within(
        runtime,
        p->save_draft({account, "Drafts", std::nullopt}, contracts::SharedBytes(mime), std::nullopt));
    ASSERT_TRUE(saved) << saved.error().message() << describe(server);
    EXPECT_EQ(saved->remote_id, mail::message_id("Drafts", 9, 2));
    ASSERT_TRUE(server.wait_for_connections(6)) << describe(server);
    const auto transcript = server.transcript();
    EXPECT_EQ(lines_starting(transcript, "C: A2 APPEND \"Drafts\""), 1u);
    EXPECT_EQ(lines_starting(transcript, "-- expected"), 0u);
}

// Drafts deleted on the server and made again by the save, with the UIDVALIDITY it had before, and a
// message of another client under the UID the replaced draft had. The replaced draft went with the
// deleted folder: the save finds no folder listed with its UIDVALIDITY and not its bytes in Drafts, and
// answers the draft stored, without deleting anything or saying an earlier copy may remain.
TEST(DraftsFolderMadeAgain, AReplacedDraftIsNeverLookedForInTheDraftsMadeAgain) {
    const std::string old_mime = "Subject: old\r\n\r\nold draft\r\n";
    const std::string mime = "Subject: d\r\n\r\nd\r\n";
    const std::string revision = revision_of(old_mime);
    const std::string sizes = "* 1 FETCH (UID 1 RFC822.SIZE 40)\r\n* 2 FETCH (UID 2 RFC822.SIZE 17)\r\n";
    FakeLineServer server(
        {.script = {step::Close{}},
         .first_scripts = {
             scripted::connect_script(), drafts_missing(),
             scripted::signed_in_then("CREATE \"Drafts\"", {step::Send{"A2 OK created\r\n"}}),
             examine_drafts(" 1", "* 1 FETCH (UID 1 RFC822.SIZE 40)\r\n"),
             append_taken({"Subject: d", "", "d", ""}),
             examine_drafts(" 1 2", sizes, "UID FETCH 2 (UID BODY.PEEK[])",
                            "* 2 FETCH (UID 2 BODY[] {17}\r\n" + mime + ")\r\n"),
             scripted::signed_in_then(
                 "LIST \"\" *", {step::Send{"* LIST () \"/\" INBOX\r\n* LIST (\\Drafts) \"/\" Drafts\r\n"
                                            "A2 OK listed\r\n"},
                                 step::Silence{}}),
             scripted::signed_in_then(
                 "STATUS \"INBOX\" (UIDVALIDITY)",
                 {step::Send{"* STATUS INBOX (UIDVALIDITY 5)\r\nA2 OK\r\n"}, step::Silence{}}),
             examine_drafts(" 1 2", sizes)}});
    rt::Runtime runtime{2, 1};
    auto p = scripted::provider_for_script(account);
    ASSERT_TRUE(scripted::connect_as_alice(runtime, *p, server));
    auto saved = quorvane::testing::block_on_within(
        runtime, p->save_draft({account, "Drafts", std::nullopt}, contracts::SharedBytes(mime),
                               contracts::RemoteRef{account, mail::message_id("Drafts", 9, 1), revision}));
    ASSERT_TRUE(saved) << saved.error().message() << describe(server);
    EXPECT_EQ(saved->remote_id, mail::message_id("Drafts", 9, 2));
    ASSERT_TRUE(server.wait_for_connections(9)) << describe(server);
    const auto transcript = server.transcript();
    EXPECT_EQ(lines_starting(transcript, "C: A2 SELECT"), 0u);
    EXPECT_EQ(lines_starting(transcript, "C: A3 UID STORE"), 0u);
    EXPECT_EQ(lines_starting(transcript, "-- expected"), 0u);
}

// A session that opens `folder` with SELECT (UIDVALIDITY 9) and fetches UID 1, answered with `body`;
// then `rest`, or without it the end of the session: a client that goes on fails at once.
std::vector<LineStep> select_and_fetch(const std::string& folder, const std::string& body,
                                       std::vector<LineStep> rest = {}) {
    std::vector<LineStep> steps = scripted::signed_in_then(
        "SELECT \"" + folder + "\"", {step::Send{"* OK [UIDVALIDITY 9] ok\r\nA2 OK [READ-WRITE] done\r\n"},
                                      step::Expect{"A3 UID FETCH 1 (UID BODY.PEEK[])"},
                                      step::Send{"* 1 FETCH (UID 1 BODY[] {" + std::to_string(body.size()) +
                                                 "}\r\n" + body + ")\r\nA3 OK\r\n"}});
    if (rest.empty()) {
        steps.push_back(step::Close{});
        return steps;
    }
    steps.insert(steps.end(), rest.begin(), rest.end());
    steps.push_back(step::Silence{});
    return steps;
}

// A folder listed once Drafts left its name, and what its STATUS answers: its UIDVALIDITY, or a
// refusal where there is none.
struct Listed {
    std::string name;
    std::optional<int> uidvalidity;
};

// `count` folders "Box1", "Box2"... of UIDVALIDITY `uidvalidity`.
std::vector<Listed> boxes(std::size_t count, int uidvalidity) {
    std::vector<Listed> listed;
    for (std::size_t at = 1; at <= count; ++at)
        listed.push_back({"Box" + std::to_string(at), uidvalidity});
    return listed;
}

// The LIST of `listed`, in that order, none with the Drafts role.
std::vector<LineStep> listing_of(const std::vector<Listed>& listed) {
    std::string answer;
    for (const auto& folder : listed)
        answer += "* LIST () \"/\" " + folder.name + "\r\n";
    return scripted::signed_in_then("LIST \"\" *", {step::Send{answer + "A2 OK\r\n"}});
}

// One session's STATUS of each of the first `asked` folders of `listed`, in order; then the end of the
// session: a client that asks more fails at once.
std::vector<LineStep> statuses_of(const std::vector<Listed>& listed, std::size_t asked) {
    std::vector<LineStep> steps = {step::Send{scripted::greeting}, step::Expect{scripted::login},
                                   step::Send{"A1 OK signed in\r\n"}};
    for (std::size_t at = 0; at < asked; ++at) {
        const auto& folder = listed.at(at);
        const std::string tag = "A" + std::to_string(at + 2);
        steps.push_back(step::Expect{tag + " STATUS \"" + folder.name + "\" (UIDVALIDITY)"});
        steps.push_back(step::Send{folder.uidvalidity
                                       ? "* STATUS " + folder.name + " (UIDVALIDITY " +
                                             std::to_string(*folder.uidvalidity) + ")\r\n" + tag + " OK\r\n"
                                       : tag + " NO [NOPERM] Permission denied\r\n"});
    }
    return steps;
}

// The deletion of `uid` of the open folder, carried out, its commands tagged from A<tag> on.
std::vector<LineStep> deletion_taken(int uid, int tag) {
    const std::string store = "A" + std::to_string(tag);
    const std::string expunge = "A" + std::to_string(tag + 1);
    return {step::Expect{store + " UID STORE " + std::to_string(uid) + " +FLAGS.SILENT (\\Deleted)"},
            step::Send{store + " OK\r\n"}, step::Expect{expunge + " UID EXPUNGE " + std::to_string(uid)},
            step::Send{"* 1 EXPUNGE\r\n" + expunge + " OK\r\n"}};
}

// A draft's copy deleted for good after its Drafts left its name (renamed by another client): looked for
// in the listed folders with its folder's UIDVALIDITY, and deleted only where its UID holds exactly the
// bytes its upload recorded; another folder sharing that UIDVALIDITY keeps its own message, even of the
// copy's size. With every listed folder asked and none holding it, the copy went with its folder. Where
// the search cannot tell (more folders listed or sharing the UIDVALIDITY than it asks, a STATUS refused,
// a folder gone or renumbered between its STATUS and its opening), the copy may remain: Conflict, for
// the caller's warning, never NotFound.
TEST(DraftCopyScriptedServer, AFolderGoneFromItsNameIsFollowedByItsUidvalidityAndTheDraftsBytes) {
    const std::string draft = "Subject: d\r\n\r\nd\r\n";
    const std::string revision = revision_of(draft);
    const std::string other = "Subject: other\r\n\r\nsomeone else's\r\n";
    const std::string same_size = "Subject: e\r\n\r\ne\r\n";
    ASSERT_EQ(same_size.size(), draft.size());
    const std::vector<Listed> inbox_9_archive_6 = {{"INBOX", 9}, {"Archive", 6}};
    std::vector<std::vector<LineStep>> eight_holders;
    for (std::size_t at = 1; at <= 8; ++at)
        eight_holders.push_back(select_and_fetch("Box" + std::to_string(at), other));
    const struct {
        const char* name;
        std::vector<Listed> listed;
        std::size_t asked;  // of the listed folders, those that get a STATUS
        std::vector<std::vector<LineStep>> after_status;
        std::optional<ProviderError> want;  // none: deleted
        std::size_t sessions;
    } cases[] = {
        {"renamed to Archive, whose UIDVALIDITY INBOX shares",
         {{"INBOX", 9}, {"Archive", 9}},
         2,
         {select_and_fetch("INBOX", other), select_and_fetch("Archive", draft, deletion_taken(1, 4))},
         std::nullopt,
         6},
        {"deleted", {{"INBOX", 5}, {"Archive", 6}}, 2, {}, ProviderError::not_found(), 4},
        // Only the bytes tell that message from the copy; a deletion asked of it would be carried out.
        {"deleted, and a message of the copy's size under its UID in a folder of its UIDVALIDITY",
         inbox_9_archive_6,
         2,
         {select_and_fetch("INBOX", same_size, deletion_taken(1, 4))},
         ProviderError::not_found(),
         5},
        // The folders beyond those asked, and those of its UIDVALIDITY beyond those opened, may hold it.
        {"more than 200 folders listed", boxes(201, 5), 200, {}, ProviderError::conflict(), 4},
        {"more than 8 folders of its UIDVALIDITY", boxes(9, 9), 9, eight_holders, ProviderError::conflict(),
         12},
        {"a STATUS refused", {{"INBOX", std::nullopt}, {"Archive", 6}}, 2, {}, ProviderError::conflict(), 4},
        {"a folder of its UIDVALIDITY gone before it is opened",
         inbox_9_archive_6,
         2,
         {scripted::signed_in_then("SELECT \"INBOX\"",
                                   {step::Send{"A2 NO [NONEXISTENT] No such mailbox\r\n"}})},
         ProviderError::conflict(),
         5},
        {"a folder of its UIDVALIDITY given another before it is opened",
         inbox_9_archive_6,
         2,
         {scripted::signed_in_then("SELECT \"INBOX\"",
                                   {step::Send{"* OK [UIDVALIDITY 10] ok\r\nA2 OK [READ-WRITE] done\r\n"}})},
         ProviderError::conflict(),
         5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<LineStep>> scripts = {
            scripted::connect_script(),
            scripted::signed_in_then("SELECT \"Drafts\"",
                                     {step::Send{"A2 NO [NONEXISTENT] No such mailbox\r\n"}}),
            listing_of(c.listed), statuses_of(c.listed, c.asked)};
        scripts.insert(scripts.end(), c.after_status.begin(), c.after_status.end());
        FakeLineServer server({.script = {step::Close{}}, .first_scripts = scripts});
        rt::Runtime runtime{2, 1};
        auto p = scripted::provider_for_script(account);
        ASSERT_TRUE(scripted::connect_as_alice(runtime, *p, server));
        auto deleted = quorvane::testing::block_on_within(
            runtime, p->delete_messages(
                         {contracts::RemoteRef{account, mail::message_id("Drafts", 9, 1), revision}}, true));
        if (c.want) {
            ASSERT_FALSE(deleted) << describe(server);
            EXPECT_EQ(deleted.error(), *c.want)
                << "answered: " << deleted.error().message() << "; wanted: " << c.want->message();
        } else {
            EXPECT_TRUE(deleted) << deleted.error().message() << describe(server);
        }
        ASSERT_TRUE(server.wait_for_connections(c.sessions)) << describe(server);
        const auto transcript = server.transcript();
        EXPECT_EQ(lines_starting(transcript, "C: A4 UID STORE"), c.want ? 0u : 1u);
        EXPECT_EQ(lines_starting(transcript, "-- expected"), 0u);
    }
}

// Drafts rebuilt by another client (another UIDVALIDITY under its name, the replaced revision's folder
// listed nowhere), and a save of a draft with no change since the revision it replaces: the same bytes.
// The search for those bytes in Drafts as it now stands finds the copy the save has just stored, which
// is kept: the save answers it, and nothing is deleted, though the server would carry a deletion out.
TEST(DraftCopyScriptedServer, ASaveWithoutAChangeKeepsTheCopyItStoredInARebuiltDrafts) {
    const std::string mime = "Subject: d\r\n\r\nd\r\n";
    const std::string revision = revision_of(mime);
    const std::string size = "* 1 FETCH (UID 2 RFC822.SIZE 17)\r\n";
    const std::string body = "* 1 FETCH (UID 2 BODY[] {17}\r\n" + mime + ")\r\n";
    const std::string drafts_opened = "* OK [UIDVALIDITY 9] ok\r\nA2 OK [READ-WRITE] done\r\n";
    std::vector<LineStep> drafts_deletion = {step::Send{drafts_opened}};
    const auto taken = deletion_taken(2, 3);
    drafts_deletion.insert(drafts_deletion.end(), taken.begin(), taken.end());
    drafts_deletion.push_back(step::Silence{});
    FakeLineServer server(
        {.script = {step::Close{}},
         .first_scripts = {
             // connect(), then the save's search, its APPEND and its search for what it stored.
             scripted::connect_script(), examine_drafts(""), append_taken({"Subject: d", "", "d", ""}),
             examine_drafts(" 2", size, "UID FETCH 2 (UID BODY.PEEK[])", body),
             // The replaced revision: its folder's name holds another folder, its UIDVALIDITY no listed one,
             // and its bytes are found in Drafts.
             scripted::signed_in_then("SELECT \"Drafts\"", {step::Send{drafts_opened}}),
             scripted::signed_in_then(
                 "LIST \"\" *",
                 {step::Send{"* LIST () \"/\" INBOX\r\n* LIST (\\Drafts) \"/\" Drafts\r\nA2 OK listed\r\n"}}),
             scripted::signed_in_then("STATUS \"INBOX\" (UIDVALIDITY)",
                                      {step::Send{"* STATUS INBOX (UIDVALIDITY 5)\r\nA2 OK\r\n"}}),
             examine_drafts(" 2", size, "UID FETCH 2 (UID BODY.PEEK[])", body),
             // A deletion of what was found.
             scripted::signed_in_then("SELECT \"Drafts\"", drafts_deletion)}});
    rt::Runtime runtime{2, 1};
    auto p = scripted::provider_for_script(account);
    ASSERT_TRUE(scripted::connect_as_alice(runtime, *p, server));
    auto saved = quorvane::testing::block_on_within(
        runtime, p->save_draft({account, "Drafts", std::nullopt}, contracts::SharedBytes(mime),
                               contracts::RemoteRef{account, mail::message_id("Drafts", 8, 1), revision}));
    ASSERT_TRUE(saved) << saved.error().message() << describe(server);
    EXPECT_EQ(saved->remote_id, mail::message_id("Drafts", 9, 2));
    EXPECT_EQ(saved->remote_rev, revision);
    ASSERT_TRUE(server.wait_for_connections(8)) << describe(server);
    const auto transcript = server.transcript();
    EXPECT_EQ(lines_starting(transcript, "C: A3 UID STORE"), 0u) << describe(server);
    EXPECT_EQ(lines_starting(transcript, "-- expected"), 0u) << describe(server);
}

}  // namespace
}  // namespace quorvane::imap::drafts_fake_server_test
