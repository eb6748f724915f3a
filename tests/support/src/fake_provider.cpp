#include "quorvane/testing/fake_provider.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "describe.hpp"

namespace quorvane::testing {

using namespace contracts;
using detail::arguments;
using namespace std::literals;

namespace {

std::atomic<std::uint64_t> instances{0};

constexpr std::string_view graph_read_only = "Read-only Microsoft migration source";

// The providers' own refusals: operations a kind offers in its view but cannot perform.
struct Refusal {
    std::string_view operation;
    AccountKind kind;
    std::string_view label;
};
constexpr Refusal refusals[] = {
    {"create_folder", AccountKind::Pop3, "POP3 server folders"},
    {"rename_folder", AccountKind::Pop3, "POP3 server folders"},
    {"delete_folder", AccountKind::Pop3, "POP3 server folders"},
    {"fetch_part", AccountKind::Pop3, "POP3 partial message retrieval"},
    {"subscribe_push", AccountKind::Pop3, "POP3 push"},
    {"subscribe_push", AccountKind::ExchangeEws, "Exchange uses background polling"},
    {"subscribe_push", AccountKind::Imap, "IMAP push is not available"},
    {"subscribe_push", AccountKind::Gmail, "Gmail push requires a server subscription"},
    {"subscribe_push", AccountKind::Local, "Local changes use store events"},
    {"set_keywords", AccountKind::Pop3, "POP3 server keywords"},
    {"move_messages", AccountKind::Pop3, "POP3 server moves"},
    {"move_messages", AccountKind::Gmail, "Gmail moves require an explicit source folder"},
    {"copy_messages", AccountKind::Pop3, "POP3 server copies"},
    {"delete_messages", AccountKind::Pop3, "POP3 source deletion"},
    {"save_draft", AccountKind::Pop3, "POP3 server drafts"},
    {"send", AccountKind::Local, "Local Folders has no mail transport"},
    {"search", AccountKind::Pop3, "POP3 server search"},
    {"search", AccountKind::Local, "Use offline store search"},
    {"import_mime", AccountKind::Pop3, "POP3 source-only account import"},
    {"respond", AccountKind::Vantrel, "Calendar invitation replies"},
    {"respond", AccountKind::CalDav, "CalDAV invitation response"},
    {"respond", AccountKind::Local, "Local scheduling"},
    {"freebusy", AccountKind::Vantrel, "Calendar availability"},
    {"freebusy", AccountKind::MicrosoftGraph, "Microsoft free/busy"},
    {"freebusy", AccountKind::CalDav, "CalDAV free-busy"},
    {"freebusy", AccountKind::Gmail, "Google free/busy is not enabled"},
    {"freebusy", AccountKind::Local, "Local free/busy"},
    {"directory_search", AccountKind::Vantrel, "DAV directory search"},
    {"directory_search", AccountKind::Gmail, "Google organisation directory access"},
    {"directory_search", AccountKind::Local, "Local directory search"},
    {"list_server_rules", AccountKind::ExchangeEws, "Exchange rules use a different format than Sieve"},
    {"set_server_rules", AccountKind::ExchangeEws, "Exchange rules use a different format than Sieve"},
    {"create_meet_link", AccountKind::ExchangeEws, "Vantrel Meet is provided by Vantrel Daderized"},
};

// The Graph provider refuses these before any request; the second list only in its read-only
// (migration) form.
constexpr std::array graph_always_refused = {"create_folder"sv, "rename_folder"sv,  "delete_folder"sv,
                                             "fetch_part"sv,    "subscribe_push"sv, "set_keywords"sv,
                                             "copy_messages"sv, "search"sv,         "import_mime"sv};
constexpr std::array graph_refused_read_only = {
    "sync_folder"sv,    "fetch_envelopes"sv,     "set_flags"sv,  "move_messages"sv, "delete_messages"sv,
    "discard_drafts"sv, "cleanup_transferred"sv, "save_draft"sv, "send"sv};

// Operations with an interface default, and the kinds whose providers supply their own.
struct Override {
    std::string_view operation;
    std::initializer_list<AccountKind> kinds;
};
using K = AccountKind;
const Override overrides_table[] = {
    {"server_host", {K::Vantrel, K::ExchangeEws}},
    {"verify_settings", {K::Imap, K::Pop3}},
    {"migration_identity", {K::Vantrel, K::MicrosoftGraph, K::Pop3}},
    {"prepare_folder_move", {K::Imap}},
    {"prepare_folder_rename", {K::Imap}},
    {"relocate_folder_references", {K::Imap}},
    {"delete_folder_permanently", {K::ExchangeEws, K::Imap}},
    {"empty_trash", {K::ExchangeEws, K::Imap, K::Gmail}},
    {"migration_page", {K::Vantrel, K::ExchangeEws, K::MicrosoftGraph, K::Imap, K::Pop3, K::Gmail}},
    {"recent_envelopes", {K::ExchangeEws, K::Gmail}},
    {"sync_folder_bounded", {K::Vantrel, K::ExchangeEws, K::Imap, K::Pop3, K::Gmail}},
    {"reconcile_messages", {K::MicrosoftGraph, K::Gmail}},
    {"move_messages_from", {K::Gmail}},
    {"discard_drafts", {K::MicrosoftGraph, K::Gmail}},
    {"cleanup_transferred", {K::MicrosoftGraph, K::Gmail}},
    {"export_mime_with_memberships", {K::Vantrel}},
    {"repair_imported_ical", {K::Vantrel}},
};

}  // namespace

std::shared_ptr<FakeProvider> FakeProvider::make(FakeOptions options) {
    return std::make_shared<FakeProvider>(std::move(options));
}

FakeProvider::FakeProvider(FakeOptions options) : options_(std::move(options)), instance_(++instances) {}

void FakeProvider::script(std::string operation, Scripted step) {
    std::lock_guard lock(mutex_);
    script_[std::move(operation)].push_back(std::move(step));
}

void FakeProvider::fail_every(std::string call, ProviderError error) {
    std::lock_guard lock(mutex_);
    failing_.insert_or_assign(std::move(call), std::move(error));
}

std::vector<std::string> FakeProvider::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

void FakeProvider::clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

RemoteRef FakeProvider::ref(std::string remote_id) const {
    return RemoteRef{.account_id = options_.account, .remote_id = std::move(remote_id), .remote_rev = {}};
}

void FakeProvider::add_received_bytes(std::uint64_t count) {
    count_received(count);
}

void FakeProvider::count_received(std::uint64_t bytes) {
    received_ += bytes;
}

bool FakeProvider::next_step(const std::string& operation, std::optional<Scripted>& step) {
    std::lock_guard lock(mutex_);
    auto queue = script_.find(operation);
    if (queue == script_.end() || queue->second.empty()) return false;
    step.emplace(std::move(queue->second.front()));
    queue->second.pop_front();
    return true;
}

std::optional<ProviderError> FakeProvider::refusal(std::string_view operation) const {
    if (options_.kind == AccountKind::MicrosoftGraph) {
        if (std::ranges::find(graph_always_refused, operation) != graph_always_refused.end() ||
            (!options_.graph_desktop &&
             std::ranges::find(graph_refused_read_only, operation) != graph_refused_read_only.end())) {
            return ProviderError::unsupported(std::string(graph_read_only));
        }
    }
    for (const auto& r : refusals) {
        if (r.operation == operation && r.kind == options_.kind)
            return ProviderError::unsupported(std::string(r.label));
    }
    return std::nullopt;
}

bool FakeProvider::overrides(std::string_view operation) const {
    for (const auto& o : overrides_table) {
        if (o.operation == operation) return std::ranges::find(o.kinds, options_.kind) != o.kinds.end();
    }
    return true;
}

std::string FakeProvider::token(std::string_view what, std::string_view container, std::uint64_t at) const {
    return "fake" + std::to_string(instance_) + "/" + std::string(what) + "/" + std::string(container) + "/" +
           std::to_string(at);
}

std::expected<std::uint64_t, ProviderError> FakeProvider::read_token(const std::optional<std::string>& token,
                                                                     std::string_view what,
                                                                     std::string_view container) const {
    if (!token) return 0;
    const std::string prefix = this->token(what, container, 0);
    const std::string_view stem = std::string_view(prefix).substr(0, prefix.size() - 1);
    const std::string_view text = *token;
    std::uint64_t at = 0;
    if (text.starts_with(stem)) {
        const auto digits = text.substr(stem.size());
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), at);
        if (ec == std::errc{} && end == digits.data() + digits.size()) return at;
    }
    return std::unexpected(
        ProviderError::invalid("fake: " + std::string(what) + " of another provider or container"));
}

