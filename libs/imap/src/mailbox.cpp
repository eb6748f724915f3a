#include "quorvane/imap/mailbox.hpp"

#include "quorvane/imap/provider.hpp"

#include <quorvane/text/ascii.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quorvane::imap::mail {
namespace {

using contracts::ProviderError;
using protocol::data::Fetch;

bool digits(std::string_view text, int& out) {
    if (text.empty()) return false;
    out = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    return true;
}

}  // namespace

namespace {

protocol::Command open_command(std::string folder, Access access) {
    protocol::Command command(access == Access::read_only ? "EXAMINE" : "SELECT");
    command.string(std::move(folder));
    return command;
}

}  // namespace

namespace {

std::expected<std::uint32_t, ProviderError> uidvalidity_of(const protocol::RunResult& opened) {
    for (const auto& response : opened.untagged) {
        const auto* status = std::get_if<protocol::Status>(&response);
        if (!status || !status->code) continue;
        if (const auto* number = std::get_if<protocol::code::Number>(&*status->code);
            number && number->name == "UIDVALIDITY" && number->value > 0 && number->value <= UINT32_MAX)
            return static_cast<std::uint32_t>(number->value);
    }
    return std::unexpected(ProviderError::invalid("IMAP server did not provide UIDVALIDITY"));
}

}  // namespace

bool refused_with_code(const protocol::RunError& error, std::string_view code) {
    if (error.failure != protocol::Failure::no || !error.code) return false;
    const auto* other = std::get_if<protocol::code::Other>(&*error.code);
    return other && other->name == code;
}

bool refused_as_missing(const protocol::RunError& error) {
    return refused_with_code(error, "NONEXISTENT") || refused_with_code(error, "TRYCREATE");
}

namespace {

// The LIST entry of `folder` itself, none when the server lists no such mailbox.
asio::awaitable<std::expected<std::optional<protocol::data::List>, ProviderError>> list_entry(
    ImapSession& session, std::string folder) {
    protocol::Command list("LIST");
    list.string("").string(folder);
    auto listed = co_await session.run(std::move(list), command_limit);
    if (!listed) co_return std::unexpected(listed.error());
    for (auto& response : listed->untagged) {
        auto* entry = std::get_if<protocol::data::List>(&response);
        if (entry && !entry->lsub && entry->mailbox == folder) co_return std::move(*entry);
    }
    co_return std::optional<protocol::data::List>{};
}

// Whether LIST names `folder` as a mailbox that can be opened (neither \Noselect nor \NonExistent).
asio::awaitable<std::expected<bool, ProviderError>> listed_as_openable(ImapSession& session,
                                                                       std::string folder) {
    auto entry = co_await list_entry(session, std::move(folder));
    if (!entry) co_return std::unexpected(entry.error());
    if (!*entry) co_return false;
    const auto& flags = (*entry)->flags;
    co_return std::none_of(flags.begin(), flags.end(), [](const std::string& flag) {
        return text::equals_ignoring_ascii_case(flag, "\\Noselect") ||
               text::equals_ignoring_ascii_case(flag, "\\NonExistent");
    });
}

}  // namespace

asio::awaitable<std::expected<bool, ProviderError>> refused_for_missing_folder(
    ImapSession& session, std::string folder, const protocol::RunError& error,
    std::vector<protocol::Command> behind) {
    if (refused_as_missing(error)) co_return true;
    // Only a refusal tells anything of the folder: a broken connection, a BYE or a timeout never
    // means that it is gone.
    if (error.failure != protocol::Failure::no) co_return false;
    // Some servers (Dovecot among them) refuse a folder that does not exist with a bare NO. What was
    // written behind the refused command is answered first (refused too: nothing is open).
    for (auto& command : behind) {
        auto answered = co_await session.client().run(std::move(command), command_limit);
        if (!answered && answered.error().failure != protocol::Failure::no &&
            answered.error().failure != protocol::Failure::bad)
            co_return std::unexpected(operation_failed());
    }
    auto openable = co_await listed_as_openable(session, std::move(folder));
    if (!openable) co_return std::unexpected(std::move(openable.error()));
    co_return !*openable;
}

