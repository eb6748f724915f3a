/*
 * Checks how a folder's mail is synchronised over JMAP, by running a provider against a scripted
 * fake server and inspecting both its results and the requests it sent. A pass without a
 * checkpoint lists the whole window and returns envelopes plus a checkpoint, which is an encoded
 * Token. Passing that checkpoint back turns the next pass into a delta, built from
 * Email/queryChanges and Email/changes, that sorts differences into envelopes, flag updates and
 * removed ids. The fixture's server, provider and call log are shared within a test, so tests that
 * inspect requests call clear() just before the pass they measure. A checkpoint that no longer
 * fits the request or the server's memory gives a Conflict, after which a pass without one starts
 * over.
 */
#include "mail_fixture.hpp"

#include <quorvane/runtime/clock.hpp>

namespace quorvane::jmap {
namespace {

using contracts::ProviderError;
using contracts::SyncWindow;
using sync::Token;
using testing::JmapScript;

using MailSyncFakeServer = MailFakeServer;

// Dereferences the parse result unchecked, so pass only well-formed RFC 3339 literals.
text::Instant instant(std::string_view text) {
    return *text::parse_rfc3339(text);
}

// Pins the exact stored text of a token, because checkpoints written earlier must stay readable.
// Changing key order, spacing or the null for an unset "after" breaks the comparison even when
// decoding still works.
TEST(MailSyncToken, WritesCompactTextAndReadsBothForms) {
    const Token token{.version = 1,
                      .account = "A1",
                      .folder = "f\"1",
                      .window = SyncWindow::Days{7},
                      .after = std::nullopt,
                      .query = "q9",
                      .email = "e9",
                      .cutoff = instant("2024-01-01T00:00:00.500Z")};
    const std::string text = token.encode();
    EXPECT_EQ(text,
              R"({"version":1,"account":"A1","folder":"f\"1","window":{"Days":7},"after":null,"query":"q9",)"
              R"("email":"e9","cutoff":"2024-01-01T00:00:00.500Z"})");
    EXPECT_EQ(Token::decode(text), token);
    // Whitespace around the document is accepted, unlike the trailing "x" in the list of bad
    // inputs below.
    EXPECT_EQ(Token::decode(" \n" + text + "\t"), token);

    // Valid JSON with spaces between elements, but too few fields and a string where the version
    // number belongs, so it is refused.
    auto all = Token::decode(R"(["1" , "x"])");
    EXPECT_FALSE(all);
    // The array form is positional: version, account, folder, window, after, query, email. It has
    // no place for a cutoff here, so the decoded cutoff is unset.
    auto array = Token::decode(R"([1,"A1","f","All",null,"q","e"])");
    ASSERT_TRUE(array);
    EXPECT_FALSE(array->cutoff);
    EXPECT_TRUE(array->window.is_all());
    // In the object form keys may come in any order, an unknown key is skipped even when its value
    // is nested, and a missing "after" reads as unset.
    auto object = Token::decode(
        R"({"email":"e","query":"q","window":"All","folder":"f","account":"A1","version":1,"extra":{"a":[1]}})");
    ASSERT_TRUE(object);
    EXPECT_FALSE(object->after);

