#include "quorvane/migration/verification.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::migration {
namespace {

using model::DataKind;

constexpr std::string_view differs = "Destination content differs from the source; the original is retained";

const std::string card =
    "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:urn:uuid:1\r\nFN:Ann Example\r\n"
    "EMAIL;TYPE=work:ann@example.test\r\nREV:20240101T000000Z\r\nPRODID:-//Old//EN\r\n"
    "END:VCARD\r\n";

const std::string task =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Old//EN\r\nBEGIN:VTODO\r\nUID:t1\r\n"
    "DTSTAMP:20240101T000000Z\r\nSUMMARY:Pay rent\r\nSEQUENCE:1\r\nEND:VTODO\r\n"
    "END:VCALENDAR\r\n";

const std::string event =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Old//EN\r\nBEGIN:VEVENT\r\nUID:e1\r\n"
    "DTSTAMP:20240101T000000Z\r\nDTSTART:20240105T100000Z\r\nDTEND:20240105T110000Z\r\n"
    "SUMMARY:Review\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";

std::string replace(std::string text, std::string_view from, std::string_view to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// The card with `lines` added right before its END line.
std::string card_with(std::string_view lines) {
    return replace(card, "END:VCARD", std::string(lines) + "\r\nEND:VCARD");
}

std::string lf_only(std::string text) {
    std::erase(text, '\r');
    return text;
}

// "" stands for a match.
std::string outcome(DataKind kind, std::string_view source, std::string_view destination) {
    auto r = verify::resource(kind, source, destination);
    if (r) return "";
    return r.error().message();
}

TEST(VerifyResource, MatchesAndDifferences) {
    const std::string s_differs(differs);
    const struct {
        const char* name;
        DataKind kind;
        std::string source;
        std::string destination;
        std::string want;
    } cases[] = {
        {"mail_never_here", DataKind::Mail, "same", "same", s_differs},
        {"card_same", DataKind::Contacts, card, card, ""},
        {"card_rev_prodid_changed", DataKind::Contacts, card,
         replace(replace(card, "REV:20240101T000000Z", "REV:20250101T000000Z"), "PRODID:-//Old//EN",
                 "PRODID:-//New//EN"),
         ""},
        {"card_created_and_modified_added", DataKind::Contacts, card,
         card_with("CREATED:20240101T000000Z\r\nLAST-MODIFIED:20240102T000000Z"), ""},
        {"card_reordered", DataKind::Contacts, card,
         replace(replace(card, "FN:Ann Example\r\n", ""), "END:VCARD", "FN:Ann Example\r\nEND:VCARD"), ""},
        {"card_folded_with_space", DataKind::Contacts, card,
         replace(card, "FN:Ann Example", "FN:Ann Ex\r\n ample"), ""},
        {"card_folded_with_tab", DataKind::Contacts, card,
         replace(card, "FN:Ann Example", "F\r\n\tN:Ann Example"), ""},
        {"card_unfold_removes_one_char_only", DataKind::Contacts, card,
         replace(card, "FN:Ann Example", "FN:Ann\r\n  Example"), ""},
        {"card_unfold_keeps_second_space", DataKind::Contacts, card,
         replace(card, "FN:Ann Example", "FN:Ann \r\n  Example"), s_differs},
        {"card_lf_endings", DataKind::Contacts, card, lf_only(card), ""},
        {"card_no_final_break", DataKind::Contacts, card, card.substr(0, card.size() - 2), ""},
        {"card_value_case", DataKind::Contacts, card, replace(card, "FN:Ann Example", "FN:ann example"),
         s_differs},
        {"card_space_in_line", DataKind::Contacts, card, replace(card, "FN:Ann Example", "FN:Ann  Example"),
         s_differs},
        // What a server that stores the card again rewrites without changing it (Radicale sorts the
        // parameters and drops quotes, Cyrus drops quotes), each beside a real difference.
        {"card_parameter_order", DataKind::Contacts,
         replace(card, "EMAIL;TYPE=work:", "EMAIL;TYPE=work;PREF=1:"),
         replace(card, "EMAIL;TYPE=work:", "EMAIL;PREF=1;TYPE=work:"), ""},
        {"card_parameter_dropped", DataKind::Contacts,
         replace(card, "EMAIL;TYPE=work:", "EMAIL;TYPE=work;PREF=1:"), card, s_differs},
        {"card_quotes_the_value_needs_not", DataKind::Contacts,
         card_with("PHOTO;TYPE=\"jpeg\";ENCODING=b:aGk="), card_with("PHOTO;ENCODING=b;TYPE=jpeg:aGk="), ""},
        {"card_parameter_value_changed", DataKind::Contacts, card_with("PHOTO;TYPE=\"jpeg\";ENCODING=b:aGk="),
         card_with("PHOTO;ENCODING=b;TYPE=png:aGk="), s_differs},
        {"card_quoted_comma_is_one_value", DataKind::Contacts,
         replace(card, "EMAIL;TYPE=work:", "EMAIL;X-TAG=\"a,b\":"),
         replace(card, "EMAIL;TYPE=work:", "EMAIL;X-TAG=a,b:"), s_differs},
        {"card_parameter_name_case", DataKind::Contacts, card,
         replace(card, "EMAIL;TYPE=work:", "EMAIL;type=work:"), ""},
        // What CardDAV servers write back for a card they stored unchanged in meaning (Radicale,
        // Cyrus), beside changes of meaning they were seen to make.
        {"card_type_list_written_repeated", DataKind::Contacts,
         replace(card, "EMAIL;TYPE=work:", "EMAIL;TYPE=work,pref:"),
         replace(card, "EMAIL;TYPE=work:", "EMAIL;TYPE=work;TYPE=pref:"), ""},
        {"card_type_value_dropped", DataKind::Contacts,
         replace(card, "EMAIL;TYPE=work:", "EMAIL;TYPE=work,pref:"), card, s_differs},
        {"card_property_name_case", DataKind::Contacts, card_with("item1.X-ABLabel:Work"),
         card_with("ITEM1.X-ABLABEL:Work"), ""},
        {"card_n_padded", DataKind::Contacts, card_with("N:Example"), card_with("N:Example;;;;"), ""},
        {"card_n_component_lost", DataKind::Contacts, card_with("N:Example;Ann;;;;Esq."),
         card_with("N:Example;Ann;;;"), s_differs},
        {"card_org_comma_escaped", DataKind::Contacts, card_with("ORG:Suy, Van Houtte;;"),
         card_with("ORG:Suy\\, Van Houtte"), ""},
        {"card_n_list_escaped_into_one", DataKind::Contacts, card_with("N:Example;Ann;Joseph,Klaus;;"),
         card_with("N:Example;Ann;Joseph\\,Klaus;;"), s_differs},
        {"card_photo_encoding_respelled", DataKind::Contacts, card_with("PHOTO;BASE64:\r\n  aGk=\r\n  aGk="),
         card_with("PHOTO;ENCODING=B:aGk=aGk="), ""},
        {"card_photo_encoding_made_type", DataKind::Contacts, card_with("PHOTO;BASE64:aGk="),
         card_with("PHOTO;TYPE=BASE64:aGk="), s_differs},
        {"card_geo_separator_escaped", DataKind::Contacts, card_with("GEO:30.12;-130.34"),
         card_with("GEO:30.12\\;-130.34"), s_differs},
        {"card_version_changed", DataKind::Contacts, card, replace(card, "VERSION:4.0", "VERSION:3.0"),
         s_differs},
        {"card_parameter_value_case_counts", DataKind::Contacts,
         replace(card, "EMAIL;TYPE=work:", "EMAIL;X-TAG=a:"),
         replace(card, "EMAIL;TYPE=work:", "EMAIL;X-TAG=A:"), s_differs},
        {"card_quoted_colon_in_value", DataKind::Contacts,
         replace(card, "EMAIL;TYPE=work:", "EMAIL;X-URI=\"a:b\";TYPE=work:"),
         replace(card, "EMAIL;TYPE=work:", "EMAIL;TYPE=work;X-URI=\"a:b\":"), ""},
        {"card_blank_line_added", DataKind::Contacts, card,
         replace(card, "FN:Ann Example\r\n", "FN:Ann Example\r\n\r\n"), s_differs},
        {"card_line_repeated", DataKind::Contacts, card,
         replace(card, "FN:Ann Example\r\n", "FN:Ann Example\r\nNOTE:x\r\nNOTE:x\r\n"), s_differs},
        {"card_lower_case_ignored_name_compared", DataKind::Contacts, card_with("rev:1"), card_with("rev:2"),
         s_differs},
        {"card_grouped_ignored_name_compared", DataKind::Contacts, card_with("item1.REV:1"),
         card_with("item1.REV:2"), s_differs},
        {"card_uid_compared", DataKind::Contacts, card, replace(card, "UID:urn:uuid:1", "UID:urn:uuid:2"),
         s_differs},
        // Written with the UID the parser made up for it, right after VERSION.
        {"card_without_uid_as_written", DataKind::Contacts, replace(card, "UID:urn:uuid:1\r\n", ""),
         replace(card, "UID:urn:uuid:1",
                 "UID:urn:sha256:" +
                     contracts::Fingerprint::sha256(replace(card, "UID:urn:uuid:1\r\n", "")).hex()),
         ""},
        {"card_without_uid_stored_without", DataKind::Contacts, replace(card, "UID:urn:uuid:1\r\n", ""),
         replace(card, "UID:urn:uuid:1\r\n", ""), s_differs},
        {"card_without_uid_other_uid", DataKind::Contacts, replace(card, "UID:urn:uuid:1\r\n", ""), card,
         s_differs},
        {"task_same", DataKind::Tasks, task, task, ""},
        // A stored calendar object carries no METHOD.
        {"task_method_not_stored", DataKind::Tasks, replace(task, "PRODID", "METHOD:PUBLISH\r\nPRODID"), task,
         ""},
        {"task_stamps_changed", DataKind::Tasks, task,
         replace(replace(task, "DTSTAMP:20240101T000000Z", "DTSTAMP:20250101T000000Z"), "SEQUENCE:1",
                 "SEQUENCE:2\r\nLAST-MODIFIED:20250101T000000Z"),
         ""},
        {"task_summary_changed", DataKind::Tasks, task, replace(task, "Pay rent", "Pay Rent"), s_differs},
        // iCalendar names are case-insensitive; their values are not.
        {"task_destination_upper_cases_names", DataKind::Tasks,
         replace(replace(task, "SUMMARY:", "Summary;x-lang=en:"), "SEQUENCE:1", "sequence:1"),
         replace(task, "SUMMARY:", "SUMMARY;X-LANG=en:"), ""},
        {"task_parameter_value_case_counts", DataKind::Tasks, replace(task, "SUMMARY:", "SUMMARY;X-LANG=en:"),
         replace(task, "SUMMARY:", "SUMMARY;X-LANG=EN:"), s_differs},
        {"event_same", DataKind::Calendar, event, event, ""},
        {"event_destination_upper_cases_names", DataKind::Calendar,
         replace(replace(replace(event, "BEGIN:VEVENT", "Begin:Vevent"), "SUMMARY:Review",
                         "Summary:Review\r\nLocation:Room 1\r\nx-note;x-kind=a:b"),
                 "END:VEVENT", "End:vevent"),
         replace(event, "SUMMARY:Review", "SUMMARY:Review\r\nLOCATION:Room 1\r\nX-NOTE;X-KIND=a:b"), ""},
        {"event_location_value_case_counts", DataKind::Calendar,
         replace(event, "SUMMARY:Review", "Location:Room 1"),
         replace(event, "SUMMARY:Review", "LOCATION:ROOM 1"), s_differs},
        {"event_moved", DataKind::Calendar, event,
         replace(event, "DTSTART:20240105T100000Z", "DTSTART:20240105T090000Z"), s_differs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(c.kind, c.source, c.destination), c.want);
    }
}

TEST(VerifyResource, UnparsableTextsAreContentFailures) {
    const std::string not_a_card = "hello";
    const std::string two_cards = card + card;
    const struct {
        const char* name;
        DataKind kind;
        std::string source;
        std::string destination;
    } cases[] = {
        {"destination_not_a_card", DataKind::Contacts, card, not_a_card},
        {"source_reported_first", DataKind::Contacts, two_cards, not_a_card},
        {"destination_two_cards", DataKind::Contacts, card, two_cards},
        {"task_destination_broken", DataKind::Tasks, task, "BEGIN:VCALENDAR\r\n"},
        {"event_destination_broken", DataKind::Calendar, event, "BEGIN:VCALENDAR\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = verify::resource(c.kind, c.source, c.destination);
        ASSERT_FALSE(r);
        ASSERT_TRUE(r.error().is<Error::Content>()) << r.error().message();
        EXPECT_TRUE(r.error().provider_error()->is<contracts::ProviderError::Invalid>())
            << r.error().message();
    }
    // The source's own failure wins when both fail.
    auto both = verify::resource(DataKind::Contacts, "", "hello");
    auto source_only = verify::resource(DataKind::Contacts, "", card);
    ASSERT_FALSE(both);
    ASSERT_FALSE(source_only);
    EXPECT_EQ(both.error(), source_only.error());
}

TEST(ContentLines, Normalisation) {
    using Lines = std::vector<std::string>;
    const struct {
        const char* name;
        std::string_view text;
        Lines want;
    } cases[] = {
        {"empty", "", {}},
        {"sorted_by_bytes", "b\r\nB\r\na\r\nab\r\n", {"B", "a", "ab", "b"}},
        {"last_line_without_break", "A\nB", {"A", "B"}},
        {"trailing_cr_kept_on_last_line", "A\r\nB\r", {"A", "B\r"}},
        {"inner_cr_kept", "A\rB\r\n", {"A\rB"}},
        {"blank_lines_kept", "A\r\n\r\n\r\nB\r\n", {"", "", "A", "B"}},
        {"leading_continuation_dropped", " x\r\nA\r\n", {"A"}},
        {"lone_space_appends_nothing", "A\r\n \r\n\tB\r\n", {"AB"}},
        {"ignored_names_removed",
         "REV:1\r\nPRODID;X=1:p\r\nDTSTAMP\r\nCREATED:1\r\nSEQUENCE:0\r\nLAST-MODIFIED:x\r\nN:1\r\n",
         {"N:1"}},
        {"ignored_name_after_unfolding", "RE\r\n V:1\r\n", {}},
        {"name_prefix_not_ignored", "REVISION:1\r\nREV-X:1\r\n", {"REV-X:1", "REVISION:1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(verify::content_lines(c.text), c.want);
    }
}

TEST(ContentLines, ICalendarNamesInUpperCase) {
    using Lines = std::vector<std::string>;
    const struct {
        const char* name;
        std::string_view text;
        Lines want;
    } cases[] = {
        {"property_and_parameter_names",
         "Summary;x-lang=en;Altrep=\"cid:A\":Pay rent\r\n",
         {"SUMMARY;X-LANG=en;ALTREP=\"cid:A\":Pay rent"}},
        {"quoted_value_with_separators", "x-a;x-q=\"a;b:c\";x-r=d:v;w\r\n", {"X-A;X-Q=\"a;b:c\";X-R=d:v;w"}},
        {"component_names", "begin:vtodo\r\nEnd:Vtodo\r\n", {"BEGIN:VTODO", "END:VTODO"}},
        {"other_values_kept", "uid:abc\r\n", {"UID:abc"}},
        {"valueless_parameter_and_no_colon",
         "x-a;flag;x-b=1:v\r\nnocolon;x\r\n",
         {"NOCOLON;X", "X-A;FLAG;X-B=1:v"}},
        {"ignored_names_in_any_case", "DtStamp:1\r\nsequence:2\r\nN:1\r\n", {"N:1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(verify::content_lines(c.text, verify::LineNames::ical_upper_case), c.want);
    }
}

TEST(EngineText, Utf8Check) {
    const struct {
        const char* name;
        std::string bytes;
        bool ok;
    } cases[] = {
        {"empty", "", true},
        {"ascii", "BEGIN:VCARD", true},
        {"multibyte", "FN:Jos\xC3\xA9", true},
        {"latin1", "FN:Jos\xE9", false},
        {"truncated", "FN:\xE2\x82", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"nul_is_utf8", std::string("a\0b", 3), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = engine::text(std::span(reinterpret_cast<const std::byte*>(c.bytes.data()), c.bytes.size()));
        if (c.ok) {
            ASSERT_TRUE(t);
            EXPECT_EQ(*t, c.bytes);
        } else {
            ASSERT_FALSE(t);
            EXPECT_EQ(t.error(), invalid("Resource is not UTF-8"));
        }
    }
}

TEST(EngineDestinationTargets, InOrderOrMissing) {
    const auto id = [](std::int64_t v) { return *contracts::LocalId::from_row_id(v); };
    const auto collection = [&](std::string key, std::optional<contracts::RemoteRef> target) {
        return model::Collection{
            std::move(key), DataKind::Mail,   contracts::RemoteRef{id(3), "src", {}}, "n",
            std::nullopt,   std::move(target)};
    };
    const contracts::RemoteRef a{id(9), "a", "r1"};
    const contracts::RemoteRef b{id(9), "b", {}};

    EXPECT_EQ(engine::destination_targets({}), std::vector<contracts::RemoteRef>{});
    EXPECT_EQ(engine::destination_targets({collection("mail:1", a), collection("mail:2", b)}),
              (std::vector<contracts::RemoteRef>{a, b}));
    for (const auto& collections :
         {std::vector{collection("mail:1", a), collection("mail:2", std::nullopt)},
          std::vector{collection("mail:1", std::nullopt), collection("mail:2", b)}}) {
        auto r = engine::destination_targets(collections);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), invalid("Missing destination mapping"));
    }
}

}  // namespace
}  // namespace quorvane::migration