asio::awaitable<std::expected<std::uint32_t, ProviderError>> open_folder(
    ImapSession& session, std::string folder, Access access, std::vector<protocol::Command> behind) {
    auto opened = co_await session.client().run(open_command(folder, access), command_limit);
    if (!opened) {
        auto missing = co_await refused_for_missing_folder(session, std::move(folder), opened.error(),
                                                           std::move(behind));
        if (!missing) co_return std::unexpected(std::move(missing.error()));
        co_return std::unexpected(*missing ? ProviderError::not_found() : operation_failed());
    }
    co_return uidvalidity_of(*opened);
}

asio::awaitable<std::expected<SelectedFolder, ProviderError>> select_folder(
    ImapProvider& provider, std::string folder, Access access, std::vector<protocol::Command> then) {
    std::vector<protocol::Command> ahead{open_command(folder, access)};
    ahead.insert(ahead.end(), then.begin(), then.end());
    auto session = co_await provider.session(std::move(ahead));
    if (!session) co_return std::unexpected(session.error());
    auto validity = co_await open_folder(*session, std::move(folder), access, std::move(then));
    if (!validity) co_return std::unexpected(validity.error());
    co_return SelectedFolder{.session = std::move(*session), .uidvalidity = *validity};
}

std::optional<std::uint32_t> fetch_uid(const Fetch& fetch) {
    return fetch.uid();
}

namespace {

// One FETCH of `items` for `uid` whose answer must carry the whole body, which is moved out of the
// answer into `body`.
constexpr std::string_view body_items = "(UID BODY.PEEK[])";
constexpr std::string_view body_and_meta_items = "(UID FLAGS INTERNALDATE BODY.PEEK[])";

protocol::Command whole_command(std::uint32_t uid, std::string_view items) {
    protocol::Command command("UID FETCH");
    command.raw(std::to_string(uid)).raw(std::string(items));
    return command;
}

asio::awaitable<std::expected<MessageWithMeta, ProviderError>> fetch_whole(ImapSession& session,
                                                                           std::uint32_t uid,
                                                                           std::string items) {
    protocol::RunBounds bounds(body_speed_floor);
    bounds.fetch_uids = {uid};
    auto command = whole_command(uid, items);
    auto fetched = co_await session.client().run(std::move(command), std::move(bounds));
    if (!fetched) {
        // The message itself is too large to migrate: no retry will bring it.
        const auto& read = fetched.error().read;
        if (read && read->kind == protocol::ReadErrorKind::literal_too_large)
            co_return std::unexpected(ProviderError::too_large(session.client().limits().max_literal));
        co_return std::unexpected(operation_failed());
    }
    auto answer = answer_for(fetched->untagged, uid);
    if (!answer) co_return std::unexpected(ProviderError::not_found());
    auto body = std::find_if(answer->items.begin(), answer->items.end(), [](const auto& item) {
        return (item.name == "BODY[]" || item.name == "RFC822") &&
               item.value.kind == protocol::Value::Kind::string;
    });
    if (body == answer->items.end())
        co_return std::unexpected(ProviderError::invalid("IMAP server omitted MIME body"));
    MessageWithMeta message{.body = std::move(body->value.text), .meta = {}};
    answer->items.erase(body);
    message.meta = std::move(*answer);
    co_return message;
}

}  // namespace

protocol::Command body_command(std::uint32_t uid) {
    return whole_command(uid, body_items);
}

protocol::Command body_and_meta_command(std::uint32_t uid) {
    return whole_command(uid, body_and_meta_items);
}

asio::awaitable<std::expected<std::string, ProviderError>> fetch_body(ImapSession& session,
                                                                      std::uint32_t uid) {
    std::string items(body_items);
    auto message = co_await fetch_whole(session, uid, std::move(items));
    if (!message) co_return std::unexpected(message.error());
    co_return std::move(message->body);
}

