// Real calendars and address cards from the test suites of other PIM libraries (tests/data/pim)
// migrated through the engine into each real DAV server: the Python icalendar library's calendars
// over CalDAV; evolution-data-server's cards, and SyncEvolution's and DAViCal's, over CardDAV (the
// workspace account's address book, which the account reaches over CardDAV beside its JMAP session).
// Every item either arrives and verifies, or is refused before anything is written with the text the
// copy step's own check gives for it; the few other outcomes are listed below with their reasons.
// The numbers per server are printed.

#include "dav_destination.hpp"
#include "engine_fixture.hpp"

#include <quorvane/migration/engine.hpp>
#include <quorvane/migration/journal.hpp>
#include <quorvane/migration/verification.hpp>
#include <quorvane/testing/build_path.hpp>
#include <quorvane/testing/pim_files.hpp>
#include <quorvane/text/instant.hpp>
#include <quorvane/vcard/card.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;
using migration::model::DataKind;

std::vector<fs::path> suite_files(std::string_view suite, std::string_view extension) {
    return pim_files(beside_executable(QUORVANE_PIM_TEST_DATA) / suite, extension);
}

// The UID a contact source reports: the card's own, or the one its parser derives for a card
// without one.
std::string card_uid(const std::string& text) {
    auto card = vcard::parse(text);
    return card ? card->uid : std::string();
}

// The workspace destination keeps events over JMAP, not CalDAV. To see what each real CalDAV server
// makes of the same events, this run lends the destination's calendar to the program's CalDAV
// provider: the engine writes, reads back and verifies through it as through the destination.
class CaldavAsDestination final : public contracts::Provider {
  public:
    explicit CaldavAsDestination(std::shared_ptr<dav::DavProvider> caldav) : caldav_(std::move(caldav)) {}
    [[nodiscard]] contracts::AccountKind kind() const noexcept override {
        return contracts::AccountKind::Vantrel;
    }
    contracts::Async<contracts::ConnectInfo> connect(contracts::AccountSettings settings,
                                                     contracts::Credentials credentials) override {
        return caldav_->connect(std::move(settings), std::move(credentials));
    }
    asio::awaitable<contracts::CapabilitySet> capabilities() override { return caldav_->capabilities(); }
    [[nodiscard]] contracts::CalendarProvider* calendar() noexcept override { return caldav_->calendar(); }

  private:
    std::shared_ptr<dav::DavProvider> caldav_;
};

// What fails for another reason than the copy step's own refusals, per server ("" for every one).
struct KnownFailure {
    std::string_view peer;
    std::string_view item;
    std::string_view error;
    bool written;  // the copy was written before the difference showed
};
constexpr std::string_view conflict_text = "Item changed or conflicts with existing data";
constexpr std::string_view differs_text =
    "Destination content differs from the source; the original is retained";
