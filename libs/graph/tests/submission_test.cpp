// Drafts and their submission on a desktop account: each upload and each send is asked of Graph at
// most once, guarded by a marker in the state store, and an uncertain outcome stops later attempts.

#include "graph_fixture.hpp"

#include <quorvane/text/base64.hpp>

#include <fmt/format.h>

#include <functional>

namespace quorvane::graph {
namespace {

using contracts::SharedBytes;
using contracts::SmtpEnvelope;
using testing::FakeFault;
using testing::FakeReply;
using testing::GraphScript;

class GraphSubmission : public GraphFakeServerTest {
  protected:
    void SetUp() override {
        server_->script([](GraphScript& s) {
            s.add_folder("drafts-id", "Drafts", {}, "drafts");
            s.add_folder("sent-id", "Sent Items", {}, "sentitems");
            s.add_folder("trash-id", "Deleted Items", {}, "deleteditems");
            s.add_folder("other-id", "Other drafts");
        });
    }

    // Requests other than GET to `path`.
    std::vector<testing::ReceivedRequest> writes_to(std::string_view path) const {
        std::vector<testing::ReceivedRequest> out;
        for (auto& r : requests_to(path))
            if (r.method != "GET") out.push_back(std::move(r));
        return out;
    }

    contracts::Async<contracts::RemoteRef> save(SharedBytes mime, std::string folder = "drafts-id",
                                                std::optional<contracts::RemoteRef> replaces = std::nullopt) {
        return writer_->save_draft(ref(std::move(folder)), std::move(mime), std::move(replaces));
    }

    static SharedBytes message(std::string_view extra = {}) {
        return SharedBytes::copy_of(
            std::string("From: Ann <Ann@Contoso.example>\r\nTo: Bob <bob@fabrikam.example>\r\n"
                        "Cc: carol@fabrikam.example\r\nMessage-ID: <draft-1@contoso.example>\r\n"
                        "Subject: Plans\r\n") +
            std::string(extra) + "\r\nHello\r\n");
    }

    static std::string hex(const SharedBytes& mime) {
        return contracts::Fingerprint::sha256(mime.view()).hex();
    }

    const std::string upload_path = "/v1.0/me/mailFolders/drafts-id/messages";
    std::shared_ptr<MemoryGraphState> state_ = std::make_shared<MemoryGraphState>();
    std::shared_ptr<GraphProvider> writer_ = GraphProvider::with_state(desktop_, state_);
};

TEST_F(GraphSubmission, TheSameBytesAreUploadedOnce) {
    const auto mime = message();
    auto first = run(save(mime));
    ASSERT_TRUE(first) << first.error().message();
    auto uploads = writes_to(upload_path);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].method, "POST");
    EXPECT_EQ(uploads[0].header("Content-Type"), "text/plain");
    EXPECT_EQ(uploads[0].header("Prefer"), R"(IdType="ImmutableId")");
    EXPECT_EQ(uploads[0].body,
              text::base64_encode(mime.view(), text::Base64Alphabet::standard, text::Base64Padding::with));
    EXPECT_EQ(first->remote_rev, std::nullopt);
    server_->script([&](GraphScript& s) {
        const auto* stored = s.find_message(first->remote_id);
        ASSERT_NE(stored, nullptr);
        EXPECT_EQ(stored->mime, mime.view());
        EXPECT_EQ(stored->folder_id, "drafts-id");
    });
    EXPECT_EQ(state_->records.at("draft:" + hex(mime)),
              parse(R"({"folder":"drafts-id","id":")" + first->remote_id + R"("})"));

    // Again: the recorded draft, confirmed by a read, without a second upload.
    EXPECT_EQ(run(save(mime)), *first);
    EXPECT_EQ(writes_to(upload_path).size(), 1u);
    // The same bytes for another folder are another draft than the one recorded.
    EXPECT_EQ(run(save(mime, "other-id")), std::unexpected(ProviderError::conflict()));
    EXPECT_TRUE(writes_to("/v1.0/me/mailFolders/other-id/messages").empty());
}

