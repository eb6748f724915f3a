/*
 * Checks how the provider reads, searches and changes mail, both in the JMAP calls it sends and in
 * what the scripted store holds afterwards. A test usually fills the store, clears the recorded
 * calls, runs one operation and then compares the calls by position, so a missing clear() would
 * shift the indexes. After changing the server's limits or its read-only mark, the tests call
 * connect() again before relying on them. Queued method faults are used up one per call, in order.
 */
#include "mail_fixture.hpp"

#include <algorithm>

namespace quorvane::jmap {
namespace {

using contracts::ProviderError;
using testing::JmapScript;

using MailEnvelopesFakeServer = MailFakeServer;
using MailChangesFakeServer = MailFakeServer;

// Gives the number of entries in one argument for each call of the given method, in sending order.
// Calls of other methods are skipped, so the reads between two updates do not count. The argument
// must be an array, like "ids", or an object, like "update".
std::vector<std::size_t> batch_sizes(const std::vector<std::pair<std::string, json::Value>>& calls,
                                     std::string_view method, std::string_view member) {
    std::vector<std::size_t> out;
    for (const auto& [m, args] : calls) {
        if (m != method) continue;
        const auto& value = args[member];
        out.push_back(value.is_array() ? value.as_array()->size() : value.as_object()->size());
    }
    return out;
}

TEST_F(MailEnvelopesFakeServer, EnvelopesComeInChunksOfTheServerLimit) {
    // A limit of 200 against 450 messages forces three requests, the last one only partly filled.
    server_->script([](JmapScript& s) { s.limits["maxObjectsInGet"] = json::Value(200); });
    connect();
    std::vector<std::string> ids;
    server_->script([&](JmapScript& s) {
        // Message 7 goes to another folder, which leaves 449 of the 450 in the inbox.
        for (int i = 0; i < 450; ++i)
            ids.push_back(testing::add_email(s, message(fmt::format("m{}", i)), {i == 7 ? "work" : "inbox"}));
    });
    clear();
    auto envelopes = run(provider_->fetch_envelopes(ref("inbox"), ids));
    ASSERT_TRUE(envelopes) << envelopes.error().message();
    EXPECT_EQ(envelopes->size(), 449u) << "a message of another folder has no envelope there";
    // The sizes add up to 450, not 449: the misplaced message is requested like the others and
    // dropped once its record shows a different folder.
    EXPECT_EQ(batch_sizes(calls(), "Email/get", "ids"), (std::vector<std::size_t>{200, 200, 50}));
    EXPECT_EQ(calls()[0].second["properties"], mail::email_properties());
    const auto& first = (*envelopes)[0];
    EXPECT_EQ(first.subject, "m0");
    EXPECT_EQ(first.folder, ref("inbox"));
    EXPECT_EQ(first.message_id, "m0@example.com");
    ASSERT_EQ(first.from.size(), 1u);
    EXPECT_EQ(first.from[0].email, "ann@example.com");

    // A malformed id in the third chunk fails the whole call.
    ids[420] = std::string(256, 'x');
    // Index 420 falls in the chunk from 400 to 449, so the first two chunks hold nothing but good
    // IDs, and still no partial list is returned.
    auto refused = run(provider_->fetch_envelopes(ref("inbox"), ids));
    ASSERT_FALSE(refused);
    // JMAP allows at most 255 characters in an ID, and this one has 256.
    EXPECT_EQ(detail(refused.error()), "Invalid remote item ID");
}

TEST_F(MailEnvelopesFakeServer, RecordsThatWereNotAskedForAreRefused) {
    const std::string a = add(message("a"), {"inbox"});
    const std::string b = add(message("b"), {"inbox"});
    auto connection = run(provider_->session());
    ASSERT_TRUE(connection);
    // Asking twice for one ID yields one record, and an ID the server does not know is left out
    // without an error. The result can thus be shorter than the request, and callers must match
    // records by ID, not by position.
    auto twice = run(mail::get_emails(provider_, *connection, {a, a}));
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->size(), 1u);
    auto missing = run(mail::get_emails(provider_, *connection, {a, "gone"}));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->size(), 1u);
    // Only a is requested in both rounds. The first answer adds a record nobody asked for, the
    // second repeats the right one, and both must fail as a whole.
    for (const char* answer : {"[a, b]", "[a, a]"}) {
        SCOPED_TRACE(answer);
        std::string list = answer;
        server_->script([&](JmapScript& s) {
            json::Value::Array records;
            for (const auto& id : {a, std::string(answer) == "[a, b]" ? b : a})
                records.push_back(parse_json(fmt::format(
                    R"({{"id":"{}","blobId":"x","threadId":"t","mailboxIds":{{}},"keywords":{{}},"size":1,"receivedAt":"2024-01-01T00:00:00Z","hasAttachment":false}})",
                    id)));
            // The fault replaces the server's whole answer. Each entry of a JMAP response is a
            // triple of method name, arguments and call ID, so the forged one has to keep that
            // shape to get as far as the check on its records.
            s.method_faults["Email/get"].push_back(
                {.method_responses = json::Value(json::Value::Array{json::Value(
                     json::Value::Array{json::Value("Email/get"),
                                        json::Value(json::Value::Object{{"accountId", json::Value("A1")},
                                                                        {"list", json::Value(records)}}),
                                        json::Value("qv0")})})});
        });
        auto wrong = run(mail::get_emails(provider_, *connection, {a}));
        ASSERT_FALSE(wrong);
        EXPECT_EQ(detail(wrong.error()), "Email/get returned unexpected or duplicate records");
    }
}

