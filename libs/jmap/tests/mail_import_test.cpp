#include "mail_fixture.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

namespace quorvane::jmap {
namespace {

using contracts::ImportKind;
using contracts::ProviderError;
using testing::FakeFault;
using testing::JmapScript;

using MailImportFakeServer = MailFakeServer;

std::string stored_bytes(JmapScript& s, const std::string& id) {
    const auto* e = s.mail_store.find(id);
    return e == nullptr ? std::string("<none>") : s.blobs[e->blob_id];
}

TEST_F(MailImportFakeServer, ImportsOnceVerifiedAndRecognisesTheCopyOnTheNextCall) {
    const std::string bytes = message("first");
    clear();
    auto first = run(provider_->import_mime(ref("inbox"), import_of(bytes, {.seen = true}, {"Work"})));
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->kind, ImportKind::Imported);
    EXPECT_EQ(with_store([&](JmapScript& s) { return stored_bytes(s, first->target.remote_id); }), bytes);
    const auto sent = calls();
    ASSERT_EQ(methods(), (std::vector<std::string>{"Email/get", "Email/query", "Email/import", "Email/get"}));
    // The state read travels with the first probe page, the read-back with the import.
    EXPECT_EQ(api_requests(), 2u);
    EXPECT_EQ(sent[3].second["ids"], parse_json(R"(["#qv"])"));
    EXPECT_EQ(sent[1].second["filter"],
              parse_json(fmt::format(R"({{"inMailbox":"inbox","maxSize":{},"minSize":{}}})", bytes.size() + 1,
                                     bytes.size())));
    const auto& spec = sent[2].second["emails"]["qv"];
    EXPECT_EQ(sent[2].second["ifInState"], json::Value("e0"));
    EXPECT_EQ(spec["keywords"], parse_json(R"({"$seen":true,"work":true})"));
    EXPECT_EQ(spec["mailboxIds"], parse_json(R"({"inbox":true})"));
    EXPECT_EQ(spec["receivedAt"], json::Value("2023-11-14T22:13:20Z"));
    EXPECT_EQ(uploads(), 1u);
    const auto upload = server_->requests_to(JmapScript::upload_path).back();
    EXPECT_EQ(upload.header("content-type"), "message/rfc822");
    EXPECT_EQ(upload.body, bytes);
    EXPECT_EQ(server_->requests_to(JmapScript::download_path).size(), 1u) << "the created copy is read back";

    clear();
    auto second = run(provider_->import_mime(ref("inbox"), import_of(bytes)));
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(*second, (contracts::ImportOutcome{ImportKind::AlreadyPresent, first->target}));
    EXPECT_EQ(methods(), (std::vector<std::string>{"Email/get", "Email/query", "Email/get"}));
    EXPECT_EQ(api_requests(), 2u);
    EXPECT_EQ(uploads(), 0u);
    EXPECT_EQ(with_store([](JmapScript& s) { return s.mail_store.emails.size(); }), 1u);

    // The same bytes into another mailbox are a new message there.
    auto other = run(provider_->import_mime(ref("work"), import_of(bytes)));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->kind, ImportKind::Imported);
    EXPECT_NE(other->target, first->target);
}

// A server that does not resolve the creation id of the read-back finds nothing there; the created
// message is then read on its own, and verified all the same.
TEST_F(MailImportFakeServer, ReadBackByCreationIdFallsBackToItsOwnRequest) {
    server_->script([](JmapScript& s) { s.resolve_creation_ids = false; });
    const std::string bytes = message("unresolved");
    clear();
    auto imported = run(provider_->import_mime(ref("inbox"), import_of(bytes)));
    ASSERT_TRUE(imported) << imported.error().message();
    EXPECT_EQ(imported->kind, ImportKind::Imported);
    EXPECT_EQ(methods(), (std::vector<std::string>{"Email/get", "Email/query", "Email/import", "Email/get",
                                                   "Email/get"}));
    EXPECT_EQ(api_requests(), 3u);
    EXPECT_EQ(calls().back().second["ids"],
              json::Value(json::Value::Array{json::Value(imported->target.remote_id)}));
    EXPECT_EQ(server_->requests_to(JmapScript::download_path).size(), 1u);
}

TEST_F(MailImportFakeServer, RetryAfterALostImportAnswerFindsTheStoredCopy) {
    auto o = options();
    o.total_timeout = std::chrono::milliseconds(700);
    provider_ = JmapProvider::create(mail_account, runtime_.executor(), o);
    connect();
    // The second request to the API is the import: the server stores the message, the answer
    // arrives after the client gave up.
    server_->http().queue_fault(JmapScript::api_path, FakeFault{});
    server_->http().queue_fault(JmapScript::api_path, FakeFault{.delay = std::chrono::milliseconds(1500)});
    const std::string bytes = message("lost");
    auto lost = run(provider_->import_mime(ref("inbox"), import_of(bytes)));
    ASSERT_FALSE(lost);
    EXPECT_TRUE(lost.error().get_if<ProviderError::Network>()) << lost.error().message();
    ASSERT_EQ(with_store([](JmapScript& s) { return s.mail_store.emails.size(); }), 1u);

    clear();
    auto retry = run(provider_->import_mime(ref("inbox"), import_of(bytes)));
    ASSERT_TRUE(retry) << retry.error().message();
    EXPECT_EQ(retry->kind, ImportKind::AlreadyPresent);
    EXPECT_EQ(retry->target.remote_id, with_store([](JmapScript& s) { return s.mail_store.emails[0].id; }));
    EXPECT_EQ(uploads(), 0u);
    EXPECT_EQ(with_store([](JmapScript& s) { return s.mail_store.emails.size(); }), 1u);
}

// The upload of a message is bounded by its speed, not by the whole-request time-out of method
// calls: an upload answered after that time-out is still taken.
TEST_F(MailImportFakeServer, UploadOutlastsTheWholeRequestTimeOut) {
    auto o = options();
    o.total_timeout = std::chrono::milliseconds(700);
    provider_ = JmapProvider::create(mail_account, runtime_.executor(), o);
    connect();
    server_->http().queue_fault(JmapScript::upload_path, FakeFault{.delay = std::chrono::milliseconds(1800)});
    auto imported = run(provider_->import_mime(ref("inbox"), import_of(message("slow"))));
    ASSERT_TRUE(imported) << imported.error().message();
    EXPECT_EQ(imported->kind, ImportKind::Imported);
    EXPECT_EQ(uploads(), 1u);
}

TEST_F(MailImportFakeServer, AlreadyExistsIsVerifiedAndFiledIntoTheTarget) {
    const std::string bytes = message("known");
    const std::string existing = add(bytes, {"work"});
    server_->script([](JmapScript& s) { s.mail_store.report_already_exists = true; });
    clear();
    auto filed = run(provider_->import_mime(ref("inbox"), import_of(bytes)));
    ASSERT_TRUE(filed) << filed.error().message();
    EXPECT_EQ(*filed, (contracts::ImportOutcome{
                          .kind = ImportKind::Imported, .target = ref(existing), .one_per_content = true}));
    const auto sent = calls();
    ASSERT_EQ(sent.back().first, "Email/set");
    EXPECT_EQ(sent.back().second["update"],
              parse_json(fmt::format(R"({{"{}":{{"mailboxIds/inbox":true}}}})", existing)));
    EXPECT_EQ(
        with_store([&](JmapScript& s) { return json::Value(s.mail_store.find(existing)->mailbox_ids); }),
        parse_json(R"({"inbox":true,"work":true})"));

    // Already in the target: found by the probe, nothing written.
    auto again = run(provider_->import_mime(ref("inbox"), import_of(bytes)));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->kind, ImportKind::AlreadyPresent);