TEST_F(GraphSubmission, AnUnconfirmedUploadIsNeverRepeated) {
    const std::string large(max_json_bytes, ' ');
    const struct {
        const char* name;
        FakeReply reply;
        ProviderError error;
    } cases[] = {
        {"no answer", FakeReply{.drop = true},
         ProviderError::invalid("Microsoft draft upload could not be confirmed")},
        {"refused", GraphScript::error_reply(500, "ErrorInternalServerError"),
         ProviderError::invalid("Microsoft draft upload was not confirmed. Check Drafts before retrying")},
        {"401 is no exception", GraphScript::error_reply(401, "InvalidAuthenticationToken"),
         ProviderError::invalid("Microsoft draft upload was not confirmed. Check Drafts before retrying")},
        {"not a draft", FakeReply{.status = 201, .body = R"({"id":"x","isDraft":false})"}, invalid()},
        {"no id", FakeReply{.status = 201, .body = R"({"isDraft":true})"}, invalid()},
        {"body beyond the bound", FakeReply{.status = 201, .body = R"({"id":"x","isDraft":true})" + large},
         invalid()},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto mime = message(fmt::format("X-Case: {}\r\n", n++));
        server_->http().queue_fault(upload_path, FakeFault{.reply = c.reply});
        const auto before = writes_to(upload_path).size();
        EXPECT_EQ(run(save(mime)), std::unexpected(c.error));
        EXPECT_EQ(state_->records.at("draft:" + hex(mime)),
                  parse(R"({"folder":"drafts-id","pending":true})"));
        // The next attempt meets the pending marker and sends nothing.
        EXPECT_EQ(run(save(mime)),
                  std::unexpected(ProviderError::invalid(
                      "A previous Microsoft draft upload was not confirmed. Check Drafts in Outlook before "
                      "creating another draft")));
        EXPECT_EQ(writes_to(upload_path).size(), before + 1);
    }
}

// A draft's upload is bounded by its speed, not by the whole-request time-out of the reads (made
// short here): an upload answered after that time-out is still confirmed, where a read is not.
TEST_F(GraphSubmission, AnUploadOutlastsTheWholeRequestTimeOut) {
    Endpoint hurried = endpoint();
    hurried.reach.total_timeout = std::chrono::milliseconds(800);
    std::string user;
    server_->script([&](GraphScript& s) { user = s.user_id; });
    auto desktop = GraphProvider::at_endpoint(hurried, true, account(), user, tokens_, runtime_.executor());
    ASSERT_TRUE(desktop);
    auto writer = GraphProvider::with_state(*desktop, state_);

    server_->http().queue_fault(upload_path, FakeFault{.delay = std::chrono::milliseconds(1500)});
    const auto mime = message();
    auto saved = run(writer->save_draft(ref("drafts-id"), mime, std::nullopt));
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(writes_to(upload_path).size(), 1u);

    server_->http().queue_fault("/v1.0/me", FakeFault{.delay = std::chrono::milliseconds(1500)});
    EXPECT_EQ(run(writer->me()), std::unexpected(ProviderError::network("Microsoft request failed")));
}

TEST_F(GraphSubmission, SizeModeAndStoreAreCheckedBeforeAnyRequest) {
    std::string exact = "From: ann@contoso.example\r\nSubject: big\r\n\r\n";
    exact.append(3000000 - exact.size(), 'a');
    ASSERT_EQ(exact.size(), 3000000u);
    EXPECT_TRUE(run(save(SharedBytes::copy_of(exact))));
    const auto before = server_->requests().size();
    EXPECT_EQ(run(save(SharedBytes::copy_of(exact + "b"))),
              std::unexpected(ProviderError::too_large(3000000)));
    const auto read_only =
        std::unexpected(ProviderError::unsupported("Read-only Microsoft migration source"));
    auto reader = GraphProvider::with_state(provider_, state_);
    EXPECT_EQ(run(reader->save_draft(ref("drafts-id"), message(), std::nullopt)), read_only);
    EXPECT_EQ(run(reader->discard_drafts({ref("m")})), read_only);
    EXPECT_EQ(
        run(reader->send(message(), SmtpEnvelope{.from = "ann@contoso.example", .to = {"bob@x"}}, true)),
        read_only);
    // No state store: nothing can guard the upload.
    EXPECT_EQ(run(desktop_->save_draft(ref("drafts-id"), message(), std::nullopt)),
              std::unexpected(invalid()));
    auto foreign = ref("drafts-id");
    foreign.account_id = *contracts::LocalId::from_row_id(8);
    EXPECT_EQ(run(writer_->save_draft(foreign, message(), std::nullopt)),
              std::unexpected(ProviderError::auth(contracts::AuthKind::PermissionDenied)));
    EXPECT_EQ(run(save(message(), "drafts-id", ref(std::string(4097, 'x')))), std::unexpected(invalid()));
    EXPECT_EQ(server_->requests().size(), before);
    // A store that fails is reported as it failed.
    state_->failure = ProviderError::invalid("Could not read Microsoft state");
    EXPECT_EQ(run(save(message())), std::unexpected(*state_->failure));
}

