#include "quorvane/ical/embedded_zones.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace quorvane::ical::embedded_zones {
namespace {

using contracts::ProviderError;

struct Rule {
    std::string dtstart;
    std::string from;
    std::string to;
    std::string rrule;
    std::vector<Property> extra = {};
};

Component sub(std::string name, const Rule& rule) {
    Component out{std::move(name), {}, {}};
    out.properties = {{"DTSTART", {}, rule.dtstart},
                      {"TZOFFSETFROM", {}, rule.from},
                      {"TZOFFSETTO", {}, rule.to},
                      {"RRULE", {}, rule.rrule}};
    out.properties.insert(out.properties.end(), rule.extra.begin(), rule.extra.end());
    return out;
}

const Rule berlin_standard{"19701025T030000", "+0200", "+0100", "FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU"};
const Rule berlin_daylight{"19700329T020000", "+0100", "+0200", "FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU"};
const Rule london_standard{"19701025T020000", "+0100", "+0000", "FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU"};
const Rule london_daylight{"19700329T010000", "+0000", "+0100", "FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU"};

Component vtimezone(std::string tzid, std::vector<Component> subs) {
    return Component{"VTIMEZONE", {{"TZID", {}, std::move(tzid)}}, std::move(subs)};
}

Component berlin_definition(std::string tzid) {
    return vtimezone(std::move(tzid), {sub("STANDARD", berlin_standard), sub("DAYLIGHT", berlin_daylight)});
}

Component utc_standard(std::string dtstart = "16010101T000000") {
    return Component{
        "STANDARD",
        {{"DTSTART", {}, std::move(dtstart)}, {"TZOFFSETFROM", {}, "+0000"}, {"TZOFFSETTO", {}, "+0000"}},
        {}};
}

Rule with(Rule rule, std::string Rule::*field, std::string value) {
    rule.*field = std::move(value);
    return rule;
}
Rule with_extra(Rule rule, Property extra) {
    rule.extra.push_back(std::move(extra));
    return rule;
}

const EmbeddedZone berlin{EmbeddedZoneKind::European, 1996, "Europe/Berlin"};
const EmbeddedZone london{EmbeddedZoneKind::European, 1996, "Europe/London"};
const EmbeddedZone utc{EmbeddedZoneKind::Utc, 1996, "Etc/UTC"};
const EmbeddedZone unrecognised{EmbeddedZoneKind::Unrecognised, 1996, ""};

TEST(EmbeddedZonesTest, ClassifiesDefinitions) {
    const struct {
        const char* name;
        Component definition;
        EmbeddedZone want;
    } cases[] = {
        {"berlin", berlin_definition("Custom"), berlin},
        {"either_order", vtimezone("Custom", {sub("DAYLIGHT", berlin_daylight), sub("STANDARD", berlin_standard)}),
         berlin},
        {"interval_1",
         vtimezone("Custom", {sub("STANDARD", with(berlin_standard, &Rule::rrule,
                                                   "FREQ=YEARLY;INTERVAL=1;BYMONTH=10;BYDAY=-1SU")),
                              sub("DAYLIGHT", berlin_daylight)}),
         berlin},
        {"tzname_ignored",
         vtimezone("Custom", {sub("STANDARD", with_extra(berlin_standard, {"TZNAME", {}, "CET"})),
                              sub("DAYLIGHT", berlin_daylight)}),
         berlin},
        {"signed_year_passes",
         vtimezone("Custom", {sub("STANDARD", with(berlin_standard, &Rule::dtstart, "-0011025T030000")),
                              sub("DAYLIGHT", berlin_daylight)}),
         berlin},
        {"start_1996_passes",
         vtimezone("Custom", {sub("STANDARD", with(berlin_standard, &Rule::dtstart, "19961027T030000")),
                              sub("DAYLIGHT", berlin_daylight)}),
         berlin},
        {"london_after_berlin_fails", vtimezone("Custom", {sub("STANDARD", london_standard), sub("DAYLIGHT", london_daylight)}),
         london},
        {"start_1997",
         vtimezone("Custom", {sub("STANDARD", with(berlin_standard, &Rule::dtstart, "19971026T030000")),
                              sub("DAYLIGHT", berlin_daylight)}),
         unrecognised},
        {"start_utc",
         vtimezone("Custom", {sub("STANDARD", with(berlin_standard, &Rule::dtstart, "19701025T030000Z")),
                              sub("DAYLIGHT", berlin_daylight)}),
         unrecognised},
        {"wrong_onset",
         vtimezone("Custom", {sub("STANDARD", with(berlin_standard, &Rule::dtstart, "19701025T020000")),
                              sub("DAYLIGHT", berlin_daylight)}),
         unrecognised},
        {"until",
         vtimezone("Custom", {sub("STANDARD", with(berlin_standard, &Rule::rrule,
                                                   "FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU;UNTIL=20300101T000000Z")),
                              sub("DAYLIGHT", berlin_daylight)}),
         unrecognised},
        {"trailing_semicolon",
         vtimezone("Custom", {sub("STANDARD", with(berlin_standard, &Rule::rrule, "FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU;")),
                              sub("DAYLIGHT", berlin_daylight)}),
         unrecognised},
        {"second_byday",
         vtimezone("Custom", {sub("STANDARD", with(berlin_standard, &Rule::rrule,
                                                   "FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU;BYDAY=-1SU")),
                              sub("DAYLIGHT", berlin_daylight)}),
         unrecognised},
        {"interval_2",
         vtimezone("Custom", {sub("STANDARD", with(berlin_standard, &Rule::rrule,
                                                   "FREQ=YEARLY;INTERVAL=2;BYMONTH=10;BYDAY=-1SU")),
                              sub("DAYLIGHT", berlin_daylight)}),
         unrecognised},
        {"rdate",
         vtimezone("Custom", {sub("STANDARD", with_extra(berlin_standard, {"RDATE", {}, "19701025T030000"})),
                              sub("DAYLIGHT", berlin_daylight)}),
         unrecognised},
        {"second_rrule",
         vtimezone("Custom", {sub("STANDARD", with_extra(berlin_standard, {"RRULE", {}, berlin_standard.rrule})),
                              sub("DAYLIGHT", berlin_daylight)}),
         unrecognised},
        {"third_sub_component",
         vtimezone("Custom", {sub("STANDARD", berlin_standard), sub("DAYLIGHT", berlin_daylight),
                              sub("DAYLIGHT", berlin_daylight)}),
         unrecognised},
        {"lower_case_name", vtimezone("Custom", {sub("standard", berlin_standard), sub("DAYLIGHT", berlin_daylight)}),
         unrecognised},
        {"utc", vtimezone("Custom", {utc_standard()}), utc},
        {"utc_standard_and_daylight",
         vtimezone("Custom", {utc_standard(), [] {
                                  Component daylight = utc_standard();
                                  daylight.name = "DAYLIGHT";
                                  return daylight;
                              }()}),
         utc},
        {"two_utc_standards", vtimezone("Custom", {utc_standard(), utc_standard()}), unrecognised},
        {"utc_with_bad_start", vtimezone("Custom", {utc_standard("16010101")}), unrecognised},
        {"utc_with_rrule",
         vtimezone("Custom", {[] {
                       Component s = utc_standard();
                       s.properties.push_back({"RRULE", {}, "FREQ=YEARLY"});
                       return s;
                   }()}),
         unrecognised},
        {"empty", vtimezone("Custom", {}), unrecognised},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto table = build_zone_table({c.definition});
        ASSERT_TRUE(table.has_value()) << table.error().message();
        EXPECT_EQ(*table, (EmbeddedZoneTable{{"Custom", c.want}}));
    }
}

TEST(EmbeddedZonesTest, SkipsDefinitionsTheDatabaseKnowsOrThatHaveNoName) {
    const std::vector<Component> components = {
        berlin_definition("Europe/Berlin"),
        berlin_definition("Europe/Berlin"),
        berlin_definition("W. Europe Standard Time"),
        berlin_definition(""),
        Component{"VTIMEZONE", {}, {sub("STANDARD", berlin_standard), sub("DAYLIGHT", berlin_daylight)}},
    };
    const auto table = build_zone_table(components);
    ASSERT_TRUE(table.has_value()) << table.error().message();
    EXPECT_TRUE(table->empty());
}

TEST(EmbeddedZonesTest, RefusesDuplicateDefinitions) {
    const auto table = build_zone_table({vtimezone("Custom", {}), vtimezone("Custom", {})});
    ASSERT_FALSE(table.has_value());
    EXPECT_EQ(table.error(), ProviderError::invalid("Duplicate embedded calendar timezone"));
}

Property dated(std::string name, std::optional<std::string> tzid, std::string value) {
    return Property{std::move(name), {{"TZID", std::move(tzid)}}, std::move(value)};
}

TEST(EmbeddedZonesTest, RenamesEventReferences) {
    const EmbeddedZoneTable table = {{"Berlin Custom", berlin}, {"Utc Custom", utc}, {"Other", unrecognised}};
    const struct {
        const char* name;
        Property property;
        std::optional<std::string> want;
    } cases[] = {
        {"european", dated("DTSTART", "Berlin Custom", "20240506T100000"), "Europe/Berlin"},
        {"quotes_stripped", dated("DTSTART", "\"Berlin Custom\"", "20240506T100000"), "Europe/Berlin"},
        {"date_value", dated("DTSTART", "Berlin Custom", "19960101"), "Europe/Berlin"},
        {"list_from_1996", dated("EXDATE", "Berlin Custom", "19960101T000000,20240101T000000"),
         "Europe/Berlin"},
        {"utc_without_year_test", dated("DTSTART", "Utc Custom", "19900101T100000"), "Etc/UTC"},
        {"unrecognised_kept", dated("DTSTART", "Other", "19900101T100000"), "Other"},
        {"unknown_kept", dated("DTSTART", "Nowhere", "20240506T100000"), "Nowhere"},
        {"no_value_kept", dated("DTSTART", std::nullopt, "20240506T100000"), std::nullopt},
        {"lower_case_parameter_kept", Property{"DTSTART", {{"tzid", "Berlin Custom"}}, "20240506T100000"},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Component> components = {Component{"VEVENT", {c.property}, {}}};
        ASSERT_TRUE(rename_event_zones(components, table).has_value());
        EXPECT_EQ(components[0].properties[0].parameters[0].value,
                  c.property.parameters[0].name == "TZID" ? c.want : c.property.parameters[0].value);
    }
}

TEST(EmbeddedZonesTest, RefusesEuropeanTimesBefore1996) {
    const EmbeddedZoneTable table = {{"Berlin Custom", berlin}};
    const struct {
        const char* name;
        std::string value;
    } cases[] = {
        {"1995", "19951231T100000"},
        {"one_item_before", "20240101T100000,19950101T100000"},
        {"trailing_comma", "20240101T100000,"},
        {"no_year", "x"},
        {"short_item", "199"},
        {"negative_year", "-0011231T100000"},
        {"signed_small_year", "+9991231T100000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Component> components = {
            Component{"VEVENT", {dated("EXDATE", "Berlin Custom", c.value)}, {}}};
        const auto got = rename_event_zones(components, table);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), ProviderError::unsupported("Embedded European timezone before 1996"));
    }
}

TEST(EmbeddedZonesTest, RewritesOnlyInsideEvents) {
    std::vector<Component> components = {
        berlin_definition("Custom"),
        Component{"VTODO", {dated("DUE", "Custom", "20240506T100000")}, {}},
        Component{"VEVENT",
                  {dated("DTSTART", "Custom", "20240506T100000")},
                  {Component{"VALARM",
                             {dated("TRIGGER", "Custom", "20240506T090000")},
                             {Component{"X-DEEP", {dated("X-AT", "Custom", "20240506T090000")}, {}}}}}},
    };
    ASSERT_TRUE(rename_embedded_zones(components).has_value());
    EXPECT_EQ(components[0].properties[0].value, "Custom");
    EXPECT_EQ(components[1].properties[0].parameters[0].value, "Custom");
    EXPECT_EQ(components[2].properties[0].parameters[0].value, "Europe/Berlin");
    EXPECT_EQ(components[2].components[0].properties[0].parameters[0].value, "Europe/Berlin");
    EXPECT_EQ(components[2].components[0].components[0].properties[0].parameters[0].value, "Europe/Berlin");
}

}  // namespace
}  // namespace quorvane::ical::embedded_zones