asio::awaitable<std::expected<MessageWithMeta, ProviderError>> fetch_body_and_meta(ImapSession& session,
                                                                                   std::uint32_t uid) {
    std::string items(body_and_meta_items);
    co_return co_await fetch_whole(session, uid, std::move(items));
}

std::optional<Fetch> answer_for(std::vector<protocol::Response>& responses, std::uint32_t uid) {
    std::optional<Fetch> answer;
    for (auto& response : responses) {
        auto* fetch = std::get_if<Fetch>(&response);
        if (!fetch || fetch_uid(*fetch) != uid) continue;
        if (answer) {
            merge_answer(*answer, std::move(*fetch));
        } else {
            answer = std::move(*fetch);
        }
    }
    return answer;
}

void merge_answer(Fetch& into, Fetch later) {
    for (auto& item : later.items) {
        auto same = std::find_if(into.items.begin(), into.items.end(),
                                 [&](const auto& held) { return held.name == item.name; });
        if (same == into.items.end()) {
            into.items.push_back(std::move(item));
        } else if (item.name == "FLAGS") {
            *same = std::move(item);
        }
    }
}

std::pair<contracts::Flags, std::vector<std::string>> fetch_flags(const Fetch& fetch) {
    std::pair<contracts::Flags, std::vector<std::string>> out;
    auto& [flags, keywords] = out;
    const auto* item = fetch.find("FLAGS");
    if (!item || item->value.kind != protocol::Value::Kind::list) return out;
    for (const auto& value : item->value.items) {
        const std::string& flag = value.text;
        if (value.kind != protocol::Value::Kind::atom && value.kind != protocol::Value::Kind::number &&
            value.kind != protocol::Value::Kind::string)
            continue;
        if (flag == "\\Seen") {
            flags.seen = true;
        } else if (flag == "\\Answered") {
            flags.answered = true;
        } else if (flag == "\\Flagged") {
            flags.flagged = true;
        } else if (flag == "\\Deleted") {
            flags.deleted = true;
        } else if (flag == "\\Draft") {
            flags.draft = true;
        } else if (flag == "\\Recent" || flag == "\\*") {
        } else if (text::equals_ignoring_ascii_case(flag, "$junk")) {
            flags.junk = true;
        } else if (text::equals_ignoring_ascii_case(flag, "$forwarded")) {
            flags.forwarded = true;
        } else {
            keywords.push_back(flag);
        }
    }
    return out;
}

// date-time = DQUOTE date-day-fixed "-" date-month "-" date-year SP time SP zone DQUOTE (RFC 3501)
std::optional<text::Instant> parse_internal_date(std::string_view text) {
    static constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (!text.empty() && text[0] == ' ') text.remove_prefix(1);
    const std::size_t dash = text.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash > 2) return std::nullopt;
    const std::string_view day_text = text.substr(0, dash);
    text.remove_prefix(dash + 1);
    // "Jul-1996 02:44:25 -0700"
    if (text.size() != 23 || text[3] != '-' || text[8] != ' ' || text[11] != ':' || text[14] != ':' ||
        text[17] != ' ' || (text[18] != '+' && text[18] != '-'))
        return std::nullopt;
    const auto month = std::find_if(months.begin(), months.end(), [&](std::string_view m) {
        return text::equals_ignoring_ascii_case(m, text.substr(0, 3));
    });
    int day = 0, year = 0, hour = 0, minute = 0, second = 0, zone = 0;
    if (month == months.end() || !digits(day_text, day) || !digits(text.substr(4, 4), year) ||
        !digits(text.substr(9, 2), hour) || !digits(text.substr(12, 2), minute) ||
        !digits(text.substr(15, 2), second) || !digits(text.substr(19, 4), zone))
        return std::nullopt;
    const int zone_minutes = (zone / 100) * 60 + zone % 100;
    if (hour > 23 || minute > 59 || second > 60 || zone % 100 > 59) return std::nullopt;
    const std::chrono::year_month_day date{
        std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month - months.begin() + 1)),
        std::chrono::day(static_cast<unsigned>(day))};
    if (!date.ok()) return std::nullopt;
    const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
    const std::int64_t seconds = days * 86'400 + hour * 3600 + minute * 60 + second -
                                 (text[18] == '-' ? -1 : 1) * static_cast<std::int64_t>(zone_minutes) * 60;
    return text::Instant::from_unix(seconds);
}