constexpr KnownFailure known_failures[] = {
    // The suite gives two different events the UID "123456" (encoding.ics first, then
    // timezoned.ics): the second finds the first at the destination and leaves it as it is.
    {"", "timezoned-0", conflict_text, false},
    // Radicale cuts the URI value of X-APPLE-STRUCTURED-LOCATION at its comma
    // ("geo:52.382762,7.528319" becomes "geo:52.382762") and drops its empty X-TITLE parameter.
    {"radicale", "x_location-0", conflict_text, true},
    // Xandikos writes that comma escaped ("geo:52.382762\,7.528319"), which in a URI value is
    // another URI.
    {"xandikos", "x_location-0", conflict_text, true},

    // SyncEvolution's Yahoo file repeats the UID of a card of its Qt file with other content: the
    // second finds the first at the destination and leaves it as it is.
    {"", "yahoo_contact-8", differs_text, false},
    // Radicale escapes the ";" of a vCard 3.0 GEO ("30.12;-130.34" becomes "30.12\;-130.34"),
    // which turns its two numbers into one text.
    {"radicale", "eds_contact-12", differs_text, true},
    // Apple's address book writes "\:" into X-ABUID values; Radicale stores a backslash more
    // ("\\:"), Cyrus none (":"). Neither is the text that was sent, and the type of an X- value,
    // so whether "\:" escapes anything, is not known.
    {"radicale", "2020-PUT-vcard", differs_text, true},
    {"cyrus", "2020-PUT-vcard", differs_text, true},
    // The same, and Cyrus also reads the bare BASE64 before the photo as a TYPE (TYPE=BASE64), so
    // the photo is no longer base64 data.
    {"radicale", "2014-PUT-vcard", differs_text, true},
    {"cyrus", "2014-PUT-vcard", differs_text, true},
    {"radicale", "2016-PUT-vcard", differs_text, true},
    {"cyrus", "2016-PUT-vcard", differs_text, true},
    // Radicale answers 400 to an ORG whose comma is not escaped; nothing is written.
    {"radicale", "2015-PUT-vcard", "Invalid data or provider response: Mail server rejected the request",
     false},
    // Radicale drops the sixth component of an N, keeps only the first NICKNAME of a list, drops
    // parameters without a value (TEL;X-EVOLUTION-CALLBACK) and writes "\r" as "\\r".
    {"radicale", "2017-PUT-vcard", differs_text, true},
    {"radicale", "2018-PUT-vcard", differs_text, true},
    // Cyrus, asked for the 4.0 form this card was written in, answers it changed (the 3.0 form it
    // gives otherwise carries KEY;ENCODING=b, which the card reader refuses in a 3.0 card).
    {"cyrus", "2017-PUT-vcard", differs_text, true},
    // Cyrus refuses a card with two BDAY lines (valid-address-data); nothing is written.
    {"cyrus", "2018-PUT-vcard",
     "Invalid data or provider response: CardDAV server refused the item: valid-address-data", false},
    // Cyrus quotes the list of an X-CUSTOMPARAM into one value.
    {"cyrus", "2050-PUT-carddavclient-2", differs_text, true},
};

struct Outcome {
    std::size_t items = 0;
    std::size_t verified = 0;
    std::size_t written_then_failed = 0;
    std::map<std::string, std::size_t> refused;  // reason -> count
};