    // Covers empty and blank text, a repeated key, a six-element array that lacks the "after"
    // slot, missing required fields, text after the document, and a window unit other than Days.
    for (const char* bad :
         {"", "  ",
          R"({"version":1,"version":1,"account":"A1","folder":"f","window":"All","query":"q","email":"e"})",
          R"([1,"A1","f","All","q","e"])", R"({"version":1})", "[1] x",
          R"({"version":1,"account":"A1","folder":"f","window":{"Weeks":1},"query":"q","email":"e"})"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(Token::decode(bad));
    }
}

// Fixture for tests that depend on the current time. It replaces the provider of the base fixture
// with one that reads a clock the test moves by hand.
class MailSyncClock : public MailFakeServer {
  protected:
    // The base fixture is already built at this point, and clock_ is initialised before this body
    // runs, so it can go into the options. The new provider has to be connected again before use.
    MailSyncClock() {
        auto o = options();
        o.clock = clock_;
        provider_ = JmapProvider::create(mail_account, runtime_.executor(), o);
        connect();
    }
    // Stands still until advance() is called, which makes the computed bound exact: noon on 30
    // June minus 7 days is noon on 23 June.
    std::shared_ptr<rt::ManualClock> clock_ =
        std::make_shared<rt::ManualClock>(instant("2024-06-30T12:00:00Z"));
};

// A 7-day full pass without a lower bound lists from now minus 604800 seconds, keeps no "after" and
// keeps that bound as "cutoff"; the delta pass after it asks with the same bound, even a day later.
TEST_F(MailSyncClock, SevenDayWindowKeepsItsCutoffAcrossDeltaPasses) {
    const std::string recent = add(message("recent"), {"inbox"}, "2024-06-29T00:00:00Z");
    // 1 June lies before the 23 June bound, so this message must stay out of the full pass.
    add(message("old"), {"inbox"}, "2024-06-01T00:00:00Z");
    clear();
    auto full = run(provider_->sync_folder(ref("inbox"), std::nullopt, SyncWindow::Days{7}));
    ASSERT_TRUE(full) << full.error().message();
    ASSERT_EQ(full->envelopes.size(), 1u);
    EXPECT_EQ(full->envelopes[0].remote.remote_id, recent);
    auto token = Token::decode(full->checkpoint);
    ASSERT_TRUE(token);
    EXPECT_FALSE(token->after);
    // The bound is derived from the window and not given by the caller, so it belongs in "cutoff"
    // while "after" stays unset.
    EXPECT_EQ(token->cutoff, instant("2024-06-23T12:00:00Z"));
    EXPECT_NE(full->checkpoint.find(R"("after":null)"), std::string::npos);
    EXPECT_NE(full->checkpoint.find(R"("cutoff":"2024-06-23T12:00:00Z")"), std::string::npos);
    const auto sent = calls();
    // Index 1, because a full pass sends one Email/get ahead of the query.
    ASSERT_EQ(sent[1].first, "Email/query");
    EXPECT_EQ(sent[1].second["filter"],
              parse_json(R"({"after":"2024-06-23T12:00:00Z","inMailbox":"inbox"})"));

    // A bound worked out afresh would now be 24 June. The old query state belongs to a query with
    // the 23 June filter, so the delta has to repeat that filter to get a meaningful answer.
    clock_->advance(std::chrono::hours(24));
    clear();
    auto delta = run(provider_->sync_folder(ref("inbox"), full->checkpoint, SyncWindow::Days{7}));
    ASSERT_TRUE(delta) << delta.error().message();
    const auto delta_calls = calls();
    ASSERT_EQ(delta_calls[0].first, "Email/queryChanges");
    EXPECT_EQ(delta_calls[0].second["filter"],
              parse_json(R"({"after":"2024-06-23T12:00:00Z","inMailbox":"inbox"})"));
    // The new checkpoint must hand the same bound on, or it would start to drift from the second
    // delta onwards.
    EXPECT_EQ(Token::decode(delta->checkpoint)->cutoff, instant("2024-06-23T12:00:00Z"));
}

// Follows one folder through a full pass, a delta holding one change of each kind, and a delta
// with nothing to report.
TEST_F(MailSyncFakeServer, FullThenDeltaPassReportsNewChangedMovedAndRemovedMessages) {
    const std::string a = add(message("a"), {"inbox"}, "2024-01-01T00:00:00Z");
    const std::string b = add(message("b"), {"inbox"}, "2024-01-02T00:00:00Z");
    const std::string c = add(message("c"), {"inbox"}, "2024-01-03T00:00:00Z");
    clear();
    auto full = run(provider_->sync_folder(ref("inbox"), std::nullopt, SyncWindow::All{}));
    ASSERT_TRUE(full) << full.error().message();
    EXPECT_EQ(methods(), (std::vector<std::string>{"Email/get", "Email/query", "Email/get"}));
    // With the All window the filter carries no "after" key at all, and the token below has no
    // cutoff.
    EXPECT_EQ(calls()[1].second["filter"], parse_json(R"({"inMailbox":"inbox"})"));
    ASSERT_EQ(full->envelopes.size(), 3u);
    EXPECT_EQ(full->envelopes[0].remote.remote_id, c) << "newest first";
    EXPECT_TRUE(full->flag_updates.empty());
    EXPECT_TRUE(full->removed.empty());
    auto token = Token::decode(full->checkpoint);
    ASSERT_TRUE(token);
    EXPECT_FALSE(token->cutoff);
    // Each of the three adds moved both states forward by one, which gives e3 and q3. The token
    // keeps the two apart because Email/changes and Email/queryChanges each resume from their own
    // state.
    EXPECT_EQ(token->email, "e3");
    EXPECT_EQ(token->query, "q3");

    const std::string d = add(message("d"), {"inbox"}, "2024-01-04T00:00:00Z");
    // Changes the account but not the inbox. The single envelope expected below shows that it is
    // left out of the inbox delta.
    add(message("elsewhere"), {"work"});
    ASSERT_TRUE(run(provider_->set_flags({ref(b)}, contracts::FlagsPatch{.seen = true})));
    // The message still exists in the other folder, yet for the inbox it counts as removed, just
    // like the deleted one.
    ASSERT_TRUE(run(provider_->move_messages({ref(c)}, ref("work"))));
    ASSERT_TRUE(run(provider_->delete_messages({ref(a)}, true)));
    auto delta = run(provider_->sync_folder(ref("inbox"), full->checkpoint, SyncWindow::All{}));
    ASSERT_TRUE(delta) << delta.error().message();
    ASSERT_EQ(delta->envelopes.size(), 1u);
    EXPECT_EQ(delta->envelopes[0].remote.remote_id, d);
    ASSERT_EQ(delta->flag_updates.size(), 1u);
    EXPECT_EQ(delta->flag_updates[0].remote, ref(b));
    EXPECT_TRUE(delta->flag_updates[0].flags.seen);
    std::vector<std::string> removed = delta->removed;
    // The order of removed ids is not part of what is tested. Sorting makes the comparison stable,
    // given that the id of a sorts before that of c.
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, (std::vector<std::string>{a, c}));