std::optional<text::Instant> internal_date(const Fetch& fetch) {
    const auto* item = fetch.find("INTERNALDATE");
    if (!item || item->value.kind != protocol::Value::Kind::string) return std::nullopt;
    return parse_internal_date(item->value.text);
}

const std::string* whole_body(const Fetch& fetch) {
    for (const auto& item : fetch.items) {
        if ((item.name == "BODY[]" || item.name == "RFC822") &&
            item.value.kind == protocol::Value::Kind::string)
            return &item.value.text;
    }
    return nullptr;
}

const std::string* header_section(const Fetch& fetch) {
    for (const auto& item : fetch.items) {
        if ((item.name == "BODY[HEADER]" || item.name == "RFC822.HEADER") &&
            item.value.kind == protocol::Value::Kind::string)
            return &item.value.text;
    }
    return nullptr;
}

std::optional<std::uint64_t> fetch_size(const Fetch& fetch) {
    const auto* item = fetch.find("RFC822.SIZE");
    if (!item || item->value.kind != protocol::Value::Kind::number) return std::nullopt;
    return item->value.number;
}

std::string uid_list(const std::uint32_t* first, std::size_t count) {
    std::string out;
    out.reserve(count * 8);
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out += ',';
        out += std::to_string(first[i]);
    }
    return out;
}

std::vector<std::uint32_t> search_results(const protocol::RunResult& result) {
    std::vector<std::uint32_t> out;
    for (const auto& response : result.untagged) {
        if (const auto* search = std::get_if<protocol::data::Search>(&response)) {
            out.insert(out.end(), search->numbers.begin(), search->numbers.end());
        }
    }
    return out;
}

asio::awaitable<std::expected<std::vector<std::uint32_t>, ProviderError>> search_all(ImapSession& session) {
    protocol::Command search("UID SEARCH");
    search.raw("ALL");
    auto searched = co_await session.run(std::move(search), command_limit);
    if (!searched) co_return std::unexpected(searched.error());
    auto uids = search_results(*searched);
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    co_return uids;
}

asio::awaitable<std::expected<void, ProviderError>> store(ImapSession& session, std::string uids,
                                                          std::string change) {
    protocol::Command command("UID STORE");
    command.raw(uids).raw(change);
    auto stored = co_await session.run(std::move(command), command_limit);
    if (!stored) co_return std::unexpected(stored.error());
    co_return std::expected<void, ProviderError>{};
}

asio::awaitable<std::expected<void, ProviderError>> expunge(ImapSession& session, std::string uids) {
    protocol::Command command("UID EXPUNGE");
    command.raw(uids);
    auto expunged = co_await session.run(std::move(command), command_limit);
    if (!expunged) co_return std::unexpected(expunged.error());
    co_return std::expected<void, ProviderError>{};
}

asio::awaitable<std::expected<std::optional<std::string>, ProviderError>> list_delimiter(ImapSession& session,
                                                                                         std::string folder) {
    auto entry = co_await list_entry(session, std::move(folder));
    if (!entry) co_return std::unexpected(entry.error());
    if (!*entry || !(*entry)->delimiter || (*entry)->delimiter->empty())
        co_return std::optional<std::string>{};
    co_return std::move((*entry)->delimiter);
}

bool keyword_allowed(std::string_view keyword) {
    return !keyword.empty() && keyword.size() <= 64 &&
           std::all_of(keyword.begin(), keyword.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '$' || c == '_' || c == '-';
           });
}

}  // namespace quorvane::imap::mail
