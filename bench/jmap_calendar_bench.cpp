// Calendar events of the workspace account: conversion between iCalendar and JSCalendar, and
// imports into the scripted JMAP server on loopback (zero added latency).
//
// Conversion: 200 resources (zones, attendees, an alarm, a meeting link, extra properties; every
// third a weekly series with an excluded date, every fifth of those an override as well) made into
// server objects (calendar_wire::from_ical) and back into text (calendar_wire::to_ical), beside the
// iCalendar parse alone of the same texts (ical::parse, which resolves every time in the zone
// database). Each reports events per second; the conversions add `vs_parse`, their time per event
// divided by the parse's, so the ratio reads off one run. from_ical parses once itself, so its
// ratio is at least 1.
//
// Import: 5,000 events into an empty calendar through JmapProvider::import_ical (one at a time, as
// the migration engine imports them: UID lookup, creation, read back), beside the bare floor of the
// same server: one CalendarEvent/set creation per event through the same transport, the objects
// converted beforehand. The import's row adds `vs_bare_create`, its rate divided by the floor's.
// The scripted server finds an event by UID by visiting every stored event, so the import's rate
// falls as the calendar fills; the bare creations look nothing up.

#include <quorvane/ical/parse.hpp>
#include <quorvane/jmap/calendar.hpp>
#include <quorvane/jmap/provider.hpp>
#include <quorvane/jmap/session.hpp>
#include <quorvane/jmap/transport.hpp>
#include <quorvane/runtime/runtime.hpp>
#include <quorvane/testing/fake_jmap_server.hpp>
#include <quorvane/testing/test_ca.hpp>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace {

using namespace quorvane;

constexpr int conversion_events = 200;
constexpr int import_events = 5000;
const contracts::LocalId account = *contracts::LocalId::from_row_id(1);

// One resource with something of every kind the conversion handles; `i` varies day, UID and shape.
std::string resource(int i) {
    const int day = 1 + i % 28;
    const int month = 1 + i / 28 % 12;
    std::string text = fmt::format(
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//EN\r\n"
        "BEGIN:VEVENT\r\n"
        "UID:bench-{0}@example.com\r\n"
        "DTSTAMP:20240101T000000Z\r\n"
        "SEQUENCE:{0}\r\n"
        "DTSTART;TZID=Europe/Berlin:2024{1:02}{2:02}T100000\r\n"
        "DTEND;TZID=Europe/Berlin:2024{1:02}{2:02}T113000\r\n"
        "SUMMARY:Planning meeting number {0}\r\n"
        "DESCRIPTION:Agenda:\\n1. Review of the last sprint\\, with notes\\n2. Planning of the next one "
        "and a\r\n"
        "  long line that the producer folded\\n\r\n"
        "LOCATION:Room {0}\r\n"
        "ORGANIZER;CN=Olga Organiser:mailto:olga@example.com\r\n"
        "ATTENDEE;CN=Ann;ROLE=REQ-PARTICIPANT;PARTSTAT=ACCEPTED:mailto:ann@example.com\r\n"
        "ATTENDEE;CN=Bob;ROLE=OPT-PARTICIPANT;PARTSTAT=TENTATIVE;RSVP=TRUE:mailto:bob@example.com\r\n"
        "ATTENDEE;CN=Cem;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:cem@example.com\r\n"
        "CATEGORIES:Work,Planning\r\n"
        "X-MICROSOFT-CDO-BUSYSTATUS:BUSY\r\n"
        "CONFERENCE;VALUE=URI;FEATURE=VIDEO:https://meet.example.com/room-{0}\r\n",
        i, month, day);
    const bool series = i % 3 == 0;
    if (series)
        text += "RRULE:FREQ=WEEKLY;BYDAY=MO,WE;COUNT=10\r\nEXDATE;TZID=Europe/Berlin:20241209T100000\r\n";
    text +=
        "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Reminder\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n"
        "END:VEVENT\r\n";
    if (series && i % 5 == 0)
        text += fmt::format(
            "BEGIN:VEVENT\r\nUID:bench-{0}@example.com\r\nDTSTAMP:20240101T000000Z\r\n"
            "RECURRENCE-ID;TZID=Europe/Berlin:20241211T100000\r\n"
            "DTSTART;TZID=Europe/Berlin:20241211T140000\r\nDTEND;TZID=Europe/Berlin:20241211T153000\r\n"
            "SUMMARY:Planning meeting number {0} (afternoon)\r\nEND:VEVENT\r\n",
            i);
    return text + "END:VCALENDAR\r\n";
}