class RealPimFiles : public ::testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        auto opened = DavDestination::open(GetParam(), runtime_, migration::testing::id(2));
        ASSERT_TRUE(opened) << opened.error();
        d_ = std::move(*opened);
        auto opened_journal =
            migration::journal::Journal::open((dir_.path() / "migration.db").string(), clock_);
        ASSERT_TRUE(opened_journal) << opened_journal.error().message();
        journal_ = std::move(*opened_journal);
        FakeOptions options;
        options.kind = contracts::AccountKind::ExchangeEws;
        options.account = migration::testing::id(1);
        options.clock = clock_;
        source_ = FakeProvider::make(options);
    }

    template <class T>
    T run(asio::awaitable<T> work) {
        return runtime_.block_on(std::move(work));
    }

    // One run of the engine over `collection` into `destination`; what became of each item. Every
    // failed item must fail with the copy step's own check of its source, before any write, unless
    // it is one of known_failures for this server.
    Outcome migrate(migration::model::Collection collection, std::shared_ptr<contracts::Provider> destination,
                    const std::map<std::string, std::string>& sources) {
        Outcome out;
        migration::EngineContext context{journal_, source_, std::move(destination), clock_};
        auto started =
            run(migration::journal::start_run(journal_, migration::testing::plan_of({collection})));
        EXPECT_TRUE(started) << started.error().message();
        if (!started) return out;
        auto stepped = run(migration::engine_step(context, *started));
        EXPECT_TRUE(stepped) << stepped.error().message();
        // The run ends: no refusal of one item stops it as a sign-in or server problem.
        auto seen = run(migration::journal::run_view(journal_, *started));
        EXPECT_TRUE(seen && seen->state.starts_with("completed"))
            << (seen ? seen->state + ": " + seen->detail.value_or("") : seen.error().message());
        std::set<std::string_view> expected_known;
        for (const KnownFailure& known : known_failures)
            if ((known.peer.empty() || known.peer == GetParam()) && sources.contains(std::string(known.item)))
                expected_known.insert(known.item);
        std::set<std::string_view> seen_known;
        const std::string rows = migration::journal::testing::journal_rows(
            journal_,
            "SELECT key||char(31)||state||char(31)||coalesce(error,'') FROM items WHERE run=" + *started);
        std::istringstream lines(rows);
        for (std::string line; std::getline(lines, line);) {
            const auto first = line.find('\x1f');
            const auto second = line.find('\x1f', first + 1);
            const std::string key = line.substr(0, first);
            const std::string state = line.substr(first + 1, second - first - 1);
            const std::string error = line.substr(second + 1);
            ++out.items;
            if (state == "verified") {
                ++out.verified;
                continue;
            }
            ++out.refused[error.empty() ? state : error];
            const std::string id = key.substr(key.rfind(':') + 1);
            const auto known = std::ranges::find_if(known_failures, [&](const KnownFailure& k) {
                return (k.peer.empty() || k.peer == GetParam()) && k.item == id;
            });
            if (known != std::end(known_failures)) {
                EXPECT_EQ(error, known->error) << key;
                seen_known.insert(known->item);
                if (known->written) ++out.written_then_failed;
                continue;
            }
            const auto source = sources.find(id);
            if (source == sources.end()) {
                ADD_FAILURE() << key << " has no source";
                continue;
            }
            auto refused = migration::verify::verifiable(collection.kind, source->second);
            EXPECT_FALSE(refused) << key << " failed although its copy could be verified: " << error << "\n"
                                  << source->second;
            if (!refused) {
                EXPECT_EQ(error, refused.error().message()) << key;
            }
        }
        EXPECT_EQ(seen_known, expected_known);
        return out;
    }

    // The cards of `suites` as one address book of the source migrated into the workspace
    // account's address book on the server. A file's only card keeps the file's name as its id, the
    // cards of a file of several are name-1, name-2, ...
    void migrate_address_book(std::initializer_list<std::string_view> suites, std::string_view what) {
        source_->add_address_book("book", "Real cards");
        std::map<std::string, std::string> sources;
        for (const std::string_view suite : suites) {
            for (const fs::path& file : suite_files(suite, ".vcf")) {
                std::vector<std::string> cards = card_resources(pim_file_text(file));
                for (std::size_t n = 0; n < cards.size(); ++n) {
                    const std::string id = cards.size() == 1
                                               ? file.stem().string()
                                               : fmt::format("{}-{}", file.stem().string(), n + 1);
                    source_->add_contact("book", id, cards[n], card_uid(cards[n]));
                    ASSERT_TRUE(sources.emplace(id, std::move(cards[n])).second) << id << " twice";
                }
            }
        }
        const Outcome o = migrate(
            migration::testing::selected(DataKind::Contacts, "book", "Real cards", d_->book().remote_id),
            d_->provider(), sources);
        print(what, o);
        EXPECT_EQ(o.items, sources.size());
        EXPECT_GT(o.verified, 0u);
        // Counted by another client's listing: the provider's own synchronisation stops at a card
        // it cannot read (the 3.0 form Cyrus answers for a 4.0 card with an encoded KEY).
        auto stored = stored_resources(d_->book_path());
        ASSERT_TRUE(stored) << stored.error();
        EXPECT_EQ(*stored, o.verified + o.written_then_failed);
    }

    // The resources in the collection at `path`, as a PROPFIND of depth 1 lists them.
    std::expected<std::size_t, std::string> stored_resources(const std::string& path) {
        auto listed = d_->raw("PROPFIND", path,
                              "<?xml version=\"1.0\"?><d:propfind xmlns:d=\"DAV:\"><d:prop><d:getetag/>"
                              "</d:prop></d:propfind>",
                              "application/xml; charset=utf-8", {{"Depth", "1"}});
        if (!listed) return std::unexpected(listed.error());
        if (listed->status != 207)
            return std::unexpected(fmt::format("PROPFIND {}: {}", path, listed->status));
        static const std::regex href("<(?:[A-Za-z0-9]+:)?href>([^<]*)</(?:[A-Za-z0-9]+:)?href>");
        std::size_t n = 0;
        const std::string& body = listed->body;
        for (auto it = std::sregex_iterator(body.begin(), body.end(), href); it != std::sregex_iterator();
             ++it) {
            const std::string found = (*it)[1];
            if (!found.ends_with(path) && !found.ends_with(path.substr(0, path.size() - 1))) ++n;
        }
        return n;
    }

    static void print(std::string_view what, const Outcome& o) {
        std::cout << GetParam() << " " << what << ": " << o.items << " items, " << o.verified
                  << " migrated and verified, " << o.written_then_failed << " written and then found changed";
        for (const auto& [reason, count] : o.refused)
            std::cout << "; refused x" << count << ": " << reason;
        std::cout << "\n";
    }

    TempDir dir_;
    std::shared_ptr<migration::testing::SteppingClock> clock_ =
        std::make_shared<migration::testing::SteppingClock>(migration::journal::testing::test_now);
    rt::Runtime runtime_{2, 1};
    std::unique_ptr<DavDestination> d_;
    migration::journal::JournalHandle journal_;
    std::shared_ptr<FakeProvider> source_;
};

