#include "quorvane/imap/client.hpp"

#include <quorvane/runtime/timeout.hpp>

#include <algorithm>
#include <utility>

namespace quorvane::imap::protocol {
namespace {

// The most literal data taken from the connection in one read.
constexpr std::size_t literal_chunk = 1024 * 1024;

RunError failure(Failure f) {
    return RunError{.failure = f};
}

// Whether a command keeps an untagged response. Updates of the mailbox's size and state (EXISTS,
// RECENT, EXPUNGE, VANISHED, FLAGS) may come at any time and without end, and nothing here reads
// them: messages are named by UID, and a folder stays open for one operation only. A FETCH answer
// for a UID the command did not name (when it named its UIDs) is dropped as well.
bool kept(const Response& response, const std::vector<std::uint32_t>& fetch_uids) {
    if (std::holds_alternative<data::Exists>(response) || std::holds_alternative<data::Recent>(response) ||
        std::holds_alternative<data::Expunge>(response) || std::holds_alternative<data::Vanished>(response) ||
        std::holds_alternative<data::Flags>(response))
        return false;
    const auto* fetch = std::get_if<data::Fetch>(&response);
    if (!fetch || fetch_uids.empty()) return true;
    const auto uid = fetch->uid();
    return !uid || std::binary_search(fetch_uids.begin(), fetch_uids.end(), *uid);
}

// What the untagged responses of one command take, against its bound. A kept response holds its
// record in the result's list and the blocks its members own; the list grows by doubling, and while
// it moves to a larger block both blocks are held. A dropped response is gone at once and counts
// with the bytes it took on the wire.
class UntaggedBudget {
  public:
    explicit UntaggedBudget(std::uint64_t bound) : bound_(bound) {}

    // Whether `response` may join `kept`; when it may, room is made for it.
    [[nodiscard]] bool keep(std::vector<Response>& kept, const Response& response) {
        const std::uint64_t held = held_bytes(response);
        if (kept.size() == kept.capacity()) {
            const std::size_t grown = std::max<std::size_t>(16, kept.capacity() * 2);
            if (!fits(held + (kept.capacity() + grown) * sizeof(Response))) return false;
            kept.reserve(grown);
        }
        members_ += held;
        return fits(kept.capacity() * sizeof(Response));
    }
    [[nodiscard]] bool drop(std::uint64_t wire) {
        dropped_ += wire;
        return fits(0);
    }

  private:
    [[nodiscard]] bool fits(std::uint64_t more) const { return members_ + dropped_ + more <= bound_; }

    std::uint64_t bound_;
    std::uint64_t members_ = 0;  // held_bytes() of the kept responses
    std::uint64_t dropped_ = 0;  // the wire bytes of the dropped ones
};

}  // namespace

Client::Client(std::shared_ptr<tls::Connection> connection, std::shared_ptr<rt::Clock> clock,
               ReaderLimits limits)
    : connection_(std::move(connection)), clock_(std::move(clock)), limits_(limits), reader_(limits) {}

asio::awaitable<std::expected<RunResult, RunError>> Client::run(Command command,
                                                                std::chrono::nanoseconds limit) {
    RunBounds bounds(limit);
    co_return co_await run(std::move(command), std::move(bounds));
}

asio::awaitable<std::expected<RunResult, RunError>> Client::run(Command command, RunBounds bounds) {
    if (!usable_) co_return std::unexpected(failure(Failure::io));
    if (!ahead_.empty()) {
        Ahead written = std::move(ahead_.front());
        ahead_.pop_front();
        auto bytes = command.render(written.tag);
        if (!bytes || bytes->pieces.size() != 1 || bytes->pieces.front() != written.bytes) {
            usable_ = false;
            connection_->close();
            co_return std::unexpected(failure(Failure::protocol));
        }
        CommandBytes nothing;
        nothing.pieces.emplace_back();
        co_return co_await complete(std::move(nothing), std::move(written.tag), std::move(bounds));
    }
    std::string tag = "A" + std::to_string(next_tag_++);
    auto bytes = command.render(tag);
    if (!bytes) co_return std::unexpected(failure(Failure::unwritable));
    co_return co_await complete(std::move(*bytes), std::move(tag), std::move(bounds));
}

asio::awaitable<std::expected<void, RunError>> Client::send_ahead(std::vector<Command> commands) {
    if (!usable_) co_return std::unexpected(failure(Failure::io));
    if (!ahead_.empty()) co_return std::unexpected(failure(Failure::protocol));
    std::deque<Ahead> written;
    std::string bytes;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        std::string tag = "A" + std::to_string(next_tag_ + i);
        auto rendered = commands[i].render(tag);
        if (!rendered || rendered->pieces.size() != 1)
            co_return std::unexpected(failure(Failure::unwritable));
        bytes += rendered->pieces.front();
        written.push_back(Ahead{std::move(tag), std::move(rendered->pieces.front())});
    }
    next_tag_ += commands.size();
    auto sent = co_await connection_->write_all(std::move(bytes));
    if (!sent) {
        usable_ = false;
        connection_->close();
        co_return std::unexpected(failure(Failure::io));
    }
    ahead_ = std::move(written);
    co_return std::expected<void, RunError>{};
}