const std::vector<std::string>& resources(int count) {
    static std::map<int, std::vector<std::string>> made;
    auto [it, added] = made.try_emplace(count);
    if (added)
        for (int i = 0; i < count; ++i)
            it->second.push_back(resource(i));
    return it->second;
}

const std::vector<json::Value>& objects(int count) {
    static std::map<int, std::vector<json::Value>> made;
    auto [it, added] = made.try_emplace(count);
    if (added)
        for (const std::string& text : resources(count)) {
            auto event = jmap::calendar_wire::from_ical(text);
            if (!event) return it->second;
            it->second.push_back(std::move(*event));
        }
    return it->second;
}

// Seconds per event of a finished benchmark, by name, for the ratios of the rows after it.
std::map<std::string, double>& per_event() {
    static std::map<std::string, double> times;
    return times;
}

void finish(benchmark::State& state, const std::string& name, std::chrono::duration<double> elapsed,
            std::int64_t events_per_iteration, const char* baseline, const char* counter) {
    const std::int64_t events = state.iterations() * events_per_iteration;
    state.SetItemsProcessed(events);
    const double seconds = elapsed.count() / static_cast<double>(events);
    per_event()[name] = seconds;
    if (baseline == nullptr) return;
    if (auto it = per_event().find(baseline); it != per_event().end())
        state.counters[counter] = seconds / it->second;
}

void BM_IcalParse(benchmark::State& state) {
    const auto& texts = resources(conversion_events);
    for (const std::string& text : texts)
        if (!ical::parse(text, ical::TimeZone::utc())) return state.SkipWithError("text refused");
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        for (const std::string& text : texts) {
            auto document = ical::parse(text, ical::TimeZone::utc());
            benchmark::DoNotOptimize(document);
        }
    finish(state, "parse", std::chrono::steady_clock::now() - start, conversion_events, nullptr, nullptr);
}

void BM_IcalToJscalendar(benchmark::State& state) {
    const auto& texts = resources(conversion_events);
    if (objects(conversion_events).size() != texts.size()) return state.SkipWithError("text refused");
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        for (const std::string& text : texts) {
            auto event = jmap::calendar_wire::from_ical(text);
            benchmark::DoNotOptimize(event);
        }
    finish(state, "to_jscalendar", std::chrono::steady_clock::now() - start, conversion_events, "parse",
           "vs_parse");
}

void BM_JscalendarToIcal(benchmark::State& state) {
    const auto& events = objects(conversion_events);
    if (events.size() != conversion_events) return state.SkipWithError("text refused");
    for (const json::Value& event : events)
        if (!jmap::calendar_wire::to_ical(event)) return state.SkipWithError("object refused");
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        for (const json::Value& event : events) {
            auto text = jmap::calendar_wire::to_ical(event);
            benchmark::DoNotOptimize(text);
        }
    finish(state, "to_ical", std::chrono::steady_clock::now() - start, conversion_events, "parse",
           "vs_parse");
}

// The scripted server with one writable calendar, made once for both import benchmarks.
struct Server {
    Server() {
        server->script([](testing::JmapScript& s) {
            s.extra_capabilities[std::string(jmap::calendar::capability)] =
                json::Value(json::Value::Object{});
            s.calendar_store.calendars = {testing::JmapCalendarStore::calendar("cal", "Work", true)};
        });
    }

    // An empty calendar, as before the first import.
    void empty() {
        server->script([](testing::JmapScript& s) {
            s.calendar_store.events.clear();
            s.calendar_store.changes.clear();
        });
    }

    [[nodiscard]] std::size_t stored() {
        std::size_t count = 0;
        server->script([&](testing::JmapScript& s) { count = s.calendar_store.events.size(); });
        return count;
    }

