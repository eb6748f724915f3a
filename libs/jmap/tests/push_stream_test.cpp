#include "quorvane/jmap/provider.hpp"

#include "jmap_fixture.hpp"

#include <gtest/gtest.h>

namespace quorvane::jmap::push_stream_test {
namespace {

using contracts::ProviderError;
using testing::JmapScript;

const contracts::LocalId account = *contracts::LocalId::from_row_id(5);

class PushFakeServer : public JmapFakeServerTest {
  protected:
    void SetUp() override {
        server_->script([](JmapScript& s) { s.submission = false; });
        ASSERT_TRUE(run(provider_->connect(settings(), password())));
    }

    std::expected<std::unique_ptr<contracts::PushStream>, ProviderError> subscribe() {
        return run(provider_->subscribe_push({{account, "inbox", std::nullopt}}));
    }

    std::shared_ptr<JmapProvider> provider_ = JmapProvider::create(account, runtime_.executor(), options());
};

const std::string email_change = R"({"@type":"StateChange","changed":{"A1":{"Email":"s2"}}})";

TEST_F(PushFakeServer, NoticesAcrossChunkBoundariesThenClosed) {
    const std::string events =
        "event: state\r\ndata: " + email_change +
        "\r\n\r\n: ping\n\nevent: state\ndata: " + R"({"changed":{"A1":{"CalendarEvent":"c"}}})" +
        "\n\nevent: state\ndata: " + email_change + "\n\n";
    server_->script([&](JmapScript& s) {
        // Cut inside the field name, inside the JSON and between CR and LF.
        s.event_fragments = {events.substr(0, 3), events.substr(3, 20), events.substr(23, 40),
                             events.substr(63)};
        s.events_end = true;
    });
    auto stream = subscribe();
    ASSERT_TRUE(stream) << stream.error().message();
    for (int i = 0; i < 2; ++i) {
        auto item = run((*stream)->next());
        ASSERT_TRUE(item);
        EXPECT_TRUE(*item) << item->error().message();
    }
    auto closed = run((*stream)->next());
    ASSERT_TRUE(closed && !*closed);
    EXPECT_EQ(closed->error(), ProviderError::network("Mail push connection closed"));
    EXPECT_FALSE(run((*stream)->next()));

    const auto sent = server_->requests_to(JmapScript::events_path);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, "/jmap/events?types=Email%2CMailbox%2CThread&closeafter=no&ping=300");
    EXPECT_EQ(sent[0].header("accept"), "text/event-stream");
    EXPECT_EQ(sent[0].header("authorization"), "Basic dXNlcjpzZWNyZXQ=");
}

TEST_F(PushFakeServer, OpensBeforeAnyEventArrives) {
    // The server holds the answer open without sending a byte: subscribing still completes.
    auto stream = subscribe();
    ASSERT_TRUE(stream) << stream.error().message();
    stream->reset();  // dropping it ends the request
}

TEST_F(PushFakeServer, OpeningRefusals) {
    const auto content_type = [](std::string type) {
        return [type](testing::FakeJmapServer& server) {
            server.script([&](JmapScript& s) { s.event_content_type = type; });
        };
    };
    const auto events_fault = [](testing::FakeReply reply) {
        return [reply](testing::FakeJmapServer& server) {
            server.http().queue_fault(JmapScript::events_path, testing::FakeFault{.reply = reply});
        };
    };
    const struct {
        const char* name;
        std::function<void(testing::FakeJmapServer&)> change;
        ProviderError want;
    } cases[] = {
        {"json_type", content_type("application/json"),
         ProviderError::invalid("Mail push endpoint returned an unexpected content type")},
        {"upper_case_type", content_type("TEXT/EVENT-STREAM"),
         ProviderError::invalid("Mail push endpoint returned an unexpected content type")},
        {"signed_out",
         [](testing::FakeJmapServer& server) {
             auto sign_in = server.http().sign_in();
             sign_in->basic.reset();
             server.http().require(std::move(*sign_in));
         },
         ProviderError::auth(contracts::AuthKind::SignInRequired)},
        {"throttled", events_fault(testing::FakeReply{.status = 503}),
         ProviderError(ProviderError::Throttled{
             .server = "localhost", .http_status = 503, .retry_after = std::chrono::seconds(60)})},
        // A head cut short before its Content-Type: curl reports the answer as ended, without the type.
        {"cut_head", events_fault(testing::FakeReply{.raw = "HTTP/1.1 200 OK\r\nContent-Ty"}),
         ProviderError::invalid("Mail push endpoint returned an unexpected content type")},
        {"server_gone", events_fault(testing::FakeReply{.raw = "garbage\r\n\r\n"}),
         ProviderError::network("Cannot open mail push connection")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JmapScript saved;
        server_->script([&](JmapScript& s) { saved = s; });
        const auto signed_in = server_->http().sign_in();
        c.change(*server_);
        auto stream = subscribe();
        ASSERT_FALSE(stream);
        EXPECT_EQ(stream.error(), c.want);
        server_->script([&](JmapScript& s) { s = saved; });
        server_->http().require(*signed_in);
    }
}

TEST_F(PushFakeServer, OverlongLineEndsTheStream) {
    server_->script([](JmapScript& s) {
        s.event_fragments = {": " + std::string(40000, 'a'), std::string(40000, 'b')};
    });
    auto stream = subscribe();
    ASSERT_TRUE(stream);
    auto item = run((*stream)->next());
    ASSERT_TRUE(item && !*item);
    EXPECT_EQ(item->error(), ProviderError::invalid("Mail push line exceeds its size limit"));
}

}  // namespace
}  // namespace quorvane::jmap::push_stream_test
