#pragma once
// What a provider can do for an account. Each provider builds its own set; the store keeps the
// last one reported (its queries read single flags from the JSON by key) and the front end gets
// it inside Account. A set that lacks a flag cannot be read back, so writers always write all 24.

#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>

#include "quorvane/contracts/type_description.hpp"
#include "quorvane/json/record.hpp"

namespace quorvane::contracts {

// Starts with nothing: a provider names what it offers.
struct CapabilitySet {
    bool mail = false;                              // serves mail
    bool mail_import = false;                       // accepts imported messages
    bool mail_push = false;                         // pushes mail changes
    bool server_threads = false;                    // threads messages on the server
    bool server_search = false;                     // searches mail on the server
    bool arbitrary_keywords = false;                // stores arbitrary message keywords
    std::optional<std::uint32_t> keyword_limit;     // at most this many keywords; absent: no known limit
    std::optional<std::uint64_t> max_message_size;  // bytes; absent: no known limit
    bool folder_hierarchy = false;                  // nests folders
    bool multi_folder_message = false;              // one message may sit in several folders at once
    bool move_within_account = false;               // moves messages between folders on the server
    bool drafts_on_server = false;
    bool sent_on_server = false;  // keeps sent messages itself, so sending must not also file a copy
    bool vacation_response = false;
    bool server_rules = false;
    bool shared_mailboxes = false;
    bool calendar = false;
    bool calendar_ical_native = false;  // exchanges calendar items as native iCalendar
    bool freebusy = false;
    bool scheduling = false;  // sends meeting scheduling messages itself
    bool tasks = false;
    bool contacts = false;
    bool directory_search = false;  // searches a directory of people
    bool oauth = false;             // signs in with OAuth

    friend bool operator==(const CapabilitySet&, const CapabilitySet&) = default;
};

}  // namespace quorvane::contracts

// Every flag is required when read (a missing one is "missing field `name`"); the two limits may
// be missing (no limit).
template <>
struct quorvane::json::Codec<quorvane::contracts::CapabilitySet>
    : RecordCodec<quorvane::contracts::CapabilitySet> {
    using C = quorvane::contracts::CapabilitySet;
    static constexpr std::string_view name = "CapabilitySet";
    static constexpr auto fields = std::tuple{
        field("mail", &C::mail),
        field("mail_import", &C::mail_import),
        field("mail_push", &C::mail_push),
        field("server_threads", &C::server_threads),
        field("server_search", &C::server_search),
        field("arbitrary_keywords", &C::arbitrary_keywords),
        field("keyword_limit", &C::keyword_limit),
        field("max_message_size", &C::max_message_size),
        field("folder_hierarchy", &C::folder_hierarchy),
        field("multi_folder_message", &C::multi_folder_message),
        field("move_within_account", &C::move_within_account),
        field("drafts_on_server", &C::drafts_on_server),
        field("sent_on_server", &C::sent_on_server),
        field("vacation_response", &C::vacation_response),
        field("server_rules", &C::server_rules),
        field("shared_mailboxes", &C::shared_mailboxes),
        field("calendar", &C::calendar),
        field("calendar_ical_native", &C::calendar_ical_native),
        field("freebusy", &C::freebusy),
        field("scheduling", &C::scheduling),
        field("tasks", &C::tasks),
        field("contacts", &C::contacts),
        field("directory_search", &C::directory_search),
        field("oauth", &C::oauth),
    };
};

template <>
struct quorvane::contracts::Describe<quorvane::contracts::CapabilitySet> {
    static constexpr TypeName name{"CapabilitySet", "quorvane_contracts::provider"};
    static TypeDescription describe() { return describe_record<CapabilitySet>(name); }
};
