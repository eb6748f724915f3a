// Calendar transfer jobs between real accounts, interrupted: a calendar of a Radicale account (tests/peers)
// moved and copied into a workspace account on the scripted JMAP server, a Local Folders calendar moved
// into it and one of its calendars moved into Local Folders. Each job runs in a child process (this test
// binary run again with a filter selecting only the child's test) that the test kills with SIGKILL after
// a random delay, round after round, each round resuming from the journal; the test then lets the job
// finish here. After every kill no source whose copy is not yet verified may be gone, and no destination
// may hold an appointment twice; at the end every appointment is at the destination exactly once, holds
// what its source held, and a move has left nothing at the source.
//
// The delays come from a seeded generator; the seed is printed, and QUORVANE_CRASH_SEED replays one.

#include <quorvane/dav/provider.hpp>
#include <quorvane/jmap/calendar.hpp>
#include <quorvane/jmap/provider.hpp>
#include <quorvane/keychain/memory_keychain.hpp>
#include <quorvane/local/provider.hpp>
#include <quorvane/runtime/runtime.hpp>
#include <quorvane/testing/crash_child.hpp>
#include <quorvane/testing/fake_jmap_server.hpp>
#include <quorvane/testing/peer_env.hpp>
#include <quorvane/testing/radicale_storage.hpp>
#include <quorvane/testing/temp_dir.hpp>
#include <quorvane/testing/test_ca.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "calendar_transfer_fixture.hpp"
#include "quorvane/core/calendar_transfers.hpp"
#include "quorvane/core/core.hpp"
#include "quorvane/core/vault.hpp"
#include "quorvane/json/codec.hpp"
#include "quorvane/store/account_rows.hpp"
#include "quorvane/store/accounts.hpp"
#include "quorvane/store/event_transfers.hpp"