    // Nothing changed: an empty delta with a new token all the same.
    auto quiet = run(provider_->sync_folder(ref("inbox"), delta->checkpoint, SyncWindow::All{}));
    ASSERT_TRUE(quiet);
    EXPECT_TRUE(quiet->envelopes.empty() && quiet->flag_updates.empty() && quiet->removed.empty());
    EXPECT_FALSE(quiet->checkpoint.empty());
}

// RFC 8620 lets a server list extra ids as removed; Cyrus lists a message created since the token
// both as removed and as added. It is new to the caller, so it comes as an envelope; a message that
// existed before and is listed both ways is reported as changed.
TEST_F(MailSyncFakeServer, NewMessageListedAsRemovedAndAddedKeepsItsEnvelope) {
    const std::string old = add(message("old"), {"inbox"});
    auto full = run(provider_->sync_folder(ref("inbox"), std::nullopt, SyncWindow::All{}));
    ASSERT_TRUE(full);
    const std::string fresh = add(message("fresh"), {"inbox"}, "2024-02-01T00:00:00Z");
    server_->script([&](JmapScript& s) {
        // Queues a prepared answer for the next Email/queryChanges. {0} is the fresh id and {1}
        // the old one, both listed as removed and as added; the doubled braces are fmt escapes for
        // literal JSON braces. The state q1 matches the one add made before the full pass.
        s.method_faults["Email/queryChanges"].push_back(
            {.method_responses = parse_json(fmt::format(
                 R"([["Email/queryChanges",{{"accountId":"A1","oldQueryState":"q1","newQueryState":"q2","removed":["{0}","{1}"],"added":[{{"id":"{0}","index":0}},{{"id":"{1}","index":1}}]}},"qv0"]])",
                 fresh, old))});
    });
    auto delta = run(provider_->sync_folder(ref("inbox"), full->checkpoint, SyncWindow::All{}));
    ASSERT_TRUE(delta) << delta.error().message();
    ASSERT_EQ(delta->envelopes.size(), 1u);
    EXPECT_EQ(delta->envelopes[0].remote.remote_id, fresh);
    // The flags of the old message were never touched; being listed both ways is enough to report
    // it here.
    ASSERT_EQ(delta->flag_updates.size(), 1u);
    EXPECT_EQ(delta->flag_updates[0].remote.remote_id, old);
    // An id that is also listed as added must not be reported as removed, or the caller would drop
    // a message that is still in the folder.
    EXPECT_TRUE(delta->removed.empty());
}

TEST_F(MailSyncFakeServer, ChangesArePagedAndAForgottenStateIsAConflict) {
    const std::string first = add(message("first"), {"inbox"});
    auto full = run(provider_->sync_folder(ref("inbox"), std::nullopt, SyncWindow::All{}));
    ASSERT_TRUE(full);
    std::vector<contracts::RemoteRef> many;
    // Adding straight to the fake's store gives each message its own state: the first message left
    // e1, so these take e2 to e451 and the flag change below makes e452.
    server_->script([&](JmapScript& s) {
        for (int i = 0; i < 450; ++i)
            many.push_back(ref(testing::add_email(s, message(fmt::format("n{}", i)), {"work"})));
    });
    // 450 changes of their own states, then one change of the message in the folder.
    ASSERT_TRUE(run(provider_->set_flags({ref(first)}, contracts::FlagsPatch{.flagged = true})));
    clear();
    auto delta = run(provider_->sync_folder(ref("inbox"), full->checkpoint, SyncWindow::All{}));
    ASSERT_TRUE(delta) << delta.error().message();
    const auto sent = calls();
    std::vector<std::string> since;
    for (const auto& [m, args] : sent)
        if (m == "Email/changes") since.push_back(*args["sinceState"].as_string());
    // Pages hold 200 changes, and each request continues from the state the previous page ended
    // on: 1 to 201, 201 to 401, then the last 51 up to 452.
    EXPECT_EQ(since, (std::vector<std::string>{"e1", "e201", "e401"}));
    // The 450 messages in the other folder pass through the change pages but are not reported for
    // the inbox. The one real change sits on the last page, so stopping early would lose it.
    ASSERT_EQ(delta->flag_updates.size(), 1u);
    EXPECT_TRUE(delta->flag_updates[0].flags.flagged);

    // Puts the horizon one past the state held in the checkpoint, and the add below then moves the
    // store up to it. The server can no longer compute changes from the old state.
    server_->script([](JmapScript& s) { s.mail_store.horizon = s.mail_store.state + 1; });
    add(message("late"), {"inbox"});
    auto forgotten = run(provider_->sync_folder(ref("inbox"), delta->checkpoint, SyncWindow::All{}));
    ASSERT_FALSE(forgotten);
    EXPECT_TRUE(forgotten.error().get_if<ProviderError::Conflict>());
    // Recovery from the conflict is a pass without a checkpoint, which lists both "first" and
    // "late".
    auto again = run(provider_->sync_folder(ref("inbox"), std::nullopt, SyncWindow::All{}));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->envelopes.size(), 2u);
}

