// The provider object against the scripted EWS server: what it answers before a connect, the
// connect's checks and its ten distinguished folders, the failures that leave it disconnected, the
// text it refuses to send, and the writes lock.
#include <quorvane/ews/provider.hpp>

#include "ews_fixture.hpp"

#include <gtest/gtest.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

namespace quorvane::ews::provider {
namespace {

using contracts::AuthKind;
using testing::FakeReply;

class EwsProviderTest : public EwsServerTest {};

// Runs `work` and keeps the error it ends with, none when it succeeds. A coroutine without a result,
// so that it can be spawned with a future (whose value would have to be default-constructible).
template <class T>
asio::awaitable<void> error_into(asio::awaitable<std::expected<T, ProviderError>> work,
                                 std::shared_ptr<std::optional<ProviderError>> error) {
    auto outcome = co_await std::move(work);
    if (!outcome) *error = outcome.error();
}

TEST_F(EwsProviderTest, BeforeConnectOnlyTheFixedAnswers) {
    auto p = EwsProvider::create(account(), reach());
    EXPECT_EQ(run(p->list_folders()), std::unexpected(ProviderError::auth(AuthKind::SignInRequired)));
    EXPECT_EQ(run(p->capabilities()), EwsProvider::fixed_capabilities());
    EXPECT_EQ(run(p->server_host()), std::nullopt);
    EXPECT_EQ(p->received_bytes(), std::nullopt);
    EXPECT_EQ(p->kind(), contracts::AccountKind::ExchangeEws);
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(EwsProviderTest, ConnectRefusesBeforeAnyRequest) {
    auto other_kind = settings();
    other_kind.kind = contracts::AccountKind::Imap;
    auto no_url = settings();
    no_url.endpoints.clear();
    auto control_mailbox = settings();
    control_mailbox.email = "ann\x01@example.com";
    const struct {
        const char* name;
        contracts::AccountSettings settings;
        contracts::Credentials credentials;
        ProviderError want;
    } cases[] = {
        {"other_kind", other_kind, password(), ProviderError::invalid("Expected an Exchange EWS account")},
        {"bearer", settings(), contracts::Credentials::Bearer{contracts::SecretString("t")},
         ProviderError::auth(AuthKind::SignInRequired)},
        {"none", settings(), contracts::Credentials{}, ProviderError::auth(AuthKind::SignInRequired)},
        {"no_url", no_url, password(), ProviderError::invalid("EWS server URL is missing")},
        {"empty_password", settings(), password("EXAMPLE\\ann", ""),
         ProviderError::auth(AuthKind::SignInRequired)},
        // Every distinguished folder reference names the mailbox.
        {"mailbox_control", control_mailbox, password(),
         ProviderError::invalid("Text contains characters Exchange cannot store")},
    };
    auto p = connected();
    const std::size_t before = server_->requests().size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(p->connect(c.settings, c.credentials)), std::unexpected(c.want));
        // A failed connect leaves the provider disconnected, even when it was connected before.
        EXPECT_EQ(run(p->list_folders()), std::unexpected(ProviderError::auth(AuthKind::SignInRequired)));
    }
    EXPECT_EQ(server_->requests().size(), before);
}

TEST_F(EwsProviderTest, ConnectResolvesTheTenDistinguishedFolders) {
    auto s = settings();
    s.email = "ann&bob@example.com";
    auto p = EwsProvider::create(account(), reach());
    auto info = run(p->verify_settings(s, password()));
    ASSERT_TRUE(info.has_value()) << info.error().message();
    EXPECT_EQ(*info, s);
    EXPECT_EQ(server_->count("GetFolder"), 10u);
    const auto log = server_->requests();
    EXPECT_NE(log.back().body.find(
                  "<t:DistinguishedFolderId Id=\"tasks\"><t:Mailbox><t:EmailAddress>"
                  "ann&amp;bob@example.com</t:EmailAddress></t:Mailbox></t:DistinguishedFolderId>"),
              std::string::npos);
    auto current = run(p->session());
    ASSERT_TRUE(current.has_value());
    EXPECT_EQ((*current)->folders.size(), 10u);
    EXPECT_EQ((*current)->folders.at("inbox"), "AAMk-inbox");
    EXPECT_EQ((*current)->folders.at("msgfolderroot"), "root");
    EXPECT_EQ(run(p->server_host()), "localhost");
    EXPECT_GT(p->received_bytes().value_or(0), 0u);

    auto connect_info = run(p->connect(settings(), password()));
    ASSERT_TRUE(connect_info.has_value());
    ASSERT_EQ(connect_info->identities.size(), 1u);
    EXPECT_EQ(connect_info->identities.front().name, "Ann");
    EXPECT_TRUE(connect_info->identities.front().is_default);
}

TEST_F(EwsProviderTest, ConnectFailsOnAnUnusableFolderAnswer) {
    const auto two_ids = testing::ews_envelope(
        "<m:GetFolderResponse xmlns:m=\"http://schemas.microsoft.com/exchange/services/2006/messages\" "
        "xmlns:t=\"http://schemas.microsoft.com/exchange/services/2006/types\"><m:ResponseMessages>"
        "<m:GetFolderResponseMessage "
        "ResponseClass=\"Success\"><m:ResponseCode>NoError</m:ResponseCode><m:Folders>"
        "<t:Folder><t:FolderId Id=\"a\"/></t:Folder><t:Folder><t:FolderId Id=\"b\"/></t:Folder></m:Folders>"
        "</m:GetFolderResponseMessage></m:ResponseMessages></m:GetFolderResponse>");
    const auto empty_id = testing::ews_envelope(
        "<m:GetFolderResponse xmlns:m=\"http://schemas.microsoft.com/exchange/services/2006/messages\" "
        "xmlns:t=\"http://schemas.microsoft.com/exchange/services/2006/types\"><m:ResponseMessages>"
        "<m:GetFolderResponseMessage "
        "ResponseClass=\"Success\"><m:ResponseCode>NoError</m:ResponseCode><m:Folders>"
        "<t:Folder><t:FolderId Id=\"\"/></t:Folder></m:Folders>"
        "</m:GetFolderResponseMessage></m:ResponseMessages></m:GetFolderResponse>");
    const struct {
        const char* name;
        FakeReply reply;
        ProviderError want;
    } cases[] = {
        {"two_folder_ids", FakeReply{.body = two_ids},
         ProviderError::invalid("Exchange did not return a mailbox folder ID")},
        {"empty_id", FakeReply{.body = empty_id},
         ProviderError::invalid("Exchange did not return a mailbox folder ID")},
        {"access_denied", testing::ews_error("GetFolder", "ErrorAccessDenied"),
         ProviderError::auth(AuthKind::PermissionDenied)},
    };
    auto p = EwsProvider::create(account(), reach());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->queue("GetFolder", c.reply);
        EXPECT_EQ(run(p->connect(settings(), password())), std::unexpected(c.want));
        EXPECT_EQ(run(p->server_host()), std::nullopt);
    }
}