asio::awaitable<std::expected<RunResult, RunError>> Client::complete(CommandBytes bytes, std::string tag,
                                                                     RunBounds bounds) {
    received_ = 0;
    pace_.reset();
    std::expected<RunResult, RunError> result;
    if (const auto* limit = std::get_if<std::chrono::nanoseconds>(&bounds.time)) {
        const auto whole = *limit;
        auto work = exchange(std::move(bytes), std::move(tag), std::move(bounds));
        auto outcome = co_await rt::with_timeout(whole, std::move(work), clock_);
        result = outcome ? std::move(*outcome) : std::unexpected(failure(Failure::timed_out));
    } else {
        pace_.emplace(std::get<rt::LowSpeedLimit>(bounds.time), clock_);
        result = co_await exchange(std::move(bytes), std::move(tag), std::move(bounds));
        pace_.reset();
    }
    if (!result && result.error().failure != Failure::no && result.error().failure != Failure::bad) {
        // Half a command's answer may still be on its way: the conversation cannot go on.
        usable_ = false;
        connection_->close();
    }
    co_return result;
}

asio::awaitable<std::expected<RunResult, RunError>> Client::exchange(CommandBytes bytes, std::string tag,
                                                                     RunBounds bounds) {
    RunResult result;
    bool saw_bye = false;
    UntaggedBudget budget(bounds.untagged);
    for (std::size_t i = 0; i < bytes.pieces.size(); ++i) {
        if (!bytes.pieces[i].empty()) {
            auto sent = co_await connection_->write_all(std::move(bytes.pieces[i]));
            if (!sent) co_return std::unexpected(failure(saw_bye ? Failure::bye : Failure::io));
        }
        const bool last = i + 1 == bytes.pieces.size();
        for (;;) {
            const std::uint64_t before = received_;
            auto response = co_await read_response();
            if (!response) {
                if (saw_bye && response.error().failure == Failure::io)
                    co_return std::unexpected(failure(Failure::bye));
                co_return std::unexpected(response.error());
            }
            if (auto* tagged = std::get_if<Tagged>(&*response)) {
                if (tagged->tag != tag) co_return std::unexpected(failure(Failure::protocol));
                // A NO or BAD before the literal was sent: the server refused it, nothing more goes out.
                switch (tagged->status.condition) {
                    case Condition::ok:
                        if (!last) co_return std::unexpected(failure(Failure::protocol));
                        result.status = std::move(tagged->status);
                        co_return result;
                    case Condition::no:
                        co_return std::unexpected(
                            RunError{.failure = Failure::no, .code = tagged->status.code});
                    default:
                        co_return std::unexpected(
                            RunError{.failure = Failure::bad, .code = tagged->status.code});
                }
            }
            if (std::holds_alternative<Continuation>(*response)) {
                if (last) co_return std::unexpected(failure(Failure::protocol));
                break;  // the go-ahead for the next piece
            }
            if (const auto* status = std::get_if<Status>(&*response);
                status && status->condition == Condition::bye)
                saw_bye = true;
            const bool keeps = kept(*response, bounds.fetch_uids);
            if (keeps ? !budget.keep(result.untagged, *response) : !budget.drop(received_ - before))
                co_return std::unexpected(
                    RunError{.failure = Failure::protocol,
                             .read = ReadError{ReadErrorKind::response_too_large,
                                               "untagged responses above the command's bound"}});
            if (keeps) result.untagged.push_back(std::move(*response));
        }
    }
    co_return std::unexpected(failure(Failure::protocol));
}

asio::awaitable<std::expected<Response, RunError>> Client::read_response() {
    for (;;) {
        Response response;
        switch (reader_.next(response)) {
            case ResponseReader::Step::response:
                co_return response;
            case ResponseReader::Step::error:
                co_return std::unexpected(RunError{.failure = Failure::protocol, .read = reader_.error()});
            case ResponseReader::Step::need_more:
                break;
        }
        auto read = co_await read_more();
        if (!read) co_return std::unexpected(read.error());
    }
}

asio::awaitable<std::expected<void, RunError>> Client::read_more() {
    // Literal data is taken as it arrives, not in one read of its whole length: a large message
    // would otherwise wait on a slow server in one piece, and its pace could not be seen.
    const auto left = reader_.literal_remaining();
    auto work =
        left > 0
            ? connection_->read_some(static_cast<std::size_t>(std::min<std::uint64_t>(left, literal_chunk)))
            : connection_->read_line();
    std::expected<std::string, tls::TlsError> bytes;
    if (pace_) {
        auto raced = co_await rt::with_timeout(pace_->remaining(), std::move(work), clock_);
        if (!raced) co_return std::unexpected(failure(Failure::timed_out));
        bytes = std::move(*raced);
    } else {
        bytes = co_await std::move(work);
    }
    if (!bytes) {
        if (bytes.error().kind == tls::TlsErrorKind::line_too_long)
            co_return std::unexpected(
                RunError{.failure = Failure::protocol,
                         .read = ReadError{ReadErrorKind::line_too_long, "line above the length limit"}});
        co_return std::unexpected(
            failure(bytes.error().kind == tls::TlsErrorKind::timed_out ? Failure::timed_out : Failure::io));
    }
    if (left == 0) bytes->append("\r\n");
    received_ += bytes->size();
    if (pace_) pace_->count(bytes->size());
    reader_.feed(*bytes);
    co_return std::expected<void, RunError>{};
}

}  // namespace quorvane::imap::protocol
