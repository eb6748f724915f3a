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

namespace provider {

namespace {

constexpr std::string_view rules_label = "Exchange rules use a different format than Sieve";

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
    co_return extras::read_oof(*answer);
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
    co_return extras::read_oof_set(*answer);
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