std::string FakeProvider::fresh_id(std::string_view prefix) {
    return std::string(prefix) + "-" + std::to_string(++next_id_);
}

// --- Provider ----------------------------------------------------------------------------------

asio::awaitable<std::optional<std::string>> FakeProvider::server_host() {
    auto self = shared_from_this();
    if (!overrides("server_host")) co_return co_await Provider::server_host();
    co_return options_.server_host;
}

std::optional<std::uint64_t> FakeProvider::received_bytes() const noexcept {
    if (options_.kind == AccountKind::Gmail) return received_.load();
    // Exchange counts per session, so it has nothing to tell before a connect.
    if (options_.kind == AccountKind::ExchangeEws && connected_) return received_.load();
    return std::nullopt;
}

Async<ConnectInfo> FakeProvider::connect(AccountSettings settings, Credentials /*credentials*/) {
    auto self = shared_from_this();
    auto answer = co_await prelude<ConnectInfo>("connect", settings.email);
    if (answer) {
        if (*answer) connected_ = true;
        co_return std::move(*answer);
    }
    connected_ = true;
    co_return options_.connect_info;
}

Async<AccountSettings> FakeProvider::verify_settings(AccountSettings settings, Credentials credentials) {
    auto self = shared_from_this();
    auto answer = co_await prelude<AccountSettings>("verify_settings", settings.email);
    if (answer) co_return std::move(*answer);
    co_return co_await Provider::verify_settings(std::move(settings), std::move(credentials));
}

