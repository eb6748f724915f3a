#include "quorvane/imap/client.hpp"

#include <quorvane/runtime/timeout.hpp>

#include <algorithm>
#include <utility>

namespace quorvane::imap::protocol {
namespace {

// Literal data is read in pieces of this size, so a large message arrives without one read of its
// whole length waiting on a slow server.
constexpr std::size_t literal_chunk = 1024 * 1024;

RunError failure(Failure f) {
    return RunError{.failure = f};
}

}  // namespace

Client::Client(std::shared_ptr<tls::Connection> connection, std::shared_ptr<rt::Clock> clock,
               ReaderLimits limits)
    : connection_(std::move(connection)), clock_(std::move(clock)), reader_(limits) {}

asio::awaitable<std::expected<RunResult, RunError>> Client::run(Command command,
                                                                std::chrono::nanoseconds limit) {
    if (!usable_) co_return std::unexpected(failure(Failure::io));
    std::string tag = "A" + std::to_string(next_tag_++);
    auto bytes = command.render(tag);
    if (!bytes) co_return std::unexpected(failure(Failure::unwritable));
    auto work = exchange(std::move(*bytes), std::move(tag));
    auto outcome = co_await rt::with_timeout(limit, std::move(work), clock_);
    std::expected<RunResult, RunError> result =
        outcome ? std::move(*outcome) : std::unexpected(failure(Failure::timed_out));
    if (!result && result.error().failure != Failure::no && result.error().failure != Failure::bad) {
        // Half a command's answer may still be on its way: the conversation cannot go on.
        usable_ = false;
        connection_->close();
    }
    co_return result;
}

asio::awaitable<std::expected<RunResult, RunError>> Client::exchange(CommandBytes bytes, std::string tag) {
    RunResult result;
    bool saw_bye = false;
    for (std::size_t i = 0; i < bytes.pieces.size(); ++i) {
        auto sent = co_await connection_->write_all(std::move(bytes.pieces[i]));
        if (!sent) co_return std::unexpected(failure(saw_bye ? Failure::bye : Failure::io));
        const bool last = i + 1 == bytes.pieces.size();
        for (;;) {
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
            result.untagged.push_back(std::move(*response));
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
        if (const auto left = reader_.literal_remaining(); left > 0) {
            auto bytes = co_await connection_->read_exact(
                static_cast<std::size_t>(std::min<std::uint64_t>(left, literal_chunk)));
            if (!bytes) co_return std::unexpected(failure(Failure::io));
            reader_.feed(*bytes);
            continue;
        }
        auto line = co_await connection_->read_line();
        if (!line) {
            if (line.error().kind == tls::TlsErrorKind::line_too_long)
                co_return std::unexpected(
                    RunError{.failure = Failure::protocol,
                             .read = ReadError{ReadErrorKind::line_too_long, "line above the length limit"}});
            co_return std::unexpected(failure(
                line.error().kind == tls::TlsErrorKind::timed_out ? Failure::timed_out : Failure::io));
        }
        line->append("\r\n");
        reader_.feed(*line);
    }
}

}  // namespace quorvane::imap::protocol