TEST_F(EwsProviderTest, AMailboxWithoutTasksFolderDoesNotConnect) {
    server_->script([](testing::EwsScript& s) {
        std::erase_if(s.folders, [](auto& f) { return f.distinguished == "tasks"; });
    });
    auto p = EwsProvider::create(account(), reach());
    EXPECT_EQ(run(p->connect(settings(), password())), std::unexpected(ProviderError::not_found()));
    EXPECT_EQ(server_->count("GetFolder"), 10u);
}

// Text that XML 1.0 forbids (C0 controls but tab, line feed and carriage return; U+FFFE, U+FFFF)
// makes a request Exchange cannot read: it answers with a SOAP fault that carries no response code.
// Each operation refuses such text before its first request, also where that request would only
// look something up.
TEST_F(EwsProviderTest, TextExchangeCannotStoreNeverReachesTheServer) {
    const auto vcard = [](std::string_view fn) {
        return "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:card-1\r\nFN:" + std::string(fn) +
               "\r\nN:Example;Ann;;;\r\nEND:VCARD\r\n";
    };
    const auto vevent = [](std::string_view summary) {
        return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nBEGIN:VEVENT\r\nUID:ev-1\r\n"
               "DTSTAMP:20240401T000000Z\r\nDTSTART:20240506T090000Z\r\nDTEND:20240506T100000Z\r\n"
               "SUMMARY:" +
               std::string(summary) + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    };
    const auto vtodo = [](std::string_view summary) {
        return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nBEGIN:VTODO\r\nUID:t-1\r\n"
               "SUMMARY:" +
               std::string(summary) + "\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
    };
    const auto ref = [](std::string id) {
        return RemoteRef{.account_id = account(), .remote_id = std::move(id), .remote_rev = std::nullopt};
    };
    const auto error_of = [](const auto& result) -> std::optional<ProviderError> {
        if (result) return std::nullopt;
        return result.error();
    };
    const std::string control = "Ann\x01Example";
    const std::string fffe = "Plan \xEF\xBF\xBE";
    const std::string ffff = "Plan \xEF\xBF\xBF";
    const std::string sender = "From: ann@example.com\r\nTo: bob@example.com\r\nSubject: s\r\n\r\nx\r\n";
    auto p = connected();
    const struct {
        const char* name;
        std::function<std::optional<ProviderError>()> call;
    } cases[] = {
        {"contact import",
         [&] { return error_of(run(p->import_vcard(ref("AAMk-contacts"), vcard(control), "card-1"))); }},
        {"contact create",
         [&] {
             return error_of(run(p->upsert_contact(ref("AAMk-contacts"), vcard(control), std::nullopt)));
         }},
        {"contact update",
         [&] { return error_of(run(p->upsert_contact(ref("AAMk-contacts"), vcard(control), ref("c1")))); }},
        {"event import",
         [&] { return error_of(run(p->import_ical(ref("AAMk-calendar"), vevent(fffe), "ev-1"))); }},
        {"event update",
         [&] {
             return error_of(run(p->upsert_event(ref("AAMk-calendar"), vevent(ffff), ref("e1"), false)));
         }},
        {"task import", [&] { return error_of(run(p->import_vtodo(ref("AAMk-tasks"), vtodo(ffff)))); }},
        {"task update",
         [&] { return error_of(run(p->upsert_task(ref("AAMk-tasks"), vtodo(fffe), ref("t1")))); }},
        // Without a change key the reference would first be read again.
        {"meeting response comment",
         [&] {
             return error_of(run(p->respond(ref("e1"), contracts::ParticipationStatus::Accepted, control)));
         }},
        {"availability address",
         [&] {
             return error_of(run(p->freebusy({"bob@example.com", "eve\x02@example.com"},
                                             contracts::DateRange{.start = at("2024-05-06T00:00:00Z"),
                                                                  .end = at("2024-05-07T00:00:00Z")})));
         }},
        {"directory query", [&] { return error_of(run(p->directory_search(control, 5))); }},
        {"blind recipient",
         [&] {
             return error_of(
                 run(p->send(contracts::SharedBytes::copy_of(sender),
                             contracts::SmtpEnvelope{.from = "ann@example.com",
                                                     .to = {"bob@example.com", "eve\x1F@example.com"}},
                             false)));
         }},
        // No operation checks an item id itself; the transport refuses the request it would be in.
        {"item id", [&] { return error_of(run(p->fetch_mime(ref("AAMk\x01")))); }},
        // Bytes that are not UTF-8 are no characters a request can carry either.
        {"comment not UTF-8",
         [&] {
             return error_of(run(p->respond(ref("e1"), contracts::ParticipationStatus::Accepted, "caf\xE9")));
         }},
        {"directory query not UTF-8", [&] { return error_of(run(p->directory_search("Ann\xC3", 5))); }},
        {"item id not UTF-8", [&] { return error_of(run(p->fetch_mime(ref("AAMk\xFF")))); }},
    };
    const std::size_t before = server_->requests().size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), ProviderError::invalid("Text contains characters Exchange cannot store"));
    }
    EXPECT_EQ(server_->requests().size(), before);
}