    // The server names a message with other bytes: a conflict, never a silent success.
    server_->script([&](JmapScript& s) {
        s.method_faults["Email/import"].push_back(
            {.method_responses = parse_json(fmt::format(
                 R"([["Email/import",{{"accountId":"A1","notCreated":{{"qv":{{"type":"alreadyExists","existingId":"{}"}}}}}},"qv0"]])",
                 existing))});
    });
    auto different = run(provider_->import_mime(ref("trash"), import_of(message("knowN"))));
    ASSERT_FALSE(different);
    EXPECT_TRUE(different.error().get_if<ProviderError::Conflict>()) << different.error().message();
}

TEST_F(MailImportFakeServer, AnAlteredStoredCopyIsRefused) {
    server_->script([](JmapScript& s) { s.mail_store.altered_imports.push_back(message("altered")); });
    auto result = run(provider_->import_mime(ref("inbox"), import_of(message("original"))));
    ASSERT_FALSE(result);
    EXPECT_EQ(detail(result.error()), "Target changed the MIME bytes; do not remove the source message");
    // The refusal names the copy the server keeps, so that the caller can record it.
    EXPECT_EQ(result.error().left_behind(),
              ref(with_store([](JmapScript& s) { return s.mail_store.emails.at(0).id; })));
}

TEST_F(MailImportFakeServer, CopiesOfOtherMessagesAreNotTakenForThisOne) {
    // Two source messages with the same bytes and other flags: the first one's copy is not the second's.
    const std::string bytes = message("twin");
    auto first = run(provider_->import_mime(ref("inbox"), import_of(bytes, {.seen = true})));
    ASSERT_TRUE(first) << first.error().message();
    auto twin = import_of(bytes, {.flagged = true}, {"Later"});
    twin.copies_of_others = {first->target};
    clear();
    const std::size_t downloads = server_->requests_to(JmapScript::download_path).size();
    auto second = run(provider_->import_mime(ref("inbox"), twin));
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->kind, ImportKind::Imported);
    EXPECT_NE(second->target, first->target);
    // The probe's only candidate is the other's copy: neither its record nor its bytes are read.
    EXPECT_EQ(methods(), (std::vector<std::string>{"Email/get", "Email/query", "Email/import", "Email/get"}));
    EXPECT_EQ(server_->requests_to(JmapScript::download_path).size(), downloads + 1)
        << "only the new copy is read back";
    EXPECT_EQ(with_store([&](JmapScript& s) {
                  return json::Value(s.mail_store.find(second->target.remote_id)->keywords);
              }),
              parse_json(R"({"$flagged":true,"later":true})"));

