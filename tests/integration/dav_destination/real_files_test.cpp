// Real calendars and address cards from the test suites of other PIM libraries (tests/data/pim)
// migrated through the engine into each real DAV server: the Python icalendar library's calendars
// over CalDAV and evolution-data-server's cards over CardDAV (the workspace account's address book).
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
    source_->add_address_book("book", "Real cards");
    std::map<std::string, std::string> sources;
    for (const fs::path& file : suite_files("evolution-data-server", ".vcf")) {
        std::string card = pim_file_text(file);
        const std::string id = file.stem().string();
        source_->add_contact("book", id, card, card_uid(card));
        sources.emplace(id, std::move(card));
    }
    const Outcome o =
        migrate(migration::testing::selected(DataKind::Contacts, "book", "Real cards", d_->book().remote_id),
                d_->provider(), sources);
    print("CardDAV, evolution-data-server", o);
    EXPECT_EQ(o.items, sources.size());
    EXPECT_GT(o.verified, 0u);
    auto stored = run(d_->provider()->sync_addressbook(d_->book(), std::nullopt));
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(stored->created.size(), o.verified + o.written_then_failed);
}

INSTANTIATE_TEST_SUITE_P(Peers, RealPimFiles, ::testing::Values("radicale", "xandikos", "cyrus"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace quorvane::testing