// Malformed change pages must end the pass with a specific error instead of looping or passing for
// an empty delta.
TEST_F(MailSyncFakeServer, ChangePagesThatDoNotAdvanceFail) {
    auto full = run(provider_->sync_folder(ref("inbox"), std::nullopt, SyncWindow::All{}));
    ASSERT_TRUE(full);
    struct Case {
        const char* name;
        const char* answer;
        const char* text;
    };
    // The folder is empty, so the checkpoint holds e0. A page that ends on e0 and still promises
    // more would be requested forever; without the marker or the updated list, changes could be
    // lost unnoticed.
    const Case cases[] = {
        {"same state twice", R"({"accountId":"A1","newState":"e0","hasMoreChanges":true,"updated":[]})",
         "JMAP changes made no progress"},
        {"no marker", R"({"accountId":"A1","newState":"e0","updated":[]})",
         "JMAP change-page marker is missing"},
        {"no updated list", R"({"accountId":"A1","newState":"e0","hasMoreChanges":false})",
         "JMAP ID list is missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->script([&](JmapScript& s) {
            // The {} is where fmt inserts the case's answer, not an empty JSON object. One answer
            // is queued per case, and each is expected to fail on that first page.
            s.method_faults["Email/changes"].push_back(
                {.method_responses = parse_json(fmt::format(R"([["Email/changes",{},"qv0"]])", c.answer))});
        });
        auto delta = run(provider_->sync_folder(ref("inbox"), full->checkpoint, SyncWindow::All{}));
        ASSERT_FALSE(delta);
        EXPECT_EQ(detail(delta.error()), c.text);
    }
}