    // A retry of the second finds the copy it made itself.
    auto again = run(provider_->import_mime(ref("inbox"), twin));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, (contracts::ImportOutcome{ImportKind::AlreadyPresent, second->target}));
    EXPECT_EQ(with_store([](JmapScript& s) { return s.mail_store.emails.size(); }), 2u);

    // A server that keeps one message per content names the other's copy: proven by its bytes, it
    // is this message's copy too, and the answer says the server chose it.
    server_->script([&](JmapScript& s) {
        s.method_faults["Email/import"].push_back(
            {.method_responses = parse_json(fmt::format(
                 R"([["Email/import",{{"accountId":"A1","notCreated":{{"qv":{{"type":"alreadyExists","existingId":"{}"}}}}}},"qv0"]])",
                 first->target.remote_id))});
    });
    auto third = import_of(bytes, {.answered = true});
    third.copies_of_others = {first->target, second->target};
    auto shared = run(provider_->import_mime(ref("inbox"), third));
    ASSERT_TRUE(shared) << shared.error().message();
    EXPECT_EQ(*shared,
              (contracts::ImportOutcome{
                  .kind = ImportKind::AlreadyPresent, .target = first->target, .one_per_content = true}));
    EXPECT_EQ(with_store([](JmapScript& s) { return s.mail_store.emails.size(); }), 2u);
}