namespace quorvane::core {
namespace {

namespace fs = std::filesystem;
namespace ct = calendar_transfers;
using contracts::AccountKind;
using contracts::LocalId;
using contracts::RemoteRef;
using contracts::TransferStep;

constexpr const char* scenario_variable = "QUORVANE_CALENDAR_CRASH_SCENARIO";
constexpr const char* dir_variable = "QUORVANE_CALENDAR_CRASH_DIR";
constexpr const char* signal_variable = "QUORVANE_CALENDAR_CRASH_FD";
constexpr std::int64_t job = 7;
constexpr std::int64_t source_calendar = 30;
constexpr std::int64_t target_calendar = 40;
// Kill rounds per job, and the longest delay before a kill: most of a run under the sanitizers.
constexpr int kill_rounds = 8;
constexpr int longest_delay_ms = 800;

enum class Side : std::uint8_t { caldav, jmap, local };

struct Scenario {
    std::string name;
    Side source;
    Side destination;
    std::string kind;
    int count;
};

const std::vector<Scenario>& scenarios() {
    static const std::vector<Scenario> all = {
        {"caldav-to-jmap-move", Side::caldav, Side::jmap, "MoveEvents", 10},
        {"caldav-to-jmap-copy", Side::caldav, Side::jmap, "CopyEvents", 6},
        {"local-to-jmap-move", Side::local, Side::jmap, "MoveEvents", 8},
        {"jmap-to-local-move", Side::jmap, Side::local, "MoveEvents", 8},
    };
    return all;
}

const Scenario& scenario_named(const std::string& name) {
    for (const auto& s : scenarios())
        if (s.name == name) return s;
    std::abort();
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string uid_of(const std::string& scenario, int n) {
    return scenario + "-" + std::to_string(n) + "@example.org";
}

// Appointment n: its shape cycles through what real calendars hold.
std::string appointment_text(const std::string& uid, int n) {
    const std::string day = "202604" + std::string(n % 28 + 1 < 10 ? "0" : "") + std::to_string(n % 28 + 1);
    const std::string head = "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20260101T000000Z\r\n";
    std::string body;
    switch (n % 5) {
        case 0:
            body = head + "DTSTART:" + day + "T090000Z\r\nDTEND:" + day + "T100000Z\r\nSUMMARY:Review " +
                   std::to_string(n) +
                   "\r\nLOCATION:Room 4\r\nDESCRIPTION:Agenda\\, notes\\nand more\r\nEND:VEVENT\r\n";
            break;
        case 1:
            body = head + "DTSTART;VALUE=DATE:" + day + "\r\nSUMMARY:Holiday " + std::to_string(n) +
                   "\r\nTRANSP:TRANSPARENT\r\nEND:VEVENT\r\n";
            break;
        case 2:
            body = head + "DTSTART:" + day + "T070000Z\r\nDURATION:PT30M\r\nSUMMARY:Stand-up " +
                   std::to_string(n) + "\r\nRRULE:FREQ=WEEKLY;COUNT=6\r\nEXDATE:" + "202605" + day.substr(6) +
                   "T070000Z\r\nEND:VEVENT\r\n";
            break;
        case 3:
            body = head + "DTSTART:" + day + "T120000Z\r\nDTEND:" + day + "T130000Z\r\nSUMMARY:Meeting " +
                   std::to_string(n) +
                   "\r\nORGANIZER;CN=Bob:mailto:bob@example.org\r\n"
                   "ATTENDEE;CN=Eve;PARTSTAT=ACCEPTED:mailto:eve@example.org\r\nEND:VEVENT\r\n";
            break;
        default:
            body =
                head + "DTSTART:" + day + "T150000Z\r\nDTEND:" + day + "T153000Z\r\nSUMMARY:Call " +
                std::to_string(n) +
                "\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT10M\r\nDESCRIPTION:Soon\r\nEND:VALARM\r\n"
                "END:VEVENT\r\n";
            break;
    }
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other client//EN\r\n" + body + "END:VCALENDAR\r\n";
}

// The accounts of a job's folder: the store, and how to reach the two servers.
struct Accounts {
    store::Store store;
    LocalId local;
    LocalId caldav;
    LocalId workspace;
};

// The connection details of both servers, as the test wrote them beside the profile.
struct Servers {
    std::string radicale_origin;
    std::string radicale_user;
    std::string radicale_password;
    std::string radicale_ca;
    std::string jmap_session_url;
    std::string jmap_ca;
};

Servers servers_of(const fs::path& dir) {
    auto env = quorvane::testing::load_peer_env("QUORVANE_PEER_RADICALE");
    Servers servers;
    if (env) {
        auto& v = env->values;
        servers.radicale_origin = v["tls_base_url"];
        if (servers.radicale_origin.ends_with('/')) servers.radicale_origin.pop_back();
        servers.radicale_user = v["user"];
        servers.radicale_password = v["password"];
        servers.radicale_ca = env->ca_pem;
    }
    servers.jmap_session_url = read_file(dir / "jmap-session-url");
    servers.jmap_ca = read_file(dir / "jmap-ca.pem");
    return servers;
}

// A connected provider for the account on `side`; nullptr when it did not connect.
std::shared_ptr<contracts::Provider> connect(rt::Runtime& runtime, const Servers& servers,
                                             const Accounts& accounts, Side side) {
    switch (side) {
        case Side::local: {
            auto local = local::LocalProvider::create(accounts.store);
            return local ? std::shared_ptr<contracts::Provider>(*local) : nullptr;
        }
        case Side::caldav: {
            auto provider = dav::DavProvider::create(
                accounts.caldav, runtime.executor(),
                tls::Reach{.trust_anchors = tls::TrustAnchors::only(servers.radicale_ca)});
            contracts::AccountSettings settings{.kind = AccountKind::CalDav,
                                                .sync_window = contracts::SyncWindow::All{}};
            settings.endpoints.emplace("caldav_url", servers.radicale_origin + "/");
            auto connected = runtime.block_on(provider->connect(
                settings,
                contracts::Credentials::Password{contracts::SecretString(servers.radicale_user),
                                                 contracts::SecretString(servers.radicale_password)}));
            if (!connected) std::cerr << "CalDAV: " << connected.error().message() << std::endl;
            return connected ? provider : nullptr;
        }
        case Side::jmap: {
            jmap::transport::ClientOptions options;
            options.trust_anchors = tls::TrustAnchors::only(servers.jmap_ca);
            auto provider = jmap::JmapProvider::create(accounts.workspace, runtime.executor(), options);
            contracts::AccountSettings settings{
                .kind = AccountKind::Vantrel,
                .email = "ann@example.com",
                .display_name = "Ann",
                .colour = "#000000",
                .sync_window = contracts::SyncWindow::All{},
                .endpoints = {{"jmap_session_url", servers.jmap_session_url}}};
            auto connected = runtime.block_on(provider->connect(
                settings, contracts::Credentials::Password{contracts::SecretString("user"),
                                                           contracts::SecretString("secret")}));
            if (!connected) std::cerr << "JMAP: " << connected.error().message() << std::endl;
            return connected ? provider : nullptr;
        }
    }
    return nullptr;
}

LocalId account_on(const Accounts& accounts, Side side) {
    switch (side) {
        case Side::local:
            return accounts.local;
        case Side::caldav:
            return accounts.caldav;
        case Side::jmap:
            break;
    }
    return accounts.workspace;
}

// The accounts as the profile stores them: Local Folders, then the CalDAV and the workspace account.
Accounts stored_accounts(const fs::path& dir) {
    auto store = store::Store::open(dir / "profile");
    if (!store) std::abort();
    auto local = local::LocalProvider::create(*store);
    if (!local) std::abort();
    auto listed = store::account_rows::list_accounts(*store);
    if (!listed) std::abort();
    Accounts accounts{*store, (*local)->account_id(), (*local)->account_id(), (*local)->account_id()};
    for (const auto& account : *listed) {
        if (account.kind == AccountKind::CalDav) accounts.caldav = account.id;
        if (account.kind == AccountKind::Vantrel) accounts.workspace = account.id;
    }
    return accounts;
}

// A migration core on the profile: the store, the transfer gate, the clock and Local Folders that a
// transfer works with (a migration core itself never resumes a job).
Core open_core(rt::Runtime& runtime, const fs::path& dir) {
    auto core = runtime.block_on(core::open(
        OpenOptions{.migration = MigrationInput{},
                    .profile_dir = dir / "profile",
                    .vault = std::make_shared<OsKeychain>(std::make_shared<keychain::MemoryKeychain>()),
                    .factory = nullptr}));
    if (!core) std::abort();
    return std::move(*core);
}

ct::ProviderSource providers_of(std::map<LocalId, std::shared_ptr<contracts::Provider>> connected) {
    return [connected = std::move(connected)](
               LocalId account) -> std::expected<std::shared_ptr<contracts::Provider>, CoreError> {
        const auto found = connected.find(account);
        return found == connected.end() ? nullptr : found->second;
    };
}

// The child: connects both accounts, reports that it is about to run the job, runs it to its end and then
// waits for the kill. A failure of the job is written beside the profile for the test to read.
TEST(CalendarTransferCrashChild, DISABLED_RunTheJob) {
    const char* name = std::getenv(scenario_variable);
    const char* dir = std::getenv(dir_variable);
    const char* fd = std::getenv(signal_variable);
    ASSERT_TRUE(name && dir && fd);
    const Scenario& scenario = scenario_named(name);
    rt::Runtime runtime{2, 2};
    const Accounts accounts = stored_accounts(dir);
    const Servers servers = servers_of(dir);
    std::map<LocalId, std::shared_ptr<contracts::Provider>> connected;
    for (const Side side : {scenario.source, scenario.destination}) {
        auto provider = connect(runtime, servers, accounts, side);
        if (!provider) std::abort();
        connected[account_on(accounts, side)] = provider;
    }
    auto core = open_core(runtime, dir);
    const char byte = 1;
    if (::write(std::atoi(fd), &byte, 1) != 1) std::abort();
    auto ran = runtime.block_on(
        ct::run_calendar_transfer(std::move(core), *LocalId::from_row_id(job), providers_of(connected)));
    if (!ran) std::ofstream(fs::path(dir) / "child-error") << ran.error().message;
    for (;;)
        ::pause();
}

std::uint64_t pick_seed() {
    if (const char* given = std::getenv("QUORVANE_CRASH_SEED")) return std::strtoull(given, nullptr, 10);
    return std::random_device{}();
}

class CalendarTransferCrash : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(quorvane::testing::load_peer_env("QUORVANE_PEER_RADICALE"))
            << "QUORVANE_PEER_RADICALE is not set; run this test through ctest";
        jmap_->script([](quorvane::testing::JmapScript& s) {
            s.extra_capabilities[std::string(jmap::calendar::capability)] =
                json::Value(json::Value::Object{});
            s.calendar_store.calendars = {
                quorvane::testing::JmapCalendarStore::calendar("dcal", "Work", true),
                quorvane::testing::JmapCalendarStore::calendar("scal", "Old", true)};
        });
    }