asio::awaitable<CapabilitySet> FakeProvider::capabilities() {
    co_return options_.connect_info.capabilities;
}

MailProvider* FakeProvider::mail() noexcept {
    return options_.kind == AccountKind::CalDav ? nullptr : this;
}

CalendarProvider* FakeProvider::calendar() noexcept {
    switch (options_.kind) {
        case AccountKind::Imap:
        case AccountKind::Pop3:
            return nullptr;
        case AccountKind::MicrosoftGraph:
            return options_.graph_desktop ? this : nullptr;
        default:
            return this;
    }
}

ContactsProvider* FakeProvider::contacts() noexcept {
    switch (options_.kind) {
        case AccountKind::Vantrel:
        case AccountKind::ExchangeEws:
        case AccountKind::Gmail:
        case AccountKind::Local:
            return this;
        default:
            return nullptr;
    }
}

TaskProvider* FakeProvider::tasks() noexcept {
    switch (options_.kind) {
        case AccountKind::Vantrel:
        case AccountKind::ExchangeEws:
            return this;
        case AccountKind::Gmail:
            return options_.google_tasks ? this : nullptr;
        default:
            return nullptr;
    }
}

ExtrasProvider* FakeProvider::extras() noexcept {
    return options_.kind == AccountKind::ExchangeEws ? this : nullptr;
}

// --- ExtrasProvider ----------------------------------------------------------------------------

Async<AutoReply> FakeProvider::get_oof() {
    auto self = shared_from_this();
    auto answer = co_await prelude<AutoReply>("get_oof", "");
    if (answer) co_return std::move(*answer);
    std::lock_guard lock(mutex_);
    co_return auto_reply_;
}

Async<void> FakeProvider::set_oof(AutoReply settings) {
    auto self = shared_from_this();
    auto answer = co_await prelude<void>("set_oof", detail::describe(settings.enabled));
    if (answer) co_return std::move(*answer);
    std::lock_guard lock(mutex_);
    auto_reply_ = std::move(settings);
    co_return std::expected<void, ProviderError>();
}

std::optional<AutoReply> FakeProvider::auto_reply() const {
    std::lock_guard lock(mutex_);
    return auto_reply_;
}

Async<std::vector<ServerRule>> FakeProvider::list_server_rules() {
    auto self = shared_from_this();
    auto answer = co_await prelude<std::vector<ServerRule>>("list_server_rules", "");
    if (answer) co_return std::move(*answer);
    co_return std::vector<ServerRule>{};
}

Async<void> FakeProvider::set_server_rules(std::vector<ServerRule> rules) {
    auto self = shared_from_this();
    auto answer = co_await prelude<void>("set_server_rules", std::to_string(rules.size()) + " rules");
    if (answer) co_return std::move(*answer);
    co_return std::expected<void, ProviderError>();
}

Async<MeetLink> FakeProvider::create_meet_link(std::string title, DateRange /*when*/) {
    auto self = shared_from_this();
    auto answer = co_await prelude<MeetLink>("create_meet_link", title);
    if (answer) co_return std::move(*answer);
    co_return MeetLink{.provider = MeetProvider::Other, .url = "https://meet.example.test/room"};
}

}  // namespace quorvane::testing