// Stored messages with the request's bytes that only their flags and received times tell apart: the
// probe takes the one that carries the request's, hands a failed twin's copy to the message whose
// flags it carries, and passes over what carries a twin's flags but not the request's.
TEST_F(MailImportFakeServer, TwinsAreToldApartByTheirFlagsAndReceivedTimes) {
    const std::string early = "2023-11-14T22:13:20Z";  // the request's received time
    const std::string late = "2023-11-14T23:13:20Z";
    const contracts::MessageMeta flagged_late{
        .received_at = *text::Instant::from_unix(1700003600), .flags = {.flagged = true}, .keywords = {}};
    const contracts::MessageMeta seen_early{
        .received_at = *text::Instant::from_unix(1700000000), .flags = {.seen = true}, .keywords = {}};
    struct Stored {
        std::vector<std::string> keywords;
        std::string received_at;
    };
    struct TwinOf {
        contracts::MessageMeta meta;
        std::size_t copy;  // in `stored`
    };
    const struct {
        const char* name;
        std::vector<Stored> stored;        // in the server's order
        contracts::Flags flags;            // of the request, received early
        std::vector<TwinOf> twins;         // their copies are named as copies of others too
        std::optional<std::size_t> found;  // in `stored`; none: imported
    } cases[] = {
        {"the_copy_carrying_its_flags_though_another_comes_first",
         {{{"$flagged"}, late}, {{"$seen"}, early}},
         {.seen = true},
         {},
         1},
        {"a_failed_twins_copy_that_carries_its_flags",
         {{{"$seen"}, early}, {{"$flagged"}, late}},
         {.seen = true},
         {{flagged_late, 0}},
         0},
        {"not_what_carries_a_twins_flags_and_not_its_own",
         {{{"$flagged"}, late}, {{"$answered"}, early}},
         {.seen = true},
         {{flagged_late, 1}},
         std::nullopt},
        {"not_a_twins_copy_that_carries_the_twins_flags",
         {{{"$seen"}, early}},
         {.seen = true},
         {{seen_early, 0}},
         std::nullopt},
        {"its_own_copy_after_its_flags_changed", {{{"$flagged"}, early}}, {.seen = true}, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = message(std::string("twins ") + c.name);
        std::vector<std::string> ids;
        for (const auto& s : c.stored)
            ids.push_back(add(bytes, {"inbox"}, s.received_at, s.keywords));
        auto request = import_of(bytes, c.flags);
        for (const auto& twin : c.twins) {
            request.twins.push_back({.meta = twin.meta, .copy = ref(ids[twin.copy])});
            request.copies_of_others.push_back(ref(ids[twin.copy]));
        }
        auto answer = run(provider_->import_mime(ref("inbox"), request));
        ASSERT_TRUE(answer) << answer.error().message();
        if (c.found) {
            EXPECT_EQ(*answer, (contracts::ImportOutcome{ImportKind::AlreadyPresent, ref(ids[*c.found])}));
        } else {
            EXPECT_EQ(answer->kind, ImportKind::Imported);
            EXPECT_EQ(std::ranges::find(ids, answer->target.remote_id), ids.end());
        }
    }
}

TEST_F(MailImportFakeServer, RefusalsBeforeAnyRequest) {
    server_->script([](JmapScript& s) { s.limits["maxSizeUpload"] = json::Value(209715200); });
    connect();
    auto wrong_fingerprint = import_of(message("x"));
    wrong_fingerprint.fingerprint = contracts::Fingerprint::sha256(std::string_view("other"));
    auto over = import_of(std::string(104857601, 'a'));

    clear();
    auto refused = run(provider_->import_mime(ref("inbox"), wrong_fingerprint));
    ASSERT_FALSE(refused);
    EXPECT_EQ(detail(refused.error()), "Import fingerprint does not match the MIME bytes");
    auto too_large = run(provider_->import_mime(ref("inbox"), over));
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error(), ProviderError::too_large(104857600));
    const contracts::RemoteRef foreign{*contracts::LocalId::from_row_id(99), "inbox", std::nullopt};
    auto other = run(provider_->import_mime(foreign, import_of(message("x"))));
    ASSERT_FALSE(other);
    EXPECT_TRUE(other.error().get_if<ProviderError::Auth>());
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(uploads(), 0u);
}

TEST_F(MailImportFakeServer, MessageAtTheSessionLimitIsImportedOneByteMoreIsNot) {
    const std::string head = "From: a@example.com\r\nSubject: size\r\n\r\n";
    const std::size_t limit = 4096;
    server_->script([&](JmapScript& s) { s.limits["maxSizeUpload"] = json::Value(limit); });
    connect();
    const std::string exact = head + std::string(limit - head.size(), 'x');
    auto at = run(provider_->import_mime(ref("inbox"), import_of(exact)));
    ASSERT_TRUE(at) << at.error().message();
    auto over = run(provider_->import_mime(ref("inbox"), import_of(exact + "x")));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), ProviderError::too_large(limit));
}