    // The workspace's appointments in calendar `id` by UID, with how often each is there.
    std::map<std::string, int> workspace_uids(const std::string& id) {
        std::map<std::string, int> uids;
        jmap_->script([&](quorvane::testing::JmapScript& s) {
            for (const auto& [event_id, event] : s.calendar_store.events) {
                const auto* members = event.as_object();
                const auto calendars = members->find("calendarIds");
                if (calendars == members->end() || !calendars->second.as_object()->contains(id)) continue;
                ++uids[*members->at("uid").as_string()];
            }
        });
        return uids;
    }

    std::size_t workspace_creates() {
        std::size_t creates = 0;
        jmap_->script([&](quorvane::testing::JmapScript& s) { creates = s.calendar_store.creates; });
        return creates;
    }

    std::string value(const store::Store& store, const std::string& sql) {
        auto connection = store.read_connection();
        EXPECT_TRUE(connection);
        auto statement = (*connection)->prepare(sql);
        EXPECT_TRUE(statement) << statement.error().message;
        auto row = statement->step();
        if (!row || !*row) return "<none>";
        if (statement->column_type(0) == sqlite::ValueType::integer)
            return std::to_string(*statement->int64(0));
        auto text = statement->get<std::optional<std::string>>(0);
        return text ? text->value_or("NULL") : "<error>";
    }

