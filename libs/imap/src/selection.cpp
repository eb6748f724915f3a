#include "quorvane/imap/selection.hpp"

#include <quorvane/imap/provider.hpp>

#include <algorithm>

namespace quorvane::imap::mail {
namespace {

using contracts::ProviderError;

std::optional<std::uint32_t> uid_of(const protocol::data::Fetch& fetch) {
    const auto* item = fetch.find("UID");
    if (!item || item->value.kind != protocol::Value::Kind::number || item->value.number == 0 ||
        item->value.number > 0xFFFFFFFFu)
        return std::nullopt;
    return static_cast<std::uint32_t>(item->value.number);
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        return lower(x) == lower(y);
    });
}

}  // namespace

asio::awaitable<std::expected<Selected, ProviderError>> select_folder(std::shared_ptr<ImapProvider> provider,
                                                                      std::string folder) {
    auto session = co_await provider->session();
    if (!session) co_return std::unexpected(session.error());
    protocol::Command select("SELECT");
    select.string(folder);
    auto answer = co_await session->run(std::move(select), command_limit);
    if (!answer) co_return std::unexpected(answer.error());
    for (const auto& response : answer->untagged) {
        const auto* status = std::get_if<protocol::Status>(&response);
        if (!status || !status->code) continue;
        const auto* number = std::get_if<protocol::code::Number>(&*status->code);
        if (number && number->name == "UIDVALIDITY" && number->value <= 0xFFFFFFFFu)
            co_return Selected{std::move(*session), static_cast<std::uint32_t>(number->value)};
    }
    co_return std::unexpected(ProviderError::invalid("IMAP server did not provide UIDVALIDITY"));
}

asio::awaitable<std::expected<std::vector<std::uint32_t>, ProviderError>> search_all(ImapSession& session) {
    protocol::Command search("UID SEARCH");
    search.raw("ALL");
    auto answer = co_await session.run(std::move(search), command_limit);
    if (!answer) co_return std::unexpected(answer.error());
    std::vector<std::uint32_t> uids;
    for (const auto& response : answer->untagged)
        if (const auto* found = std::get_if<protocol::data::Search>(&response))
            uids.insert(uids.end(), found->numbers.begin(), found->numbers.end());
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    co_return uids;
}

asio::awaitable<std::expected<std::string, ProviderError>> fetch_body(ImapSession& session,
                                                                      std::uint32_t uid) {
    protocol::Command fetch("UID FETCH");
    fetch.raw(std::to_string(uid)).raw("(UID BODY.PEEK[])");
    auto answer = co_await session.run(std::move(fetch), command_limit);
    if (!answer) co_return std::unexpected(answer.error());
    for (auto& response : answer->untagged) {
        auto* data = std::get_if<protocol::data::Fetch>(&response);
        if (!data || uid_of(*data) != uid) continue;
        for (auto& item : data->items) {
            if (item.name == "BODY[]" || item.name == "RFC822") co_return std::move(item.value.text);
        }
        co_return std::unexpected(ProviderError::invalid("IMAP server omitted MIME body"));
    }
    co_return std::unexpected(ProviderError::not_found());
}

asio::awaitable<std::expected<void, ProviderError>> store(ImapSession& session, std::string uids,
                                                          std::string change) {
    protocol::Command command("UID STORE");
    command.raw(uids).raw(change);
    auto answer = co_await session.run(std::move(command), command_limit);
    if (!answer) co_return std::unexpected(answer.error());
    co_return std::expected<void, ProviderError>{};
}

asio::awaitable<std::expected<void, ProviderError>> expunge(ImapSession& session, std::string uids) {
    protocol::Command command("UID EXPUNGE");
    command.raw(uids);
    auto answer = co_await session.run(std::move(command), command_limit);
    if (!answer) co_return std::unexpected(answer.error());
    co_return std::expected<void, ProviderError>{};
}

asio::awaitable<std::expected<std::optional<std::string>, ProviderError>> list_delimiter(ImapSession& session,
                                                                                         std::string folder) {
    protocol::Command list("LIST");
    list.string("").string(folder);
    auto answer = co_await session.run(std::move(list), command_limit);
    if (!answer) co_return std::unexpected(answer.error());
    for (const auto& response : answer->untagged) {
        const auto* entry = std::get_if<protocol::data::List>(&response);
        if (!entry || entry->lsub || entry->mailbox != folder) continue;
        if (!entry->delimiter || entry->delimiter->empty()) co_return std::optional<std::string>{};
        co_return entry->delimiter;
    }
    co_return std::optional<std::string>{};
}

std::string uid_list(const std::vector<std::uint32_t>& uids) {
    std::string out;
    for (const auto uid : uids) {
        if (!out.empty()) out += ',';
        out += std::to_string(uid);
    }
    return out;
}

FetchedFlags fetch_flags(const protocol::data::Fetch& fetch) {
    FetchedFlags out;
    const auto* item = fetch.find("FLAGS");
    if (!item) return out;
    for (const auto& value : item->value.items) {
        const std::string& flag = value.text;
        if (flag == "\\Seen") {
            out.flags.seen = true;
        } else if (flag == "\\Answered") {
            out.flags.answered = true;
        } else if (flag == "\\Flagged") {
            out.flags.flagged = true;
        } else if (flag == "\\Deleted") {
            out.flags.deleted = true;
        } else if (flag == "\\Draft") {
            out.flags.draft = true;
        } else if (flag == "\\Recent" || flag == "\\*") {
        } else if (equals_ignoring_ascii_case(flag, "$junk")) {
            out.flags.junk = true;
        } else if (equals_ignoring_ascii_case(flag, "$forwarded")) {
            out.flags.forwarded = true;
        } else {
            out.keywords.push_back(flag);
        }
    }
    return out;
}

}  // namespace quorvane::imap::mail
