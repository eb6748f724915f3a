// What every mail provider promises its callers through the mail interface, whatever serves the
// account: references of another account refused before any input or output, imports stored once
// per folder and read back byte for byte, the copy of another source message with the same bytes
// passed over, fingerprints checked, envelopes of unknown messages left out, complete inventories,
// moves and a folder synchronisation by checkpoint. Each provider takes part through a harness that
// gives it an account with an Inbox and an Archive folder; the cases are written once.

#include <quorvane/contracts/provider.hpp>
#include <quorvane/jmap/calendar.hpp>
#include <quorvane/jmap/provider.hpp>
#include <quorvane/local/provider.hpp>
#include <quorvane/runtime/runtime.hpp>
#include <quorvane/store/store.hpp>
#include <quorvane/testing/fake_jmap_server.hpp>
#include <quorvane/testing/temp_dir.hpp>
#include <quorvane/testing/test_ca.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string>

namespace quorvane::mail_contract {
namespace {

using contracts::RemoteRef;

// Local Folders on a store of its own; its Inbox and Archive are default folders.
struct LocalFoldersHarness {
    explicit LocalFoldersHarness(rt::Runtime&) {
        auto store = store::Store::open(dir.path() / "profile");
        EXPECT_TRUE(store) << store.error().diagnostic();
        auto created = local::LocalProvider::create(std::move(*store));
        EXPECT_TRUE(created) << created.error().message();
        provider = std::move(*created);
    }
    [[nodiscard]] contracts::LocalId account() const { return provider->account_id(); }
    [[nodiscard]] std::string inbox() const { return "inbox"; }
    [[nodiscard]] std::string archive() const { return "archive"; }
    [[nodiscard]] std::string calendar() const { return "calendar"; }

    testing::TempDir dir{"mail-contract"};
    std::shared_ptr<local::LocalProvider> provider;
};

// The JMAP provider on the scripted JMAP server, signed in.
struct JmapHarness {
    explicit JmapHarness(rt::Runtime& runtime) {
        server->script([](testing::JmapScript& s) {
            s.mailboxes = {testing::mailbox_record("in", "Inbox", "inbox"),
                           testing::mailbox_record("ar", "Archive")};
            s.extra_capabilities[std::string(jmap::calendar::capability)] =
                json::Value(json::Value::Object{});
            s.calendar_store.calendars = {testing::JmapCalendarStore::calendar("c1", "Calendar", true)};
        });
        jmap::transport::ClientOptions options;
        options.trust_anchors = tls::TrustAnchors::only(testing::TestCa::instance().certificate_pem());
        provider = jmap::JmapProvider::create(account(), runtime.executor(), options);
        contracts::AccountSettings settings{.kind = contracts::AccountKind::Vantrel,
                                            .email = "user@example.com",
                                            .display_name = "user",
                                            .colour = "#000000",
                                            .sync_window = contracts::SyncWindow::All{},
                                            .endpoints = {{"jmap_session_url", server->session_url()}}};
        auto connected = runtime.block_on(
            provider->connect(settings, contracts::Credentials::Password{contracts::SecretString("user"),
                                                                         contracts::SecretString("secret")}));
        EXPECT_TRUE(connected) << connected.error().message();
    }
    [[nodiscard]] static contracts::LocalId account() { return *contracts::LocalId::from_row_id(1); }
    [[nodiscard]] std::string inbox() const { return "in"; }
    [[nodiscard]] std::string archive() const { return "ar"; }
    [[nodiscard]] std::string calendar() const { return "c1"; }

    std::unique_ptr<testing::FakeJmapServer> server = testing::FakeJmapServer::start();
    std::shared_ptr<jmap::JmapProvider> provider;
};

// The failure of `result`, none when it succeeded.
template <class T>
std::optional<contracts::ProviderError> error_of(const std::expected<T, contracts::ProviderError>& result) {
    if (result) return std::nullopt;
    return result.error();
}

template <class Harness>
class MailContract : public ::testing::Test {
  protected:
    template <class T>
    T run(asio::awaitable<T> work) {
        return runtime_.block_on(std::move(work));
    }
    contracts::MailProvider& mail() { return *harness_.provider->mail(); }
    RemoteRef ref(std::string remote_id) const {
        return RemoteRef{.account_id = harness_.account(), .remote_id = std::move(remote_id)};
    }
    static RemoteRef foreign(std::string remote_id) {
        return RemoteRef{.account_id = *contracts::LocalId::from_row_id(987),
                         .remote_id = std::move(remote_id)};
    }
    RemoteRef inbox() const { return ref(harness_.inbox()); }
    RemoteRef archive() const { return ref(harness_.archive()); }