    contracts::AccountSettings settings() const {
        return {.kind = contracts::AccountKind::Vantrel,
                .email = "user@example.com",
                .display_name = "user@example.com",
                .colour = "#2f6db5",
                .sync_window = contracts::SyncWindow::All{},
                .endpoints = {{"jmap_session_url", server->session_url()}}};
    }

    static contracts::Credentials password() {
        return contracts::Credentials::Password{contracts::SecretString("user"),
                                                contracts::SecretString("secret")};
    }

    static jmap::transport::ClientOptions options() {
        jmap::transport::ClientOptions o;
        o.trust_anchors = tls::TrustAnchors::only(testing::TestCa::instance().certificate_pem());
        return o;
    }

    std::unique_ptr<testing::FakeJmapServer> server = testing::FakeJmapServer::start();
};

Server& server() {
    static Server instance;
    return instance;
}

// The bare floor: one CalendarEvent/set creation per event, the objects converted beforehand.
void BM_BareCreate(benchmark::State& state) {
    const auto& events = objects(import_events);
    if (events.size() != import_events) return state.SkipWithError("text refused");
    rt::Runtime runtime(2, 1);
    json::Value document;
    server().server->script([&](testing::JmapScript& s) { document = s.session(); });
    auto session_url = url::Url::parse(server().server->session_url());
    auto session = jmap::Session::parse(document, *session_url, server().settings());
    auto client = jmap::transport::client(runtime.executor(), Server::options());
    if (!session_url || !session || !client) return state.SkipWithError("no connection");
    const auto connection =
        std::make_shared<const jmap::transport::Connection>(std::move(*session), Server::password(), *client);
    std::vector<json::Value> requests;
    for (const json::Value& event : events) {
        json::Value object = event;
        (*object.as_object())["calendarIds"] = json::Value::Object{{"cal", json::Value(true)}};
        requests.emplace_back(json::Value::Object{
            {"create", json::Value(json::Value::Object{{"quorvane", std::move(object)}})}});
    }
    std::chrono::steady_clock::duration elapsed{};
    for (auto _ : state) {
        state.PauseTiming();
        server().empty();
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        for (const json::Value& request : requests) {
            auto created = runtime.block_on(
                connection->call("CalendarEvent/set", request,
                                 std::vector<std::string>{std::string(jmap::calendar::capability)}));
            if (!created || !created->find("created")) return state.SkipWithError("a creation failed");
        }
        elapsed += std::chrono::steady_clock::now() - start;
    }
    if (server().stored() != import_events) return state.SkipWithError("events missing");
    finish(state, "bare_create", elapsed, import_events, nullptr, nullptr);
}

void BM_Import(benchmark::State& state) {
    const auto& texts = resources(import_events);
    rt::Runtime runtime(2, 1);
    auto provider = jmap::JmapProvider::create(account, runtime.executor(), Server::options());
    auto info = runtime.block_on(provider->connect(server().settings(), Server::password()));
    if (!info) return state.SkipWithError("no connection");
    const contracts::RemoteRef calendar{account, "cal", std::nullopt};
    std::chrono::steady_clock::duration elapsed{};
    for (auto _ : state) {
        state.PauseTiming();
        server().empty();
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < import_events; ++i) {
            auto imported = runtime.block_on(
                provider->import_ical(calendar, texts[i], fmt::format("bench-{}@example.com", i)));
            if (!imported || imported->kind != contracts::ImportKind::Imported)
                return state.SkipWithError("an import failed");
        }
        elapsed += std::chrono::steady_clock::now() - start;
    }
    if (server().stored() != import_events) return state.SkipWithError("events missing");
    finish(state, "import", elapsed, import_events, nullptr, nullptr);
    if (auto it = per_event().find("bare_create"); it != per_event().end())
        state.counters["vs_bare_create"] = it->second / per_event()["import"];
}

}  // namespace

// Baselines first: the rows after them divide by their times.
BENCHMARK(BM_IcalParse)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IcalToJscalendar)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JscalendarToIcal)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareCreate)->UseRealTime()->Iterations(2)->Unit(benchmark::kSecond);
BENCHMARK(BM_Import)->UseRealTime()->Iterations(2)->Unit(benchmark::kSecond);