TEST_P(RealPimFiles, PythonIcalendarCalendarsOverCaldav) {
    source_->add_calendar("cal", "Real calendars");
    std::map<std::string, std::string> sources;
    for (const fs::path& file : suite_files("python-icalendar", ".ics")) {
        std::size_t n = 0;
        for (std::string& resource : calendar_resources(pim_file_text(file))) {
            const std::string id = fmt::format("{}-{}", file.stem().string(), n++);
            source_->add_event("cal", id, resource);
            sources.emplace(id, std::move(resource));
        }
    }
    auto events = d_->events_calendar();
    ASSERT_TRUE(events) << events.error();
    auto account = d_->caldav_account(migration::testing::id(2));
    ASSERT_TRUE(account) << account.error();
    auto calendars = run((*account)->list_calendars());
    ASSERT_TRUE(calendars) << calendars.error().message();
    std::optional<contracts::RemoteRef> target;
    for (const auto& calendar : *calendars)
        if (calendar.remote.remote_id.ends_with(*events)) target = calendar.remote;
    ASSERT_TRUE(target) << "the events calendar was not discovered";

    const Outcome o =
        migrate(migration::testing::selected(DataKind::Calendar, "cal", "Real calendars", target->remote_id),
                std::make_shared<CaldavAsDestination>(*account), sources);
    print("CalDAV, python-icalendar", o);
    EXPECT_EQ(o.items, sources.size());
    EXPECT_GT(o.verified, 0u);
    // Nothing refused was written: the calendar holds the verified events and the copies whose
    // difference only showed once written.
    const contracts::DateRange all{.start = *text::Instant::from_unix(0),
                                   .end = *text::Instant::from_unix(text::Instant::max_unix_seconds)};
    auto stored = run((*account)->sync_calendar(*target, std::nullopt, all));
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(stored->created.size(), o.verified + o.written_then_failed);
}

TEST_P(RealPimFiles, EvolutionDataServerCardsOverCarddav) {
    migrate_address_book({"evolution-data-server"}, "CardDAV, evolution-data-server");
}

// Versioned (3.0 and 4.0) cards as clients write them: SyncEvolution's contacts for Evolution, Qt,
// Yahoo and CardDAV servers, and the cards real clients sent to DAViCal.
TEST_P(RealPimFiles, SyncEvolutionAndDavicalCardsOverCarddav) {
    migrate_address_book({"syncevolution", "davical"}, "CardDAV, SyncEvolution and DAViCal");
}

INSTANTIATE_TEST_SUITE_P(Peers, RealPimFiles, ::testing::Values("radicale", "xandikos", "cyrus"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace quorvane::testing