// A checkpoint is valid only for the folder, window and lower bound it was made with, apart from a
// bound that has moved later.
TEST_F(MailSyncFakeServer, TokensThatDoNotFitTheRequestAreConflicts) {
    auto days = run(provider_->sync_folder(ref("inbox"), std::nullopt, SyncWindow::Days{30}));
    ASSERT_TRUE(days);
    const contracts::SyncBound january{.cutoff = instant("2024-01-01T00:00:00Z"), .days = 30};
    auto bounded = run(provider_->sync_folder_bounded(ref("inbox"), std::nullopt, january));
    ASSERT_TRUE(bounded);
    // A bound given by the caller is stored as "after", in contrast to the computed one, which
    // goes into "cutoff".
    EXPECT_EQ(Token::decode(bounded->checkpoint)->after, january.cutoff);

    const auto bound = [](const char* when) {
        return contracts::SyncBound{.cutoff = instant(when), .days = 30};
    };
    // Moving the bound from 1 January to 1 February only narrows the range, so the old checkpoint
    // already covers it. Moving it back to December is refused below, because messages from before
    // January were never listed.
    EXPECT_TRUE(run(
        provider_->sync_folder_bounded(ref("inbox"), bounded->checkpoint, bound("2024-02-01T00:00:00Z"))));
    struct Case {
        const char* name;
        // The call is deferred so that it runs under its own SCOPED_TRACE. The lambdas capture
        // locals by reference and must not outlive this test.
        std::function<std::expected<contracts::MailSyncBatch, ProviderError>()> call;
    };
    // Pads with spaces before the closing brace to exactly 16385 characters, one over the limit.
    // The JSON stays valid, so length alone is the reason for refusal. The subtraction is unsigned
    // and needs a checkpoint shorter than the target.
    std::string huge = days->checkpoint;
    huge.insert(huge.size() - 1, std::string(16385 - huge.size(), ' '));
    // Each case departs from a working checkpoint in one respect. The last shows that a checkpoint
    // that is present but empty is a conflict and not a request for a full pass, which takes
    // std::nullopt.
    const Case cases[] = {
        {"other window",
         [&] { return run(provider_->sync_folder(ref("inbox"), days->checkpoint, SyncWindow::Days{31})); }},
        {"all",
         [&] { return run(provider_->sync_folder(ref("inbox"), days->checkpoint, SyncWindow::All{})); }},
        {"other folder",
         [&] { return run(provider_->sync_folder(ref("work"), days->checkpoint, SyncWindow::Days{30})); }},
        {"bound moved earlier",
         [&] {
             return run(provider_->sync_folder_bounded(ref("inbox"), bounded->checkpoint,
                                                       bound("2023-12-01T00:00:00Z")));
         }},
        {"bound added",
         [&] { return run(provider_->sync_folder_bounded(ref("inbox"), days->checkpoint, january)); }},
        {"bound dropped",
         [&] {
             return run(provider_->sync_folder(ref("inbox"), bounded->checkpoint, SyncWindow::Days{30}));
         }},
        {"too long", [&] { return run(provider_->sync_folder(ref("inbox"), huge, SyncWindow::Days{30})); }},
        {"followed by text",
         [&] {
             return run(provider_->sync_folder(ref("inbox"), days->checkpoint + "x", SyncWindow::Days{30}));
         }},
        {"empty",
         [&] { return run(provider_->sync_folder(ref("inbox"), std::string(), SyncWindow::Days{30})); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = c.call();
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().get_if<ProviderError::Conflict>()) << result.error().message();
    }
    // The other side of the limit: the same padding to exactly 16384 characters is still accepted.
    std::string longest = days->checkpoint;
    longest.insert(longest.size() - 1, std::string(16384 - longest.size(), ' '));
    EXPECT_TRUE(run(provider_->sync_folder(ref("inbox"), longest, SyncWindow::Days{30})));
}

TEST_F(MailSyncFakeServer, FullPassPagesAndRefusesOversizedWindows) {
    server_->script([](JmapScript& s) {
        for (int i = 0; i < 450; ++i)
            testing::add_email(s, message(fmt::format("m{}", i)), {"inbox"});
    });
    clear();
    auto full = run(provider_->sync_folder(ref("inbox"), std::nullopt, SyncWindow::All{}));
    ASSERT_TRUE(full) << full.error().message();
    EXPECT_EQ(full->envelopes.size(), 450u);
    std::vector<std::uint64_t> positions;
    for (const auto& [m, args] : calls())
        if (m == "Email/query") positions.push_back(*args["position"].as_u64());
    // 450 messages at 200 a page take three queries, the last of which returns 50.
    EXPECT_EQ(positions, (std::vector<std::uint64_t>{0, 200, 400}));

    server_->script([](JmapScript& s) {
        // The answer has no ids and a total one above the limit, so the refusal has to come from
        // the reported total, before any messages are fetched.
        s.method_faults["Email/query"].push_back(
            {.method_responses = parse_json(
                 R"([["Email/query",{"accountId":"A1","queryState":"q","ids":[],"total":50001},"qv0"]])")});
    });
    auto oversized = run(provider_->sync_folder(ref("inbox"), std::nullopt, SyncWindow::All{}));
    ASSERT_FALSE(oversized);
    EXPECT_EQ(detail(oversized.error()), "Sync window exceeds 50000 messages; choose a shorter window");
}

}  // namespace
}  // namespace quorvane::jmap
