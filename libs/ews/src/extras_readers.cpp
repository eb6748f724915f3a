#include <quorvane/ews/extras.hpp>

#include <quorvane/ews/soap.hpp>

#include <vector>

namespace quorvane::ews::extras {

namespace {

// The first `element` of a settings answer, its ResponseMessage classified.
std::expected<xml::Node, contracts::ProviderError> oof_response(std::string_view answer,
                                                                std::string_view element) {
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

std::expected<contracts::AutoReply, contracts::ProviderError> read_oof(std::string_view answer) {
    auto response = oof_response(answer, "GetUserOofSettingsResponse");
    if (!response) return std::unexpected(response.error());
    auto settings = response->required("OofSettings");
    if (!settings) return std::unexpected(settings.error());
    contracts::AutoReply reply{.subject = std::string(),
                               .message = reply_message((*settings)->child("InternalReply")),
                               .html_message = std::nullopt,
                               .start = std::nullopt,
                               .end = std::nullopt,
                               .enabled = true};
    const xml::Node* state = (*settings)->child("OofState");
    if (state != nullptr && state->text == "Disabled") {
        reply.enabled = false;
    } else if (state != nullptr && state->text == "Scheduled") {
        const xml::Node* duration = (*settings)->child("Duration");
        reply.start = duration_time(duration, "StartTime");
        reply.end = duration_time(duration, "EndTime");
    }
    return reply;
}

std::expected<void, contracts::ProviderError> read_oof_set(std::string_view answer) {
    auto response = oof_response(answer, "SetUserOofSettingsResponse");
    if (!response) return std::unexpected(response.error());
    return {};
}

}  // namespace quorvane::ews::extras
