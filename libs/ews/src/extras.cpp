// The extras of an Exchange account: reading and setting the mailbox's automatic replies. Their
// answers carry a single ResponseMessage rather than one named after the operation, so both build
// their envelope and read the answer themselves. Exchange keeps an internal and an external reply;
// the internal one is read, and one text is written into both. Server rules and meeting links are
// refused without a request.

#include <quorvane/ews/extras.hpp>

#include <quorvane/ews/mail_writes.hpp>
#include <quorvane/ews/provider.hpp>
#include <quorvane/ews/soap.hpp>

#include <utility>

namespace quorvane::ews {

namespace extras {

std::string reply_message(const xml::Node* reply) {
    if (reply == nullptr) return {};
    const xml::Node* message = reply->child("Message");
    return message != nullptr ? message->text : std::string();
}

std::optional<text::Instant> duration_time(const xml::Node* duration, std::string_view child) {
    if (duration == nullptr) return std::nullopt;
    const xml::Node* time = duration->child(child);
    if (time == nullptr) return std::nullopt;
    auto read = text::parse_rfc3339(time->text);
    if (!read) return std::nullopt;
    return *read;
}

}  // namespace extras

namespace provider {

namespace {

constexpr std::string_view rules_label = "Exchange rules use a different format than Sieve";

// The first `element` of a settings answer, its ResponseMessage classified.
std::expected<xml::Node, ProviderError> oof_response(std::string_view answer, std::string_view element) {
    auto envelope = xml::parse(answer);
    if (!envelope) return std::unexpected(envelope.error());
    std::vector<const xml::Node*> found;
    envelope->descendants(element, found);
    if (found.empty()) return std::unexpected(xml::invalid("Missing Exchange automatic reply response"));
    auto message = found.front()->required("ResponseMessage");
    if (!message) return std::unexpected(message.error());
    if (auto ok = soap::response_error(**message); !ok) return std::unexpected(ok.error());
    return *found.front();
}

}  // namespace

Async<contracts::AutoReply> EwsProvider::get_oof() {
    auto self = shared_from_this();
    auto current = co_await session();
    if (!current) co_return std::unexpected(current.error());
    std::string request = soap::envelope("<m:GetUserOofSettingsRequest><t:Mailbox><t:Address>" +
                                         soap::escape_xml((*current)->mailbox) +
                                         "</t:Address></t:Mailbox></m:GetUserOofSettingsRequest>");
    auto answer = co_await (*current)->transport.request(std::move(request));
    if (!answer) co_return std::unexpected(answer.error());
    auto response = oof_response(*answer, "GetUserOofSettingsResponse");
    if (!response) co_return std::unexpected(response.error());
    auto settings = response->required("OofSettings");
    if (!settings) co_return std::unexpected(settings.error());

    contracts::AutoReply reply{.subject = std::string(),
                               .message = {},
                               .html_message = std::nullopt,
                               .start = std::nullopt,
                               .end = std::nullopt,
                               .enabled = true};
    const xml::Node* state = (*settings)->child("OofState");
    if (state != nullptr && state->text == "Disabled") {
        reply.enabled = false;
    } else if (state != nullptr && state->text == "Scheduled") {
        const xml::Node* duration = (*settings)->child("Duration");
        reply.start = extras::duration_time(duration, "StartTime");
        reply.end = extras::duration_time(duration, "EndTime");
    }
    reply.message = extras::reply_message((*settings)->child("InternalReply"));
    co_return reply;
}

Async<void> EwsProvider::set_oof(contracts::AutoReply settings) {
    auto self = shared_from_this();
    auto current = co_await session();
    if (!current) co_return std::unexpected(current.error());
    const std::string state = !settings.enabled                ? "Disabled"
                              : settings.start && settings.end ? "Scheduled"
                                                               : "Enabled";
    // The period must make sense even for replies that are off, since it is written all the same.
    const bool both = settings.start && settings.end;
    const bool neither = !settings.start && !settings.end;
    if (!(neither || (both && *settings.start < *settings.end)))
        co_return std::unexpected(xml::invalid("Automatic replies require a valid start and end"));
    if (auto ok = soap::storable(settings.message); !ok) co_return std::unexpected(ok.error());
    const std::string period = both ? "<t:Duration><t:StartTime>" + mail::exchange_time(*settings.start) +
                                          "</t:StartTime><t:EndTime>" + mail::exchange_time(*settings.end) +
                                          "</t:EndTime></t:Duration>"
                                    : std::string();
    const std::string message = soap::escape_xml(settings.message);
    std::string request = soap::envelope(
        "<m:SetUserOofSettingsRequest><t:Mailbox><t:Address>" + soap::escape_xml((*current)->mailbox) +
        "</t:Address></t:Mailbox><t:UserOofSettings><t:OofState>" + state +
        "</t:OofState><t:ExternalAudience>All</t:ExternalAudience>" + period +
        "<t:InternalReply><t:Message>" + message +
        "</t:Message></t:InternalReply><t:ExternalReply><t:Message>" + message +
        "</t:Message></t:ExternalReply></t:UserOofSettings></m:SetUserOofSettingsRequest>");
    auto answer = co_await (*current)->transport.request(std::move(request));
    if (!answer) co_return std::unexpected(answer.error());
    auto response = oof_response(*answer, "SetUserOofSettingsResponse");
    if (!response) co_return std::unexpected(response.error());
    co_return std::expected<void, ProviderError>{};
}

Async<std::vector<contracts::ServerRule>> EwsProvider::list_server_rules() {
    co_return std::unexpected(ProviderError::unsupported(std::string(rules_label)));
}

Async<void> EwsProvider::set_server_rules(std::vector<contracts::ServerRule>) {
    co_return std::unexpected(ProviderError::unsupported(std::string(rules_label)));
}

Async<contracts::MeetLink> EwsProvider::create_meet_link(std::string, contracts::DateRange) {
    co_return std::unexpected(ProviderError::unsupported("Vantrel Meet is provided by Vantrel Daderized"));
}

}  // namespace provider

}  // namespace quorvane::ews