TEST_F(MailEnvelopesFakeServer, SearchSendsOneQueryWithinItsLimits) {
    const std::string hit = add(message("needle"), {"inbox"}, "2024-01-01T00:00:00Z");
    const std::string newer = add(message("needle2"), {"work"}, "2024-01-02T00:00:00Z");
    add(message("hay"), {"inbox"});
    clear();
    // A limit of zero is answered locally with an empty list, which the empty call log proves.
    auto none = run(provider_->search({.text = "needle", .folders = {}, .offset = 0, .limit = 0}));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_TRUE(calls().empty());

    auto all = run(provider_->search({.text = "needle", .folders = {}, .offset = 0, .limit = 1000}));
    ASSERT_TRUE(all) << all.error().message();
    // The newest message comes first: the one of 2 January precedes the one of 1 January.
    EXPECT_EQ(*all, (std::vector<contracts::RemoteRef>{ref(newer), ref(hit)}));
    EXPECT_EQ(calls()[0].second["filter"],
              parse_json(R"({"conditions":[{"text":"needle"}],"operator":"AND"})"));
    // The caller asked for 1000, but the query is capped at 500.
    EXPECT_EQ(calls()[0].second["limit"], json::Value(500));

    clear();
    // Folders become a nested OR group inside the outer AND, so a hit must match the text and lie
    // in at least one of them. The newer message is filed under "work" and drops out.
    auto within =
        run(provider_->search({.text = "needle", .folders = {"inbox", "trash"}, .offset = 0, .limit = 5}));
    ASSERT_TRUE(within);
    EXPECT_EQ(*within, (std::vector<contracts::RemoteRef>{ref(hit)}));
    EXPECT_EQ(
        calls()[0].second["filter"],
        parse_json(
            R"({"conditions":[{"text":"needle"},{"conditions":[{"inMailbox":"inbox"},{"inMailbox":"trash"}],"operator":"OR"}],"operator":"AND"})"));
}