TEST_F(MailImportFakeServer, UnusualBytesAreImportedExactlyOrRefusedWhole) {
    struct Case {
        const char* name;
        std::string bytes;
        bool imported;
    };
    const Case cases[] = {
        {"bare LF", "From: a@example.com\nSubject: lf\n\nbody\n", true},
        {"NUL in body", std::string("From: a@example.com\r\nSubject: nul\r\n\r\nbo\0dy\r\n", 44), true},
        {"8-bit header", "From: a@example.com\r\nSubject: caf\xe9 \xff\r\n\r\nbody\r\n", true},
        {"no separator", "From: a@example.com\r\nSubject: only headers\r\n", true},
        {"not a message", "\x01\x02 nothing here", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = with_store([](JmapScript& s) { return s.mail_store.emails.size(); });
        clear();
        auto result = run(provider_->import_mime(ref("inbox"), import_of(c.bytes)));
        ASSERT_EQ(result.has_value(), c.imported) << (result ? "" : result.error().message());
        if (result) {
            EXPECT_EQ(with_store([&](JmapScript& s) { return stored_bytes(s, result->target.remote_id); }),
                      c.bytes);
            auto back = run(provider_->fetch_mime(result->target));
            ASSERT_TRUE(back);
            EXPECT_EQ(*back, c.bytes);
        } else {
            EXPECT_EQ(detail(result.error()), "Not a valid MIME message");
            EXPECT_EQ(uploads(), 0u);
            EXPECT_EQ(with_store([](JmapScript& s) { return s.mail_store.emails.size(); }), before);
        }
    }
}

TEST_F(MailImportFakeServer, ServerAnswersThatEndTheImport) {
    struct Case {
        const char* name;
        std::function<void(testing::FakeJmapServer&)> fault;
        std::function<void(const ProviderError&)> check;
    };
    const auto text = [](std::string expected) {
        return [expected](const ProviderError& e) { EXPECT_EQ(detail(e), expected); };
    };
    const Case cases[] = {
        {"state moved before the import",
         [](testing::FakeJmapServer& server) {
             server.script([](JmapScript& s) {
                 s.method_faults["Email/import"].push_back(
                     {.error = parse_json(R"({"type":"stateMismatch"})")});
             });
         },
         [](const ProviderError& e) { EXPECT_TRUE(e.get_if<ProviderError::Conflict>()); }},
        {"over quota",
         [](testing::FakeJmapServer& server) {
             server.script([](JmapScript& s) {
                 s.method_faults["Email/import"].push_back(
                     {.method_responses = parse_json(
                          R"([["Email/import",{"accountId":"A1","notCreated":{"qv":{"type":"overQuota"}}},"qv0"]])")});
             });
         },
         text("Account storage quota is exceeded")},
        {"no created entry",
         [](testing::FakeJmapServer& server) {
             server.script([](JmapScript& s) {
                 s.method_faults["Email/import"].push_back(
                     {.method_responses =
                          parse_json(R"([["Email/import",{"accountId":"A1","created":{}},"qv0"]])")});
             });
         },
         text("Import returned no created message")},
        {"too many candidates",
         [](testing::FakeJmapServer& server) {
             server.script([](JmapScript& s) {
                 s.method_faults["Email/query"].push_back(
                     {.method_responses = parse_json(
                          R"([["Email/query",{"accountId":"A1","queryState":"q","ids":[],"total":1001},"qv1"]])")});
             });
         },
         text("Too many fingerprint candidates; import was not attempted")},
        {"probe without progress",
         [](testing::FakeJmapServer& server) {
             server.script([](JmapScript& s) {
                 s.method_faults["Email/query"].push_back(
                     {.method_responses = parse_json(
                          R"([["Email/query",{"accountId":"A1","queryState":"q","ids":[],"total":450},"qv1"]])")});
             });
         },
         text("JMAP fingerprint query made no progress")},
        {"upload for another account",
         [](testing::FakeJmapServer& server) {
             server.http().queue_fault(
                 JmapScript::upload_path,
                 FakeFault{
                     .reply = testing::FakeReply{
                         .status = 201,
                         .headers = {{"Content-Type", "application/json"}},
                         .body = R"({"accountId":"A2","blobId":"B9","size":1,"type":"message/rfc822"})"}});
         },
         text("Upload response does not match the message or account")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.fault(*server_);
        auto result = run(provider_->import_mime(ref("inbox"), import_of(message(c.name))));
        ASSERT_FALSE(result);
        c.check(result.error());
        server_->script([](JmapScript& s) { s.method_faults.clear(); });
    }
    EXPECT_TRUE(with_store([](JmapScript& s) { return s.mail_store.emails.empty(); }));
}

TEST_F(MailImportFakeServer, ImportsOfOneAccountRunOneAfterTheOther) {
    // Unserialised, both would probe before either stored, and the second import would fail on the
    // moved state; one after the other, the second finds the first's copy.
    server_->http().queue_fault(JmapScript::upload_path, FakeFault{.delay = std::chrono::milliseconds(200)});
    const std::string bytes = message("together");
    using Result = std::optional<std::expected<contracts::ImportOutcome, ProviderError>>;
    const auto import = [](std::shared_ptr<JmapProvider> p, contracts::RemoteRef target,
                           contracts::MimeImport m) -> asio::awaitable<Result> {
        co_return co_await p->import_mime(std::move(target), std::move(m));
    };
    auto a = asio::co_spawn(runtime_.executor(), import(provider_, ref("inbox"), import_of(bytes)),
                            asio::use_future);
    auto b = asio::co_spawn(runtime_.executor(), import(provider_, ref("inbox"), import_of(bytes)),
                            asio::use_future);
    auto first = *a.get();
    auto second = *b.get();
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(first->target, second->target);
    EXPECT_NE(first->kind, second->kind);
    EXPECT_EQ(uploads(), 1u);
}

}  // namespace
}  // namespace quorvane::jmap
