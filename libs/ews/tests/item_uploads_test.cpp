// Requests that carry a whole item (a message's MIME, an appointment's iCalendar text) against the
// scripted EWS server: bounded by their speed rather than by the whole-request time-out of the
// requests whose answers are small.

#include "ews_fixture.hpp"

#include <quorvane/testing/fake_ews_server.hpp>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

namespace quorvane::ews {
namespace {

using contracts::ProviderError;
using contracts::RemoteRef;
using namespace std::chrono_literals;

// Past the whole-request time-out the providers below are given, and nowhere near the low-speed
// abort, which waits a whole minute below 1 KiB/s.
constexpr auto slow_answer = 1500ms;
constexpr auto whole_request = 1000ms;

std::string appointment(std::string_view uid, std::string_view summary) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nBEGIN:VEVENT\r\nUID:" + std::string(uid) +
           "\r\nDTSTAMP:20240401T000000Z\r\nSUMMARY:" + std::string(summary) +
           "\r\nDTSTART:20240506T090000Z\r\nDTEND:20240506T100000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

contracts::SharedBytes message(std::string_view subject) {
    return contracts::SharedBytes::copy_of("From: Ann <ann@example.com>\r\nTo: a@example.com\r\nSubject: " +
                                           std::string(subject) + "\r\n\r\nbody\r\n");
}

class EwsItemUploadsFakeServer : public EwsServerTest {
  protected:
    void SetUp() override {
        // The scripted server's own answers, those to item writes held back while `slow_` is set.
        server_->http().route("POST", testing::EwsScript::path,
                              [this](const testing::ReceivedRequest& request) {
                                  testing::FakeReply reply;
                                  server_->script([&](testing::EwsScript& s) { reply = s.answer(request); });
                                  const std::string operation = testing::ews_operation(request.body);
                                  if (slow_ && (operation == "CreateItem" || operation == "UpdateItem"))
                                      reply.delay = slow_answer;
                                  return reply;
                              });
        server_->script([](testing::EwsScript& s) {
            s.distinguished("inbox")->items.push_back(
                testing::EwsItem{.id = "m1", .mime = "Subject: x\r\n\r\ny"});
        });
    }

    RemoteRef folder(std::string_view distinguished) const {
        return RemoteRef{
            .account_id = account(), .remote_id = "AAMk-" + std::string(distinguished), .remote_rev = {}};
    }

    // A provider of its own (one connection each, so that the slow answers overlap) whose requests
    // with small answers have `whole_request` to complete.
    std::shared_ptr<provider::EwsProvider> hurried() {
        tls::Reach r = reach();
        r.total_timeout = whole_request;
        auto p = provider::EwsProvider::create(account(), r);
        auto info = wide_.block_on(p->connect(settings(), password()));
        EXPECT_TRUE(info.has_value()) << (info ? "" : info.error().message());
        return p;
    }

    // Starts `work` on the wide runtime; its future holds its error, none on success.
    template <class T>
    std::future<std::optional<ProviderError>> spawn(asio::awaitable<std::expected<T, ProviderError>> work) {
        return asio::co_spawn(wide_.executor(), failure_of(std::move(work)), asio::use_future);
    }
    template <class T>
    static asio::awaitable<std::optional<ProviderError>> failure_of(
        asio::awaitable<std::expected<T, ProviderError>> work) {
        auto result = co_await std::move(work);
        if (result) co_return std::nullopt;
        co_return result.error();
    }

    std::atomic<bool> slow_ = false;
    // Enough blocking threads for every request at once: the transport blocks one per request.
    rt::Runtime wide_{2, 12};
};

TEST_F(EwsItemUploadsFakeServer, ItemWritesOutlastTheWholeRequestTimeOut) {
    // What the updates replace, written while the server answers at once.
    auto setup = hurried();
    auto draft = wide_.block_on(setup->save_draft(folder("drafts"), message("first"), std::nullopt));
    ASSERT_TRUE(draft) << draft.error().message();
    auto event = wide_.block_on(setup->import_ical(folder("calendar"), appointment("ev-1", "One"), "ev-1"));
    ASSERT_TRUE(event) << event.error().message();

    std::vector<std::shared_ptr<provider::EwsProvider>> providers;
    for (int i = 0; i < 8; ++i)
        providers.push_back(hurried());
    slow_ = true;
    auto imported = spawn(providers[0]->import_mime(
        folder("inbox"),
        contracts::MimeImport::of(
            contracts::MessageMeta{.received_at = at("2024-05-06T07:08:09Z"), .flags = {}, .keywords = {}},
            message("imported"))));
    auto new_draft = spawn(providers[1]->save_draft(folder("drafts"), message("second"), std::nullopt));
    auto replaced_draft = spawn(providers[2]->save_draft(folder("drafts"), message("replaced"), *draft));
    auto sent = spawn(providers[3]->send(
        message("sent"),
        contracts::SmtpEnvelope{
            .request_delivery_receipt = false, .from = "ann@example.com", .to = {"a@example.com"}},
        false));
    auto new_event = spawn(providers[4]->import_ical(folder("calendar"), appointment("ev-2", "Two"), "ev-2"));
    auto created_event = spawn(
        providers[5]->upsert_event(folder("calendar"), appointment("ev-3", "Three"), std::nullopt, false));
    auto updated_event = spawn(
        providers[6]->upsert_event(folder("calendar"), appointment("ev-1", "Renamed"), event->target, false));
    // A write with a small body keeps the whole-request time-out.
    auto flagged = spawn(providers[7]->set_flags({RemoteRef{.account_id = account(), .remote_id = "m1"}},
                                                 contracts::FlagsPatch{.seen = true}));

    const auto check = [](std::future<std::optional<ProviderError>>& done, const char* name) {
        const auto failure = done.get();
        EXPECT_FALSE(failure) << name << ": " << failure->message();
    };
    check(imported, "import");
    check(new_draft, "new draft");
    check(replaced_draft, "replaced draft");
    check(sent, "send without a draft");
    check(new_event, "calendar import");
    check(created_event, "calendar create");
    check(updated_event, "calendar update");
    EXPECT_EQ(flagged.get(), ProviderError::network("Exchange timed out (transport code 28)"));
}

}  // namespace
}  // namespace quorvane::ews