    static std::string message(int n) {
        return fmt::format(
            "From: Ann <ann@example.test>\r\nTo: bob@example.test\r\nSubject: Contract {0}\r\n"
            "Message-ID: <contract-{0}@example.test>\r\nDate: Wed, 03 Jan 2024 09:00:00 +0000\r\n\r\n"
            "Body {0}\r\n",
            n);
    }
    static contracts::MimeImport request(int n, contracts::Flags flags = {}) {
        contracts::MessageMeta meta{.received_at = text::Instant::from_unix(1'704'272'400 + n).value(),
                                    .flags = flags,
                                    .keywords = {}};
        return contracts::MimeImport::of(std::move(meta), contracts::SharedBytes(message(n)));
    }
    RemoteRef imported(RemoteRef folder, int n) {
        auto outcome = run(mail().import_mime(std::move(folder), request(n)));
        EXPECT_TRUE(outcome) << outcome.error().message();
        return outcome ? outcome->target : ref("failed");
    }
    std::vector<std::string> listed(RemoteRef folder) {
        std::vector<std::string> ids;
        std::optional<std::string> cursor;
        do {
            auto page = run(mail().migration_page(folder, cursor));
            EXPECT_TRUE(page) << page.error().message();
            if (!page) break;
            for (const auto& entry : page->entries)
                ids.push_back(entry.remote_id);
            cursor = page->next;
        } while (cursor);
        std::ranges::sort(ids);
        return ids;
    }

    rt::Runtime runtime_{2, 4};
    Harness harness_{runtime_};
};

using Providers = ::testing::Types<LocalFoldersHarness, JmapHarness>;
TYPED_TEST_SUITE(MailContract, Providers);

TYPED_TEST(MailContract, ReferencesOfAnotherAccountAreRefusedBeforeAnyWork) {
    auto& mail = this->mail();
    const auto denied = contracts::ProviderError::auth(contracts::AuthKind::PermissionDenied);
    const auto mine = this->imported(this->inbox(), 1);
    const auto before = this->listed(this->inbox());
    const struct {
        const char* name;
        std::optional<contracts::ProviderError> error;
    } cases[] = {
        {"fetch_mime", error_of(this->run(mail.fetch_mime(this->foreign(mine.remote_id))))},
        {"export_mime", error_of(this->run(mail.export_mime(this->foreign(mine.remote_id))))},
        {"import_mime",
         error_of(this->run(mail.import_mime(this->foreign(this->harness_.inbox()), this->request(2))))},
        {"sync_folder", error_of(this->run(mail.sync_folder(this->foreign(this->harness_.inbox()),
                                                            std::nullopt, contracts::SyncWindow::All{})))},
        {"fetch_envelopes",
         error_of(this->run(mail.fetch_envelopes(this->foreign(this->harness_.inbox()), {mine.remote_id})))},
        {"move_messages",
         error_of(this->run(mail.move_messages({mine, this->foreign("x")}, this->archive())))},
        {"set_flags", error_of(this->run(mail.set_flags({this->foreign(mine.remote_id)},
                                                        contracts::FlagsPatch{.seen = true})))},
        {"delete_messages", error_of(this->run(mail.delete_messages({mine, this->foreign("x")}, true)))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error, denied);
    }
    EXPECT_EQ(this->listed(this->inbox()), before);
    EXPECT_EQ(this->listed(this->archive()), std::vector<std::string>{});
}

TYPED_TEST(MailContract, AnImportIsStoredOncePerFolderAndReadBackExactly) {
    auto& mail = this->mail();
    auto first =
        this->run(mail.import_mime(this->inbox(), this->request(1, {.seen = true, .flagged = true})));
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->kind, contracts::ImportKind::Imported);
    auto again =
        this->run(mail.import_mime(this->inbox(), this->request(1, {.seen = true, .flagged = true})));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->kind, contracts::ImportKind::AlreadyPresent);
    EXPECT_EQ(again->target.remote_id, first->target.remote_id);
    EXPECT_EQ(this->listed(this->inbox()), std::vector{first->target.remote_id});

