#include "quorvane/jmap/push.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::jmap::push {
namespace {

using contracts::ProviderError;

struct Outcome {
    std::size_t notices = 0;
    std::optional<ProviderError> error;
};

Outcome feed_all(std::string_view stream, std::size_t piece) {
    StreamReader reader("A1");
    Outcome out;
    for (std::size_t i = 0; i < stream.size() && !out.error; i += piece) {
        auto items = reader.feed(stream.substr(i, piece));
        out.notices += items.notices;
        out.error = items.error;
    }
    return out;
}

// Every way of cutting a stream in two gives the same notices and the same error.
Outcome feed_split_everywhere(std::string_view stream) {
    const Outcome whole = feed_all(stream, stream.size() + 1);
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        StreamReader reader("A1");
        Outcome out;
        for (std::string_view part : {stream.substr(0, cut), stream.substr(cut)}) {
            if (out.error) break;
            auto items = reader.feed(part);
            out.notices += items.notices;
            out.error = items.error;
        }
        EXPECT_EQ(out.notices, whole.notices) << "cut at " << cut;
        EXPECT_EQ(out.error, whole.error) << "cut at " << cut;
    }
    const Outcome bytes = feed_all(stream, 1);
    EXPECT_EQ(bytes.notices, whole.notices);
    EXPECT_EQ(bytes.error, whole.error);
    return whole;
}

const std::string email_change = R"({"@type":"StateChange","changed":{"A1":{"Email":"s2"}}})";

TEST(PushReader, Events) {
    const struct {
        const char* name;
        std::string stream;
        std::size_t notices;
        std::optional<ProviderError> error;
    } cases[] = {
        {"email_change", "event: state\ndata: " + email_change + "\n\n", 1, std::nullopt},
        {"crlf_lines", "event: state\r\ndata: " + email_change + "\r\n\r\n", 1, std::nullopt},
        {"lone_cr_ends_event", "event: state\ndata: " + email_change + "\n\r", 1, std::nullopt},
        {"calendar_only", R"(event: state
data: {"changed":{"A1":{"CalendarEvent":"s"}}}

)",
         0, std::nullopt},
        {"other_account", R"(event: state
data: {"changed":{"B2":{"Email":"s"}}}

)",
         0, std::nullopt},
        {"empty_account_object", "event: state\ndata: {\"changed\":{\"A1\":{}}}\n\n", 0, std::nullopt},
        {"data_over_two_lines", "event: state\ndata: {\"changed\":\ndata: {\"A1\":{\"Mailbox\":\"m\"}}}\n\n",
         1, std::nullopt},
        {"ping_comment", ": ping\n\n: ping\n", 0, std::nullopt},
        {"no_data", "event: state\n\n", 0, std::nullopt},
        {"other_event_name", "event: ping\ndata: x\n\n", 0, std::nullopt},
        {"bare_event_clears_name", "event: state\nevent\ndata: " + email_change + "\n\n", 0, std::nullopt},
        {"id_and_retry_ignored", "id: 4\nretry: 10\nevent:state\ndata:" + email_change + "\n\n", 1,
         std::nullopt},
        {"empty_data_is_malformed", "event: state\ndata:\n\n", 0,
         ProviderError::invalid("Malformed mail push event")},
        {"not_json", "event: state\ndata: {\n\n", 0, ProviderError::invalid("Malformed mail push event")},
        {"not_utf8", "event: st\xFF\n", 0, ProviderError::invalid("Mail push stream is not UTF-8")},
        {"two_events",
         "event: state\ndata: " + email_change + "\n\nevent: state\ndata: " + email_change + "\n\n", 2,
         std::nullopt},
        {"notice_then_error", "event: state\ndata: " + email_change + "\n\nevent: state\ndata: [\n\n", 1,
         ProviderError::invalid("Malformed mail push event")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = feed_split_everywhere(c.stream);
        EXPECT_EQ(got.notices, c.notices);
        EXPECT_EQ(got.error, c.error);
    }
}

TEST(PushReader, LineLimitAppliesToTheUnfinishedLineOnly) {
    // Many complete lines in one large chunk are fine: only an unfinished line is bounded.
    std::string many;
    while (many.size() < 3 * max_line_bytes)
        many += ": " + std::string(1000, 'p') + "\n";
    many += "event: state\ndata: " + email_change + "\n\n";
    auto ok = feed_all(many, many.size());
    EXPECT_EQ(ok.notices, 1u);
    EXPECT_FALSE(ok.error);

    const std::string longest = ":" + std::string(max_line_bytes - 1, 'x');
    EXPECT_FALSE(feed_all(longest, longest.size()).error);
    EXPECT_FALSE(feed_all(longest + "\n", 7).error);
    const auto too_long = feed_all(longest + "x", 1000);
    EXPECT_EQ(too_long.error, ProviderError::invalid("Mail push line exceeds its size limit"));
}

// An event finished before an overlong line is a notice however the bytes arrive: fed whole, the
// line reader holds its lines beside the overlong remainder when it fails.
TEST(PushReader, AnEventFinishedBeforeAnOverlongLineCounts) {
    const std::string stream =
        "event: state\ndata: " + email_change + "\n\n" + std::string(max_line_bytes + 1, 'x');
    const Outcome whole = feed_all(stream, stream.size());
    EXPECT_EQ(whole.notices, 1u);
    EXPECT_EQ(whole.error, ProviderError::invalid("Mail push line exceeds its size limit"));
    const Outcome bytes = feed_all(stream, 1);
    EXPECT_EQ(bytes.notices, whole.notices);
    EXPECT_EQ(bytes.error, whole.error);
}

TEST(PushReader, EventDataLimit) {
    const std::string value(max_event_bytes / 2, 'd');
    // Two values of 32768 bytes: 32769 collected (with the line feed) plus 32768 reaches the limit.
    const std::string stream = "event: state\ndata: " + value + "\ndata: " + value + "\n";
    EXPECT_EQ(feed_all(stream, 4096).error, ProviderError::invalid("Mail push event exceeds its size limit"));
    const std::string below = "event: state\ndata: " + value + "\ndata: " + value.substr(2) + "\n";
    EXPECT_FALSE(feed_all(below, 4096).error);
}

TEST(PushReader, ContentType) {
    EXPECT_TRUE(event_stream_type("text/event-stream"));
    EXPECT_TRUE(event_stream_type("text/event-stream; charset=utf-8"));
    EXPECT_FALSE(event_stream_type("TEXT/EVENT-STREAM"));
    EXPECT_FALSE(event_stream_type(" text/event-stream"));
    EXPECT_FALSE(event_stream_type("application/json"));
    EXPECT_FALSE(event_stream_type(std::nullopt));
}

}  // namespace
}  // namespace quorvane::jmap::push
