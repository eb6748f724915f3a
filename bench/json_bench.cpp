// JSON layer benchmarks: our reader decoding records straight from the text, our generic Value
// parse, and nlohmann-json's DOM parse of the same text; our record writer against nlohmann's
// dump. Every benchmark reports bytes processed (the size of the corpus text), so the ratios read
// off one run.

#include "quorvane/json/json.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bench {

struct Flags {
    bool seen = false;
    bool answered = false;
    bool flagged = false;
    bool deleted = false;
    bool draft = false;
    bool forwarded = false;
    bool junk = false;
};

struct Address {
    std::optional<std::string> name;
    std::string email;
};

struct Message {
    std::string id;
    std::string subject;
    Address from;
    std::vector<Address> to;
    Flags flags;
    std::vector<std::string> keywords;
    quorvane::text::Instant received_at;
    std::uint32_t size = 0;
    std::array<std::uint8_t, 32> fingerprint{};
    std::optional<std::string> preview;
};

}  // namespace bench

namespace quorvane::json {

template <>
struct Codec<bench::Flags> : RecordCodec<bench::Flags> {
    static constexpr std::string_view name = "Flags";
    static constexpr auto fields =
        std::tuple{field("seen", &bench::Flags::seen),       field("answered", &bench::Flags::answered),
                   field("flagged", &bench::Flags::flagged), field("deleted", &bench::Flags::deleted),
                   field("draft", &bench::Flags::draft),     field("forwarded", &bench::Flags::forwarded),
                   field("junk", &bench::Flags::junk)};
};

template <>
struct Codec<bench::Address> : RecordCodec<bench::Address> {
    static constexpr std::string_view name = "Address";
    static constexpr auto fields =
        std::tuple{field("name", &bench::Address::name), field("email", &bench::Address::email)};
};

template <>
struct Codec<bench::Message> : RecordCodec<bench::Message> {
    static constexpr std::string_view name = "Message";
    static constexpr auto fields = std::tuple{
        field("id", &bench::Message::id),
        field("subject", &bench::Message::subject),
        field("from", &bench::Message::from),
        field("to", &bench::Message::to),
        field("flags", &bench::Message::flags),
        field("keywords", &bench::Message::keywords),
        field("received_at", &bench::Message::received_at),
        field("size", &bench::Message::size),
        field("fingerprint", &bench::Message::fingerprint),
        field("preview", &bench::Message::preview),
    };
};

}  // namespace quorvane::json

namespace {

std::vector<bench::Message> make_messages(std::size_t count) {
    std::vector<bench::Message> messages;
    messages.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        bench::Message m;
        m.id = "msg-" + std::to_string(100000 + i);
        m.subject = "Quarterly report " + std::to_string(i) + " \xe2\x80\x93 caf\xc3\xa9 \"draft\"";
        m.from = {std::string("Sender ") + std::to_string(i % 17),
                  "sender" + std::to_string(i % 17) + "@example.test"};
        for (std::size_t r = 0; r < 1 + i % 4; ++r) {
            m.to.push_back(
                {r % 2 == 0 ? std::optional<std::string>("Recipient " + std::to_string(r)) : std::nullopt,
                 "rcpt" + std::to_string(r) + "@example.test"});
        }
        m.flags = {i % 2 == 0, i % 3 == 0, i % 5 == 0, false, i % 7 == 0, false, i % 11 == 0};
        for (std::size_t k = 0; k < i % 5; ++k)
            m.keywords.push_back("$label" + std::to_string(k));
        m.received_at = *quorvane::text::Instant::from_unix(1714550400 + static_cast<std::int64_t>(i) * 61,
                                                            static_cast<std::uint32_t>(i % 3) * 120'000'000);
        m.size = static_cast<std::uint32_t>(1000 + i * 37);
        for (std::size_t b = 0; b < 32; ++b)
            m.fingerprint[b] = static_cast<std::uint8_t>((i * 31 + b * 7) & 0xff);
        if (i % 2 == 1) m.preview = "Hello,\nplease find the figures attached.\tThanks";
        messages.push_back(std::move(m));
    }
    return messages;
}

const std::vector<bench::Message>& messages() {
    static const auto all = make_messages(1000);
    return all;
}

const std::string& corpus() {
    static const std::string text = quorvane::json::to_text(messages());
    return text;
}

void BM_OurReaderIntoRecords(benchmark::State& state) {
    const auto& text = corpus();
    for (auto _ : state) {
        auto records = quorvane::json::from_text<std::vector<bench::Message>>(text);
        if (!records) state.SkipWithError(records.error().message.c_str());
        benchmark::DoNotOptimize(records);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_OurReaderIntoRecords);

void BM_OurReaderIntoValue(benchmark::State& state) {
    const auto& text = corpus();
    for (auto _ : state) {
        auto value = quorvane::json::from_text<quorvane::json::Value>(text);
        if (!value) state.SkipWithError(value.error().message.c_str());
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_OurReaderIntoValue);

void BM_NlohmannParseDom(benchmark::State& state) {
    const auto& text = corpus();
    for (auto _ : state) {
        auto dom = nlohmann::json::parse(text, nullptr, false);
        if (dom.is_discarded()) state.SkipWithError("nlohmann refused the corpus");
        benchmark::DoNotOptimize(dom);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParseDom);

void BM_OurWriterFromRecords(benchmark::State& state) {
    const auto& records = messages();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto text = quorvane::json::to_text(records);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_OurWriterFromRecords);

void BM_NlohmannDump(benchmark::State& state) {
    const auto dom = nlohmann::json::parse(corpus());
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto text = dom.dump();
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_NlohmannDump);

}  // namespace