// A write waits for the writes lock while another holds it. When that wait is cancelled (the caller
// gave up), the operation reports its work lost, as a stopped request does: a network failure the
// engine retries, never a sign-in failure that would ask the person for a password.
TEST_F(EwsProviderTest, ACancelledWaitForTheWritesLockIsALostRequest) {
    auto p = connected();
    // The first write holds the lock while its look-up is held at the server.
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    bool held = false;
    server_->script([&](testing::EwsScript& s) {
        s.before_answer = [&entered, &held, released](testing::EwsScript&, const std::string& operation,
                                                      const std::string&) {
            if (operation != "FindItem" || held) return;
            held = true;
            entered.set_value();
            released.wait();
        };
    });
    const std::string message = "From: ann@example.com\r\nTo: bob@example.com\r\nSubject: s\r\n\r\nx\r\n";
    const auto import = [&] {
        return p->import_mime(
            RemoteRef{.account_id = account(), .remote_id = "AAMk-inbox", .remote_rev = {}},
            contracts::MimeImport::of(contracts::MessageMeta{.received_at = at("2024-03-01T09:30:00Z")},
                                      contracts::SharedBytes::copy_of(message)));
    };
    auto holder_error = std::make_shared<std::optional<ProviderError>>();
    auto holder = asio::co_spawn(runtime_.executor(), error_into(import(), holder_error), asio::use_future);
    entered.get_future().wait();

    const auto ref = [](std::string id) {
        return RemoteRef{.account_id = account(), .remote_id = std::move(id), .remote_rev = std::nullopt};
    };
    const std::string vevent =
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nBEGIN:VEVENT\r\nUID:ev-1\r\n"
        "DTSTAMP:20240401T000000Z\r\nDTSTART:20240506T090000Z\r\nDTEND:20240506T100000Z\r\n"
        "SUMMARY:Plan\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    const std::string vtodo =
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nBEGIN:VTODO\r\nUID:t-1\r\n"
        "SUMMARY:Plan\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
    const std::string vcard = "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:card-1\r\nFN:Ann\r\nEND:VCARD\r\n";
    const auto bytes = [&] { return contracts::SharedBytes::copy_of(message); };
    // Each runs on a strand of its own up to its first suspension, the wait for the lock, and is then
    // cancelled there.
    const auto cancelled = [&](auto work) -> std::optional<ProviderError> {
        auto strand = asio::make_strand(runtime_.executor());
        asio::cancellation_signal signal;
        auto error = std::make_shared<std::optional<ProviderError>>();
        auto result = asio::co_spawn(strand, error_into(std::move(work), error),
                                     asio::bind_cancellation_slot(signal.slot(), asio::use_future));
        const auto on_strand = [&strand](auto fn) { asio::post(strand, asio::use_future(fn)).wait(); };
        on_strand([] {});
        EXPECT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "not waiting";
        on_strand([&signal] { signal.emit(asio::cancellation_type::terminal); });
        result.get();
        return *error;
    };
    const struct {
        const char* name;
        std::function<std::optional<ProviderError>()> call;
    } cases[] = {
        {"import", [&] { return cancelled(import()); }},
        {"draft", [&] { return cancelled(p->save_draft(ref("AAMk-drafts"), bytes(), std::nullopt)); }},
        {"send",
         [&] {
             return cancelled(p->send(
                 bytes(), contracts::SmtpEnvelope{.from = "ann@example.com", .to = {"bob@example.com"}},
                 false));
         }},
        {"event import", [&] { return cancelled(p->import_ical(ref("AAMk-calendar"), vevent, "ev-1")); }},
        {"event upsert",
         [&] { return cancelled(p->upsert_event(ref("AAMk-calendar"), vevent, std::nullopt, false)); }},
        {"event deletion", [&] { return cancelled(p->delete_event(ref("e1"), false)); }},
        {"contact import", [&] { return cancelled(p->import_vcard(ref("AAMk-contacts"), vcard, "card-1")); }},
        {"contact upsert",
         [&] { return cancelled(p->upsert_contact(ref("AAMk-contacts"), vcard, std::nullopt)); }},
        {"task import", [&] { return cancelled(p->import_vtodo(ref("AAMk-tasks"), vtodo)); }},
        {"task upsert", [&] { return cancelled(p->upsert_task(ref("AAMk-tasks"), vtodo, std::nullopt)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), ProviderError::network("EWS request worker stopped"));
    }
    release.set_value();
    holder.get();
    EXPECT_EQ(*holder_error, std::nullopt);
    server_->script([](testing::EwsScript& s) { s.before_answer = nullptr; });
    // Only the holder's requests reached the server.
    EXPECT_EQ(server_->count("CreateItem"), 1u);
}

TEST_F(EwsProviderTest, WrongPasswordIsSignInRequired) {
    auto p = EwsProvider::create(account(), reach());
    EXPECT_EQ(run(p->connect(settings(), password("EXAMPLE\\ann", "wrong"))),
              std::unexpected(ProviderError::auth(AuthKind::SignInRequired)));
}

}  // namespace
}  // namespace quorvane::ews::provider