    void run_scenario(const Scenario& scenario, std::mt19937_64& random);

    rt::Runtime runtime_{2, 2};
    std::unique_ptr<quorvane::testing::FakeJmapServer> jmap_ = quorvane::testing::FakeJmapServer::start();
};

void CalendarTransferCrash::run_scenario(const Scenario& scenario, std::mt19937_64& random) {
    quorvane::testing::TempDir dir;
    std::ofstream(dir.path() / "jmap-session-url") << jmap_->session_url();
    std::ofstream(dir.path() / "jmap-ca.pem") << quorvane::testing::TestCa::instance().certificate_pem();
    {
        auto store = store::Store::open(dir.path() / "profile");
        ASSERT_TRUE(store);
        ASSERT_TRUE(local::LocalProvider::create(*store));
        for (const auto& [kind, email] : {std::pair{AccountKind::CalDav, "src@example.org"},
                                          std::pair{AccountKind::Vantrel, "ann@example.com"}}) {
            auto added = store::accounts::insert_account(
                *store,
                contracts::AccountSettings{.kind = kind,
                                           .email = email,
                                           .display_name = "Test",
                                           .colour = "#000000",
                                           .sync_window = contracts::SyncWindow::All{}},
                std::nullopt);
            ASSERT_TRUE(added) << added.error().diagnostic();
        }
    }
    const Accounts accounts = stored_accounts(dir.path());
    const Servers servers = servers_of(dir.path());
    auto source = connect(runtime_, servers, accounts, scenario.source);
    auto destination = connect(runtime_, servers, accounts, scenario.destination);
    ASSERT_TRUE(source && destination);
    const auto& store = accounts.store;

    // The source calendar at its server and in the store, with every appointment the store records.
    std::map<std::string, std::string> texts;  // by UID
    for (int n = 0; n < scenario.count; ++n)
        texts[uid_of(scenario.name, n)] = appointment_text(uid_of(scenario.name, n), n);
    std::optional<contracts::Calendar> from;
    std::vector<LocalId> planned;
    std::int64_t next_event = 300;
    const auto record = [&](const RemoteRef& remote, const std::string& uid, const std::string& text) {
        testing::add_event(store, next_event, *from, remote.remote_id, uid, text, remote.remote_rev);
        planned.push_back(*LocalId::from_row_id(next_event++));
    };
    switch (scenario.source) {
        case Side::caldav: {
            const std::string name = scenario.name + "-" + std::to_string(::getpid());
            std::map<std::string, std::string> items;
            for (const auto& [uid, text] : texts)
                items.emplace(uid.substr(0, uid.find('@')) + ".ics", text);
            auto env = quorvane::testing::load_peer_env("QUORVANE_PEER_RADICALE");
            ASSERT_EQ(quorvane::testing::write_radicale_collection(
                          env->values["storage"], servers.radicale_user + "/" + name,
                          "{\"tag\": \"VCALENDAR\", \"D:displayname\": \"" + name +
                              "\", \"C:supported-calendar-component-set\": \"VEVENT\"}",
                          items),
                      "");
            auto calendars = runtime_.block_on(source->calendar()->list_calendars());
            ASSERT_TRUE(calendars) << calendars.error().message();
            const auto found = std::ranges::find_if(*calendars, [&](const contracts::RemoteCalendar& c) {
                return c.remote.remote_id.find(name) != std::string::npos;
            });
            ASSERT_NE(found, calendars->end());
            from = testing::add_calendar(store, source_calendar, accounts.caldav, found->remote.remote_id);
            auto listed = runtime_.block_on(source->calendar()->sync_calendar(
                found->remote, std::nullopt,
                contracts::DateRange{.start = *text::Instant::from_unix(1'700'000'000),
                                     .end = *text::Instant::from_unix(1'900'000'000)}));
            ASSERT_TRUE(listed) << listed.error().message();
            ASSERT_EQ(listed->created.size(), texts.size());
            for (const auto& event : listed->created) {
                auto exported = runtime_.block_on(source->calendar()->export_ical(event.remote));
                ASSERT_TRUE(exported) << exported.error().message();
                record(event.remote, event.uid, *exported);
            }
            break;
        }
        case Side::local:
            from = testing::add_calendar(store, source_calendar, accounts.local, "transfer-source");
            for (const auto& [uid, text] : texts)
                record(RemoteRef{accounts.local, std::to_string(next_event), std::nullopt}, uid, text);
            break;
        case Side::jmap: {
            from = testing::add_calendar(store, source_calendar, accounts.workspace, "scal");
            for (const auto& [uid, text] : texts) {
                auto imported = runtime_.block_on(source->calendar()->import_ical(from->remote, text, uid));
                ASSERT_TRUE(imported) << imported.error().message();
                auto exported = runtime_.block_on(source->calendar()->export_ical(imported->target));
                ASSERT_TRUE(exported) << exported.error().message();
                record(imported->target, uid, *exported);
            }
            break;
        }
    }
    const bool into_workspace = scenario.destination == Side::jmap;
    const auto target =
        into_workspace ? testing::add_calendar(store, target_calendar, accounts.workspace, "dcal")
                       : testing::add_calendar(store, target_calendar, accounts.local, "transfer-target");
    testing::add_calendar_job(store, job, scenario.kind, target, planned);
    const std::size_t creates_before = workspace_creates();
    const bool move = scenario.kind == "MoveEvents";

    // Whether the source still holds the planned appointment.
    const auto source_holds = [&](const contracts::EventTransferItem& item) {
        if (scenario.source == Side::local)
            return value(store, "SELECT count(*) FROM events WHERE id=" + item.source.id.to_string()) == "1";
        auto exported = runtime_.block_on(source->calendar()->export_ical(item.source.remote));
        return exported.has_value();
    };
    const auto destination_counts = [&] {
        std::map<std::string, int> uids;
        if (into_workspace) {
            // The server holds the other jobs' appointments too.
            for (const auto& [uid, count] : workspace_uids("dcal"))
                if (texts.contains(uid)) uids[uid] = count;
            return uids;
        }
        for (const auto& [uid, text] : texts) {
            const auto count = value(store, "SELECT count(*) FROM events WHERE calendar_id=" +
                                                std::to_string(target_calendar) + " AND uid='" + uid + "'");
            if (count != "0") uids[uid] = std::stoi(count);
        }
        return uids;
    };

    for (int round = 0; round < kill_rounds; ++round) {
        if (value(store, "SELECT state FROM jobs") == "done") break;
        const int delay = std::uniform_int_distribution<int>(0, longest_delay_ms)(random);
        SCOPED_TRACE("round " + std::to_string(round) + ", kill after " + std::to_string(delay) + " ms");
        {
            quorvane::testing::CrashChild child("CalendarTransferCrashChild.DISABLED_RunTheJob",
                                                {scenario_variable, dir_variable, signal_variable},
                                                scenario.name, dir.path());
            ASSERT_TRUE(child.reached());
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            EXPECT_TRUE(child.kill());
        }
        EXPECT_FALSE(fs::exists(dir.path() / "child-error")) << read_file(dir.path() / "child-error");
        auto plan = store::event_transfers::event_transfer_plan(store, *LocalId::from_row_id(job));
        ASSERT_TRUE(plan) << plan.error().diagnostic();
        for (const auto& item : plan->sources) {
            EXPECT_FALSE(item.error) << item.source.uid << ": " << *item.error;
            // A source goes only after its copy is verified (a kill between the deletion and its checkpoint
            // leaves a verified item whose source is gone).
            if (!move || (item.step != TransferStep::staged && item.step != TransferStep::imported)) continue;
            EXPECT_TRUE(source_holds(item)) << item.source.uid << " is gone before its copy was verified";
        }
        for (const auto& [uid, count] : destination_counts())
            EXPECT_EQ(count, 1) << uid;
        std::map<std::string, int> steps;
        for (const auto& item : plan->sources)
            ++steps[json::to_text(item.step)];
        std::cout << scenario.name << ", round " << round << ": killed after " << delay << " ms at";
        for (const auto& [step, count] : steps)
            std::cout << " " << step << " " << count;
        std::cout << std::endl;
    }

    auto finished = runtime_.block_on(
        ct::run_calendar_transfer(open_core(runtime_, dir.path()), *LocalId::from_row_id(job),
                                  providers_of({{account_on(accounts, scenario.source), source},
                                                {account_on(accounts, scenario.destination), destination}})));
    ASSERT_TRUE(finished) << finished.error().message;
    EXPECT_EQ(value(store, "SELECT state||'|'||done||'|'||failed||'|'||ifnull(error,'-') FROM jobs"),
              "done|" + std::to_string(scenario.count) + "|0|-");

    // Every appointment once at the destination, holding what its source held.
    std::map<std::string, int> expected;
    for (const auto& [uid, text] : texts)
        expected[uid] = 1;
    EXPECT_EQ(destination_counts(), expected);
    if (into_workspace) {
        EXPECT_EQ(workspace_creates() - creates_before, texts.size());
    }
    auto plan = store::event_transfers::event_transfer_plan(store, *LocalId::from_row_id(job));
    ASSERT_TRUE(plan);
    for (const auto& item : plan->sources) {
        ASSERT_TRUE(item.target) << item.source.uid;
        auto copy = runtime_.block_on(destination->calendar()->export_ical(*item.target));
        ASSERT_TRUE(copy) << copy.error().message();
        auto copied = ct::document(*copy);
        auto original = ct::document(texts.at(item.source.uid));
        ASSERT_TRUE(copied && original);
        EXPECT_TRUE(ct::verified(*original, *copied, std::vector<std::string>{"ann@example.com"}))
            << item.source.uid;
        EXPECT_EQ(source_holds(item), !move) << item.source.uid;
    }
    EXPECT_EQ(
        value(store, "SELECT count(*) FROM events WHERE calendar_id=" + std::to_string(source_calendar)),
        move ? "0" : std::to_string(scenario.count));
}

TEST_F(CalendarTransferCrash, EveryAppointmentArrivesOnceAndNoSourceGoesBeforeItsCopyIsVerified) {
    const std::uint64_t seed = pick_seed();
    std::cout << "calendar transfer crash seed: " << seed << " (QUORVANE_CRASH_SEED replays it)" << std::endl;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 random(seed);
    for (const auto& scenario : scenarios()) {
        SCOPED_TRACE(scenario.name);
        run_scenario(scenario, random);
    }
}

}  // namespace
}  // namespace quorvane::core