    EXPECT_EQ(this->run(mail.fetch_mime(first->target)).value_or(""), this->message(1));
    auto exported = this->run(mail.export_mime(first->target));
    ASSERT_TRUE(exported) << exported.error().message();
    EXPECT_EQ(exported->mime, this->message(1));
    EXPECT_TRUE(exported->meta.flags.seen && exported->meta.flags.flagged);
    EXPECT_EQ(exported->meta.received_at, text::Instant::from_unix(1'704'272'401).value());
}

TYPED_TEST(MailContract, TheCopyOfAnotherSourceMessageWithTheSameBytesIsPassedOver) {
    auto& mail = this->mail();
    auto first = this->run(mail.import_mime(this->inbox(), this->request(1, {.seen = true})));
    ASSERT_TRUE(first) << first.error().message();
    // Another source message with the same bytes, its own flags and its own received time.
    const auto twin = [&] {
        auto request = this->request(1, {.flagged = true});
        request.meta.received_at = text::Instant::from_unix(1'704'280'000).value();
        request.copies_of_others = {first->target};
        return request;
    };
    auto second = this->run(mail.import_mime(this->inbox(), twin()));
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->kind, contracts::ImportKind::Imported);
    EXPECT_NE(second->target.remote_id, first->target.remote_id);
    // Its import repeated after an interrupted attempt finds the copy that attempt made.
    auto repeated = this->run(mail.import_mime(this->inbox(), twin()));
    ASSERT_TRUE(repeated) << repeated.error().message();
    EXPECT_EQ(repeated->kind, contracts::ImportKind::AlreadyPresent);
    EXPECT_EQ(repeated->target.remote_id, second->target.remote_id);

    auto ids = std::vector{first->target.remote_id, second->target.remote_id};
    std::ranges::sort(ids);
    EXPECT_EQ(this->listed(this->inbox()), ids);
    const struct {
        const char* name;
        RemoteRef message;
        contracts::Flags flags;
        text::Instant received_at;
    } cases[] = {
        {"first", first->target, {.seen = true}, text::Instant::from_unix(1'704'272'401).value()},
        {"second", second->target, {.flagged = true}, text::Instant::from_unix(1'704'280'000).value()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto exported = this->run(mail.export_mime(c.message));
        ASSERT_TRUE(exported) << exported.error().message();
        EXPECT_EQ(exported->mime, this->message(1));
        EXPECT_EQ(exported->meta.flags, c.flags);
        EXPECT_EQ(exported->meta.received_at, c.received_at);
    }
}

TYPED_TEST(MailContract, AFingerprintOfOtherBytesIsRefusedAndStoresNothing) {
    auto wrong = this->request(1);
    wrong.fingerprint = contracts::Fingerprint::sha256(std::string_view("other bytes"));
    auto refused = this->run(this->mail().import_mime(this->inbox(), std::move(wrong)));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(std::holds_alternative<contracts::ProviderError::Invalid>(refused.error().value()))
        << refused.error().message();
    EXPECT_EQ(this->listed(this->inbox()), std::vector<std::string>{});
}

TYPED_TEST(MailContract, EnvelopesOfUnknownMessagesOrOtherFoldersAreLeftOut) {
    const auto inbox = this->imported(this->inbox(), 1);
    const auto archived = this->imported(this->archive(), 2);
    auto envelopes = this->run(this->mail().fetch_envelopes(
        this->inbox(), {inbox.remote_id, "no-such-message", archived.remote_id}));
    ASSERT_TRUE(envelopes) << envelopes.error().message();
    ASSERT_EQ(envelopes->size(), 1U);
    EXPECT_EQ((*envelopes)[0].remote.remote_id, inbox.remote_id);
    EXPECT_EQ((*envelopes)[0].folder.remote_id, this->harness_.inbox());
    EXPECT_EQ((*envelopes)[0].subject, "Contract 1");
}

TYPED_TEST(MailContract, AMoveTakesMessagesToTheTargetFolder) {
    const auto a = this->imported(this->inbox(), 1);
    const auto b = this->imported(this->inbox(), 2);
    auto moved = this->run(this->mail().move_messages({a}, this->archive()));
    ASSERT_TRUE(moved) << moved.error().message();
    ASSERT_EQ(moved->size(), 1U);
    EXPECT_EQ(this->listed(this->archive()), std::vector{(*moved)[0].remote_id});
    EXPECT_EQ(this->listed(this->inbox()), std::vector{b.remote_id});
}

TYPED_TEST(MailContract, ASynchronisationFromItsCheckpointReportsOnlyWhatChanged) {
    auto& mail = this->mail();
    const auto first = this->imported(this->inbox(), 1);
    auto initial = this->run(mail.sync_folder(this->inbox(), std::nullopt, contracts::SyncWindow::All{}));
    ASSERT_TRUE(initial) << initial.error().message();
    ASSERT_EQ(initial->envelopes.size(), 1U);
    EXPECT_EQ(initial->envelopes[0].remote.remote_id, first.remote_id);
    EXPECT_FALSE(initial->checkpoint.empty());

    auto quiet =
        this->run(mail.sync_folder(this->inbox(), initial->checkpoint, contracts::SyncWindow::All{}));
    ASSERT_TRUE(quiet) << quiet.error().message();
    EXPECT_TRUE(quiet->envelopes.empty() && quiet->flag_updates.empty() && quiet->removed.empty());

    const auto second = this->imported(this->inbox(), 2);
    ASSERT_TRUE(this->run(mail.delete_messages({first}, true)));
    auto changed =
        this->run(mail.sync_folder(this->inbox(), quiet->checkpoint, contracts::SyncWindow::All{}));
    ASSERT_TRUE(changed) << changed.error().message();
    ASSERT_EQ(changed->envelopes.size(), 1U);
    EXPECT_EQ(changed->envelopes[0].remote.remote_id, second.remote_id);
    EXPECT_EQ(changed->removed, std::vector{first.remote_id});
}

// The calendar interface, written once for the same providers: an event imported once per UID, a UID
// other than the one expected refused, a calendar of another account refused, and the event listed by
// a synchronisation without checkpoint and exported with its UID.
template <class Harness>
class CalendarContract : public MailContract<Harness> {
  protected:
    contracts::CalendarProvider& calendars() { return *this->harness_.provider->calendar(); }
    RemoteRef calendar() const { return this->ref(this->harness_.calendar()); }
    static std::string event(std::string_view uid) {
        return fmt::format(
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example//Contract//EN\r\nBEGIN:VEVENT\r\nUID:{0}\r\n"
            "DTSTAMP:20240101T000000Z\r\nDTSTART:20240110T090000Z\r\nDTEND:20240110T100000Z\r\nSUMMARY:"
            "Review "
            "{0}\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
            uid);
    }
};

TYPED_TEST_SUITE(CalendarContract, Providers);

TYPED_TEST(CalendarContract, AnEventIsImportedOncePerUidAndListedBySynchronisation) {
    auto& calendars = this->calendars();
    auto first =
        this->run(calendars.import_ical(this->calendar(), this->event("e1@example.test"), "e1@example.test"));
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->kind, contracts::ImportKind::Imported);
    auto again =
        this->run(calendars.import_ical(this->calendar(), this->event("e1@example.test"), "e1@example.test"));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->kind, contracts::ImportKind::AlreadyPresent);
    EXPECT_EQ(again->target.remote_id, first->target.remote_id);

    auto exported = this->run(calendars.export_ical(first->target));
    ASSERT_TRUE(exported) << exported.error().message();
    EXPECT_NE(exported->find("UID:e1@example.test"), std::string::npos) << *exported;

    const contracts::DateRange january{.start = text::Instant::from_unix(1'704'067'200).value(),
                                       .end = text::Instant::from_unix(1'706'745'600).value()};
    auto listed = this->run(calendars.sync_calendar(this->calendar(), std::nullopt, january));
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->created.size(), 1U);
    EXPECT_EQ(listed->created[0].uid, "e1@example.test");
    EXPECT_EQ(listed->created[0].remote.remote_id, first->target.remote_id);
}

TYPED_TEST(CalendarContract, AnImportIsRefusedForAnotherUidOrAnotherAccount) {
    auto& calendars = this->calendars();
    auto mismatch = this->run(calendars.import_ical(this->calendar(), this->event("e2"), "someone-else"));
    ASSERT_FALSE(mismatch);
    EXPECT_TRUE(std::holds_alternative<contracts::ProviderError::Invalid>(mismatch.error().value()))
        << mismatch.error().message();
    auto foreign =
        this->run(calendars.import_ical(this->foreign(this->harness_.calendar()), this->event("e3"), "e3"));
    EXPECT_EQ(error_of(foreign), contracts::ProviderError::auth(contracts::AuthKind::PermissionDenied));
    auto listed = this->run(calendars.sync_calendar(
        this->calendar(), std::nullopt,
        contracts::DateRange{.start = text::Instant{},
                             .end = text::Instant::from_unix(1'900'000'000).value()}));
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_TRUE(listed->created.empty());
}

}  // namespace
}  // namespace quorvane::mail_contract