TEST_F(GraphSubmission, ARecordedDraftCountsOnlyWhileItIsStillADraftThere) {
    // The record names a draft uploaded before; what became of that message since decides.
    const struct {
        const char* name;
        std::function<void(GraphScript&, const std::string& id)> change;
    } cases[] = {
        {"sent meanwhile",
         [](GraphScript& s, const std::string& id) {
             s.change_message(id,
                              [](GraphScript::Message& m) { m.properties["isDraft"] = json::Value(false); });
         }},
        {"moved to another folder",
         [](GraphScript& s, const std::string& id) { s.move_message(id, "other-id"); }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto mime = message(fmt::format("X-Case: {}\r\n", n++));
        auto draft = run(save(mime));
        ASSERT_TRUE(draft) << draft.error().message();
        server_->script([&](GraphScript& s) { c.change(s, draft->remote_id); });
        const auto uploads = writes_to(upload_path).size();
        // Not the recorded message's reference as if it were the draft, and no second upload.
        EXPECT_EQ(run(save(mime)), std::unexpected(ProviderError::conflict()));
        EXPECT_EQ(writes_to(upload_path).size(), uploads);
    }
}

TEST_F(GraphSubmission, ASaveReplacesTheOlderDraftOnlyWhileItIsOneHere) {
    auto older = run(save(message("X-Version: 1\r\n")));
    ASSERT_TRUE(older);
    auto newer = run(save(message("X-Version: 2\r\n"), "drafts-id", *older));
    ASSERT_TRUE(newer) << newer.error().message();
    server_->script(
        [&](GraphScript& s) { EXPECT_EQ(s.find_message(older->remote_id)->folder_id, "trash-id"); });

    // An older draft in another folder stays; one that is gone needs nothing.
    auto elsewhere = run(save(message("X-Version: 3\r\n"), "other-id"));
    ASSERT_TRUE(elsewhere);
    ASSERT_TRUE(run(save(message("X-Version: 4\r\n"), "drafts-id", *elsewhere)));
    server_->script(
        [&](GraphScript& s) { EXPECT_EQ(s.find_message(elsewhere->remote_id)->folder_id, "other-id"); });
    ASSERT_TRUE(run(save(message("X-Version: 5\r\n"), "drafts-id", ref("gone"))));

    // Sent meanwhile: the new draft exists and is recorded, but the replacement is refused.
    server_->script([&](GraphScript& s) {
        s.change_message(newer->remote_id,
                         [](GraphScript::Message& m) { m.properties["isDraft"] = json::Value(false); });
    });
    const auto latest = message("X-Version: 6\r\n");
    EXPECT_EQ(run(save(latest, "drafts-id", *newer)), std::unexpected(ProviderError::conflict()));
    EXPECT_NE(state_->records.at("draft:" + hex(latest)).find("id"), nullptr);
    server_->script(
        [&](GraphScript& s) { EXPECT_EQ(s.find_message(newer->remote_id)->folder_id, "drafts-id"); });
}

TEST_F(GraphSubmission, SendPatchesBlindCopiesThenSubmitsOnce) {
    const auto mime = message();
    auto draft = run(save(mime));
    ASSERT_TRUE(draft);
    // Bob and Carol are visible (in any letter case); Dave is the blind copy, spelt as given.
    const SmtpEnvelope envelope{.request_delivery_receipt = true,
                                .from = "ann@contoso.example",
                                .to = {"BOB@fabrikam.example", "carol@fabrikam.example",
                                       "Dave@Fabrikam.example", "Dave@Fabrikam.example"}};
    auto receipt = run(writer_->send(mime, envelope, true));
    ASSERT_TRUE(receipt) << receipt.error().message();
    EXPECT_EQ(*receipt, (contracts::SendReceipt{.message_id = "draft-1@contoso.example", .remote = *draft}));
    const std::string message_path = "/v1.0/me/messages/" + draft->remote_id;
    const auto patches = writes_to(message_path);
    ASSERT_EQ(patches.size(), 1u);
    EXPECT_EQ(patches[0].method, "PATCH");
    EXPECT_EQ(patches[0].body,
              R"({"bccRecipients":[{"emailAddress":{"address":"Dave@Fabrikam.example"}},)"
              R"({"emailAddress":{"address":"Dave@Fabrikam.example"}}],"isDeliveryReceiptRequested":true})");
    ASSERT_EQ(writes_to(message_path + "/send").size(), 1u);
    EXPECT_EQ(state_->records.at("submission:" + hex(mime)),
              parse(R"({"accepted":true,"id":")" + draft->remote_id + R"("})"));
    server_->script([&](GraphScript& s) {
        EXPECT_EQ(s.submitted, std::vector<std::string>{draft->remote_id});
        EXPECT_EQ(s.find_message(draft->remote_id)->folder_id, "sent-id");
    });

    // Sent already: no second delivery.
    EXPECT_EQ(run(writer_->send(mime, envelope, true)), std::unexpected(ProviderError::conflict()));
    server_->script([&](GraphScript& s) { EXPECT_EQ(s.submitted.size(), 1u); });
}

TEST_F(GraphSubmission, ASubmissionMarkerStopsASecondSend) {
    const auto mime = message();
    ASSERT_TRUE(run(save(mime)));
    const SmtpEnvelope envelope{.from = "ann@contoso.example",
                                .to = {"bob@fabrikam.example", "carol@fabrikam.example"}};
    // The answer to the submission was lost: the marker stays pending.
    auto draft_id = state_->records.at("draft:" + hex(mime))["id"].as_string();
    ASSERT_NE(draft_id, nullptr);
    const std::string send_path = "/v1.0/me/messages/" + *draft_id + "/send";
    server_->http().queue_fault(send_path, FakeFault{.reply = FakeReply{.drop = true}});
    EXPECT_EQ(run(writer_->send(mime, envelope, true)),
              std::unexpected(ProviderError::invalid(
                  "Microsoft change could not be confirmed. Refresh before trying again")));
    EXPECT_EQ(state_->records.at("submission:" + hex(mime)),
              parse(R"({"id":")" + *draft_id + R"(","pending":true})"));
    // The draft is still one, so the blind copies are written again, but nothing is submitted.
    EXPECT_EQ(run(writer_->send(mime, envelope, true)), std::unexpected(ProviderError::conflict()));
    EXPECT_EQ(writes_to(send_path).size(), 1u);
}

TEST_F(GraphSubmission, AnEnvelopeThatDisagreesWithTheMessageSendsNothing) {
    const auto mime = message();
    ASSERT_TRUE(run(save(mime)));
    const auto two_senders = SharedBytes::copy_of(
        "From: ann@contoso.example, eve@contoso.example\r\nTo: bob@fabrikam.example\r\n\r\nHi\r\n");
    ASSERT_TRUE(run(save(two_senders)));
    const std::vector<std::string> everyone{"bob@fabrikam.example", "carol@fabrikam.example"};
    const struct {
        const char* name;
        SharedBytes mime;
        SmtpEnvelope envelope;
        bool save_to_sent;
        ProviderError error;
    } cases[] = {
        {"no sent copy", mime, SmtpEnvelope{.from = "ann@contoso.example", .to = everyone}, false,
         ProviderError::unsupported("Microsoft submission always saves a sent copy")},
        {"never saved", message("X-New: 1\r\n"), SmtpEnvelope{.from = "ann@contoso.example", .to = everyone},
         true, invalid()},
        {"another sender", mime, SmtpEnvelope{.from = "eve@contoso.example", .to = everyone}, true,
         invalid()},
        {"two senders", two_senders, SmtpEnvelope{.from = "ann@contoso.example", .to = everyone}, true,
         invalid()},
        {"no recipient", mime, SmtpEnvelope{.from = "ann@contoso.example", .to = {}}, true, invalid()},
        {"a To the envelope lacks", mime,
         SmtpEnvelope{.from = "ann@contoso.example", .to = {"carol@fabrikam.example"}}, true, invalid()},
        {"a control character", mime,
         SmtpEnvelope{.from = "ann@contoso.example",
                      .to = {"bob@fabrikam.example", "carol@fabrikam.example", "x\x7f@fabrikam.example"}},
         true, invalid()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(writer_->send(c.mime, c.envelope, c.save_to_sent)), std::unexpected(c.error));
    }
    for (const auto& r : server_->requests())
        EXPECT_TRUE(r.method == "GET" || r.target == upload_path) << r.method << " " << r.target;
}

TEST_F(GraphSubmission, DiscardingChecksEveryDraftBeforeMovingAny) {
    auto one = run(save(message("X-N: 1\r\n")));
    auto two = run(save(message("X-N: 2\r\n")));
    ASSERT_TRUE(one && two);
    server_->script([](GraphScript& s) {
        s.add_message("drafts-id", "plain", "x", GraphScript::message_properties("not a draft"));
    });
    EXPECT_EQ(run(writer_->discard_drafts({*one, ref("plain")})), std::unexpected(ProviderError::conflict()));
    EXPECT_EQ(run(writer_->discard_drafts({*one, ref("gone")})), std::unexpected(ProviderError::not_found()));
    server_->script(
        [&](GraphScript& s) { EXPECT_EQ(s.find_message(one->remote_id)->folder_id, "drafts-id"); });
    ASSERT_TRUE(run(writer_->discard_drafts({*one, *two})));
    server_->script([&](GraphScript& s) {
        EXPECT_EQ(s.find_message(one->remote_id)->folder_id, "trash-id");
        EXPECT_EQ(s.find_message(two->remote_id)->folder_id, "trash-id");
    });
}

}  // namespace
}  // namespace quorvane::graph
