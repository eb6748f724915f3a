/*
 * Turns attendees into JSON texts, one each, and sorts them, so that two lists with the same
 * attendees in a different order give equal vectors, while a change of name, email, role,
 * participation status or rsvp shows up as a difference.
 */
#include "quorvane/contracts/participants.hpp"

#include <algorithm>

#include "quorvane/json/writer.hpp"

namespace quorvane::contracts {

std::string attendee_comparison_text(const Attendee& attendee) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("address");
    w.begin_object();
    w.key("name");
    // A missing name is written as null, which keeps it distinct from an empty one.
    if (attendee.address.name) {
        w.string(*attendee.address.name);
    } else {
        w.null();
    }
    w.key("email");
    w.string(attendee.address.email);
    w.end_object();
    w.key("role");
    w.string(json::Codec<AttendeeRole>::name_of(attendee.role));
    w.key("partstat");
    w.string(json::Codec<ParticipationStatus>::name_of(attendee.partstat));
    w.key("rsvp");
    w.boolean(attendee.rsvp);
    w.end_object();
    return out;
}

std::vector<std::string> attendee_comparison_form(std::span<const Attendee> attendees) {
    std::vector<std::string> texts;
    texts.reserve(attendees.size());
    for (const auto& attendee : attendees)
        texts.push_back(attendee_comparison_text(attendee));
    // std::string orders by unsigned bytes (char_traits<char>), so non-ASCII sorts after ASCII.
    std::sort(texts.begin(), texts.end());
    return texts;
}

}  // namespace quorvane::contracts