// A large flag change is split by the server's set limit, and each batch reads the current state
// just before writing with that state as its guard.
TEST_F(MailChangesFakeServer, PatchesAreGuardedBatchesOfTheSetLimit) {
    server_->script([](JmapScript& s) { s.limits["maxObjectsInSet"] = json::Value(200); });
    connect();
    std::vector<contracts::RemoteRef> messages;
    server_->script([&](JmapScript& s) {
        for (int i = 0; i < 450; ++i)
            messages.push_back(ref(testing::add_email(s, message(fmt::format("m{}", i)), {"inbox"})));
    });
    clear();
    ASSERT_TRUE(run(provider_->set_flags(messages, contracts::FlagsPatch{.seen = true, .flagged = false})));
    // The calls are copied once so that the indexes below refer to one fixed list: even positions
    // are reads and odd ones are writes.
    const auto sent = calls();
    EXPECT_EQ(methods(), (std::vector<std::string>{"Email/get", "Email/set", "Email/get", "Email/set",
                                                   "Email/get", "Email/set"}));
    EXPECT_EQ(batch_sizes(sent, "Email/set", "update"), (std::vector<std::size_t>{200, 200, 50}));
    // The store stands at e450 after 450 additions, and the first batch moves it to e451. A state
    // read once and reused would make the second batch fail against the client's own change.
    EXPECT_EQ(sent[1].second["ifInState"], json::Value("e450"));
    EXPECT_EQ(sent[3].second["ifInState"], json::Value("e451"));
    // A true flag sets its keyword and a false one patches it to null, which removes it. Flags
    // left unset do not appear, so they keep whatever the server has.
    EXPECT_EQ(sent[1].second["update"][messages[0].remote_id],
              parse_json(R"({"keywords/$flagged":null,"keywords/$seen":true})"));
    EXPECT_TRUE(with_store([](JmapScript& s) {
        return std::ranges::all_of(s.mail_store.emails,
                                   [](const auto& e) { return e.keywords.contains("$seen"); });
    }));

    clear();
    ASSERT_TRUE(run(provider_->set_flags({messages[0]}, contracts::FlagsPatch{.deleted = true})));
    // Marking as deleted only adds a keyword. The message stays in its folder until a separate
    // deletion.
    EXPECT_EQ(calls()[1].second["update"][messages[0].remote_id],
              parse_json(R"({"keywords/$qv_deleted":true})"));
    clear();
    ASSERT_TRUE(run(provider_->set_flags({messages[0]}, contracts::FlagsPatch{})));
    // An empty patch is not short-cut: it still sends the read and an update without changes.
    EXPECT_EQ(calls()[1].second["update"][messages[0].remote_id], parse_json("{}"));
}

TEST_F(MailChangesFakeServer, KeywordsCopiesMovesAndDeletion) {
    // The slash in this mailbox ID matters, because patch keys are JSON pointers, where a slash
    // inside a name must be written as "~1".
    server_->script([](JmapScript& s) { s.mailboxes.push_back(testing::mailbox_record("a/b", "Slash")); });
    const std::string id = add(message("m"), {"inbox"});
    clear();
    // Keywords are lowercased before they are compared, so "Keep" and "keep" are the same one. It
    // is both added and removed here, and the removal wins.
    ASSERT_TRUE(run(provider_->set_keywords({ref(id)}, {"Work/Done", "Keep"}, {"keep"})));
    EXPECT_EQ(calls()[1].second["update"][id],
              parse_json(R"({"keywords/keep":null,"keywords/work~1done":true})"));
    auto invalid = run(provider_->set_keywords({ref(id)}, {"two words"}, {}));
    ASSERT_FALSE(invalid);
    EXPECT_EQ(detail(invalid.error()), "Invalid mail keyword");

    // A copy adds a mailbox to the same email instead of creating a second one, so the reference
    // returned carries the unchanged ID.
    auto copied = run(provider_->copy_messages({ref(id)}, ref("a/b")));
    ASSERT_TRUE(copied) << copied.error().message();
    EXPECT_EQ(*copied, (std::vector<contracts::RemoteRef>{ref(id)}));
    EXPECT_EQ(calls().back().second["update"][id], parse_json(R"({"mailboxIds/a~1b":true})"));
    EXPECT_EQ(with_store([&](JmapScript& s) { return json::Value(s.mail_store.find(id)->mailbox_ids); }),
              parse_json(R"({"a/b":true,"inbox":true})"));

    ASSERT_TRUE(run(provider_->move_messages({ref(id)}, ref("work"))));
    // A move replaces the whole mailbox set. The message therefore leaves both the inbox and
    // "a/b", where the copy had put it.
    EXPECT_EQ(calls().back().second["update"][id], parse_json(R"({"mailboxIds":{"work":true}})"));
    // With false the message is moved to the trash and loses its other folders. With true, further
    // down, it is destroyed.
    ASSERT_TRUE(run(provider_->delete_messages({ref(id)}, false)));
    EXPECT_EQ(with_store([&](JmapScript& s) { return json::Value(s.mail_store.find(id)->mailbox_ids); }),
              parse_json(R"({"trash":true})"));
    clear();
    // Destroying by ID needs no state read and carries no guard. An ID that is already gone does
    // not turn the call into an error, so a repeated deletion succeeds.
    ASSERT_TRUE(run(provider_->delete_messages({ref(id), ref("gone")}, true)));
    EXPECT_EQ(methods(), (std::vector<std::string>{"Email/set"}));
    EXPECT_FALSE(calls()[0].second.find("ifInState"));
    EXPECT_TRUE(with_store([](JmapScript& s) { return s.mail_store.emails.empty(); }));

    clear();
    // An empty list succeeds without any request, both for flags and for permanent deletion.
    ASSERT_TRUE(run(provider_->set_flags({}, contracts::FlagsPatch{.seen = true})));
    ASSERT_TRUE(run(provider_->delete_messages({}, true)));
    EXPECT_TRUE(calls().empty());
    server_->script([](JmapScript& s) {
        std::erase_if(s.mailboxes, [](const auto& m) { return m["role"] == json::Value("trash"); });
    });
    // Deleting into the trash needs that folder even when the list is empty, so the folder is
    // looked up before the list is considered.
    auto no_trash = run(provider_->delete_messages({}, false));
    ASSERT_FALSE(no_trash);
    EXPECT_EQ(detail(no_trash.error()), "The account is missing a required role folder");
}

