// iCalendar benchmarks: quorvane::ical::parse and transfer::transfer_matches (a text against
// itself: two parses, the transfer models and the extra lines of both) on calendars of one, 500
// and 1,000 events, against libical parsing the same text into its component tree and writing it
// back as text. libical builds a tree and serialises it without validating events or resolving
// times; our parse also resolves every time in the zone database and reads the metadata, so the
// libical figure is a floor rather than an equal task. CalendarDocument::restore_conference_properties
// puts the meeting lines of every event back into a copy that lost them; it walks both texts, so
// it is set beside parse of the same text and beside libical. The ratios are printed after the
// table, from the same run.

#include <benchmark/benchmark.h>

#include <libical/ical.h>

#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "quorvane/ical/parse.hpp"
#include "quorvane/ical/transfer.hpp"

namespace {

// One event with something of every kind the comparison reads; `i` varies day, UID and rule.
std::string event(int i) {
    const int day = 1 + i % 28;
    const int month = 1 + i / 28 % 12;
    std::string text = fmt::format(
        "BEGIN:VEVENT\r\n"
        "UID:bench-{0}@example.com\r\n"
        "DTSTAMP:20240101T000000Z\r\n"
        "SEQUENCE:{0}\r\n"
        "DTSTART;TZID=Europe/Berlin:2024{1:02}{2:02}T100000\r\n"
        "DTEND;TZID=Europe/Berlin:2024{1:02}{2:02}T113000\r\n"
        "SUMMARY:Planning meeting number {0}\r\n"
        "DESCRIPTION:Agenda:\\n1. Review of the last sprint\\, with notes\\n2. Planning of the next one and "
        "a\r\n"
        "  long line that the producer folded\\n\r\n"
        "LOCATION:Room {0}\r\n"
        "ORGANIZER;CN=Olga Organiser:mailto:olga@example.com\r\n"
        "ATTENDEE;CN=Ann;ROLE=REQ-PARTICIPANT;PARTSTAT=ACCEPTED:mailto:ann@example.com\r\n"
        "ATTENDEE;CN=Bob;ROLE=OPT-PARTICIPANT;PARTSTAT=TENTATIVE;RSVP=TRUE:mailto:bob@example.com\r\n"
        "ATTENDEE;CN=Cem;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:cem@example.com\r\n"
        "CATEGORIES:Work,Planning\r\n"
        "X-MICROSOFT-CDO-BUSYSTATUS:BUSY\r\n"
        "CONFERENCE;VALUE=URI;FEATURE=VIDEO:https://meet.example.com/room-{0}\r\n"
        "X-VANTREL-MEET-ROOM:room-{0}\r\n",
        i, month, day);
    if (i % 3 == 0)
        text += "RRULE:FREQ=WEEKLY;BYDAY=MO,WE;COUNT=10\r\nEXDATE;TZID=Europe/Berlin:20240708T100000\r\n";
    text +=
        "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Reminder\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n"
        "END:VEVENT\r\n";
    return text;
}

std::string calendar_of(int events) {
    std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//EN\r\n";
    for (int i = 0; i < events; ++i)
        text += event(i);
    return text + "END:VCALENDAR\r\n";
}

const std::string& text_of(int events) {
    static std::map<int, std::string> texts;
    auto [it, added] = texts.try_emplace(events);
    if (added) it->second = calendar_of(events);
    return it->second;
}

void finish(benchmark::State& state, const std::string& text) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(text.size()));
    state.counters["bytes"] = static_cast<double>(text.size());
}

void bm_parse(benchmark::State& state) {
    const std::string& text = text_of(static_cast<int>(state.range(0)));
    if (!quorvane::ical::parse(text, quorvane::ical::TimeZone::utc()))
        return state.SkipWithError("text refused");
    for (auto _ : state) {
        auto document = quorvane::ical::parse(text, quorvane::ical::TimeZone::utc());
        benchmark::DoNotOptimize(document);
    }
    finish(state, text);
}

void bm_transfer_matches(benchmark::State& state) {
    const std::string& text = text_of(static_cast<int>(state.range(0)));
    if (quorvane::ical::transfer::transfer_matches(text, text) != true)
        return state.SkipWithError("no match");
    for (auto _ : state) {
        auto matches = quorvane::ical::transfer::transfer_matches(text, text);
        benchmark::DoNotOptimize(matches);
    }
    finish(state, text);
}

// The calendar as a writer that drops meeting lines would store it.
std::string without_meeting_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const std::size_t newline = text.find('\n');
        const std::string_view line =
            text.substr(0, newline == std::string_view::npos ? text.size() : newline + 1);
        text.remove_prefix(line.size());
        if (!line.starts_with("CONFERENCE") && !line.starts_with("X-VANTREL-MEET-ROOM")) out += line;
    }
    return out;
}

void bm_restore_conference_properties(benchmark::State& state) {
    const std::string& text = text_of(static_cast<int>(state.range(0)));
    const auto source = quorvane::ical::parse(text, quorvane::ical::TimeZone::utc());
    const auto stripped = quorvane::ical::parse(without_meeting_lines(text), quorvane::ical::TimeZone::utc());
    if (!source || !stripped) return state.SkipWithError("text refused");
    const auto restored = stripped->restore_conference_properties(*source);
    // The lines come back at the end of each event, so the sizes agree where the texts do not.
    if (!restored || restored->size() != text.size())
        return state.SkipWithError("meeting lines not restored");
    for (auto _ : state) {
        auto repaired = stripped->restore_conference_properties(*source);
        benchmark::DoNotOptimize(repaired);
    }
    finish(state, text);
}

void bm_libical_parse_serialise(benchmark::State& state) {
    const std::string& text = text_of(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        icalcomponent* calendar = icalparser_parse_string(text.c_str());
        char* written = icalcomponent_as_ical_string_r(calendar);
        benchmark::DoNotOptimize(written);
        icalmemory_free_buffer(written);
        icalcomponent_free(calendar);
    }
    finish(state, text);
}

// The console table as usual, and each iteration run's real time kept for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                times_[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }

    void print_ratios() const {
        for (const std::string_view size : {"1", "500", "1000"}) {
            for (const std::string_view ours :
                 {"bm_parse", "bm_transfer_matches", "bm_restore_conference_properties"}) {
                ratio(ours, "bm_libical_parse_serialise", "libical parse+serialise", size);
            }
            ratio("bm_restore_conference_properties", "bm_parse", "our parse", size);
        }
    }

  private:
    void ratio(std::string_view ours, std::string_view baseline, std::string_view label,
               std::string_view size) const {
        const auto measured = times_.find(fmt::format("{}/{}", ours, size));
        const auto against = times_.find(fmt::format("{}/{}", baseline, size));
        if (measured == times_.end() || against == times_.end()) return;
        std::printf("%s/%s : %s = %.2f\n", std::string(ours).c_str(), std::string(size).c_str(),
                    std::string(label).c_str(), measured->second / against->second);
    }

    std::map<std::string, double> times_;
};

}  // namespace

// Event counts; every benchmark reports microseconds so that the times compare directly.
BENCHMARK(bm_parse)->Arg(1)->Arg(500)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(bm_transfer_matches)->Arg(1)->Arg(500)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(bm_restore_conference_properties)->Arg(1)->Arg(500)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(bm_libical_parse_serialise)->Arg(1)->Arg(500)->Arg(1000)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}