TEST_F(MailChangesFakeServer, StateMismatchAndRefusedIdsEndTheOperation) {
    // With a limit of 2, the four messages make two batches, and the fault can hit the second one
    // alone.
    server_->script([](JmapScript& s) { s.limits["maxObjectsInSet"] = json::Value(2); });
    connect();
    std::vector<contracts::RemoteRef> messages;
    for (int i = 0; i < 4; ++i)
        messages.push_back(ref(add(message(fmt::format("m{}", i)), {"inbox"})));

    // Another writer changes the mail between the state read and the second batch.
    server_->script([&](JmapScript& s) {
        // The empty fault lets the first Email/set through untouched. Without it the stateMismatch
        // would strike the first batch.
        s.method_faults["Email/set"].push_back({});
        s.method_faults["Email/set"].push_back({.error = parse_json(R"({"type":"stateMismatch"})")});
    });
    auto conflict = run(provider_->set_flags(messages, contracts::FlagsPatch{.seen = true}));
    ASSERT_FALSE(conflict);
    EXPECT_TRUE(conflict.error().get_if<ProviderError::Conflict>());
    // Nothing is rolled back: two of the four messages stay marked although the operation as a
    // whole reports a conflict.
    EXPECT_EQ(with_store([](JmapScript& s) {
                  return std::ranges::count_if(s.mail_store.emails,
                                               [](const auto& e) { return e.keywords.contains("$seen"); });
              }),
              2)
        << "the first batch stays applied";

    auto gone = run(provider_->set_flags({ref("nope")}, contracts::FlagsPatch{.seen = true}));
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().get_if<ProviderError::NotFound>());

    // Two answers are queued for the two calls below. The first lists the updated IDs as an array,
    // which is accepted as well as the object form, and the second confirms nothing.
    server_->script([&](JmapScript& s) {
        s.method_faults["Email/set"].push_back(
            {.method_responses = parse_json(fmt::format(
                 R"([["Email/set",{{"accountId":"A1","updated":["{}"]}},"qv0"]])", messages[0].remote_id))});
        s.method_faults["Email/set"].push_back(
            {.method_responses = parse_json(R"([["Email/set",{"accountId":"A1","updated":{}},"qv0"]])")});
    });
    EXPECT_TRUE(run(provider_->set_flags({messages[0]}, contracts::FlagsPatch{.seen = true})))
        << "array form";
    // An ID that is named neither as updated nor as refused counts as a failure, so a silent
    // server is never taken for success.
    auto silent = run(provider_->set_flags({messages[0]}, contracts::FlagsPatch{.seen = true}));
    ASSERT_FALSE(silent);
    EXPECT_EQ(detail(silent.error()), "Server did not confirm all requested changes");

    server_->script([](JmapScript& s) { s.read_only = true; });
    connect();
    // Even an empty change is refused on a read-only account, so write permission is checked
    // before the empty list returns early.
    auto read_only = run(provider_->set_flags({}, contracts::FlagsPatch{}));
    ASSERT_FALSE(read_only);
    EXPECT_TRUE(read_only.error().get_if<ProviderError::Auth>());
}

}  // namespace
}  // namespace quorvane::jmap
