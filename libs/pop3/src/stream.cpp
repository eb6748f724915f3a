#include "quorvane/pop3/stream.hpp"

#include <quorvane/runtime/timeout.hpp>

#include <utility>

namespace quorvane::pop3 {
namespace {

using contracts::ProviderError;

bool starts_with_credential_command(std::string_view command) {
    return command.size() >= 5 && (command.starts_with("USER ") || command.starts_with("PASS "));
}

}  // namespace

Pop3Stream::~Pop3Stream() {
    close();
}

void Pop3Stream::close() {
    if (stream_) stream_->close();
}

mailconn::connection::MailStream Pop3Stream::release() {
    buffer_ = ReadBuffer{};
    return std::exchange(stream_, nullptr);
}

asio::awaitable<Result<std::string>> Pop3Stream::read_line(std::size_t max_len) {
    std::string line;
    for (;;) {
        switch (buffer_.next_line(line, max_len)) {
            case LineStep::line:
                co_return line;
            case LineStep::too_long:
                co_return std::unexpected(ProviderError::too_large(max_len));
            case LineStep::need_more:
                break;
        }
        if (!stream_) co_return std::unexpected(ProviderError::network("POP3 connection interrupted"));
        auto read = stream_->read_some(read_buffer_size);
        std::expected<std::string, tls::TlsError> bytes;
        if (pace_) {
            auto raced = co_await rt::with_timeout(pace_->remaining(), std::move(read), clock_);
            if (!raced) co_return std::unexpected(ProviderError::network("POP3 response timed out"));
            bytes = std::move(*raced);
        } else {
            bytes = co_await std::move(read);
        }
        if (!bytes) {
            if (bytes.error().kind == tls::TlsErrorKind::closed)
                co_return std::unexpected(ProviderError::network("POP3 server closed the connection"));
            co_return std::unexpected(ProviderError::network("POP3 connection interrupted"));
        }
        if (pace_) pace_->count(bytes->size());
        buffer_.refill(*bytes);
    }
}

asio::awaitable<Result<void>> Pop3Stream::exchange(std::string command) {
    if (!stream_) co_return std::unexpected(ProviderError::network("POP3 command failed"));
    const bool credential = starts_with_credential_command(command);
    std::string bytes = std::move(command);
    bytes += "\r\n";
    auto written = co_await stream_->write_all(std::move(bytes));
    if (!written) co_return std::unexpected(ProviderError::network("POP3 command failed"));
    auto line = co_await read_line(max_status_line);
    if (!line) co_return std::unexpected(line.error());
    switch (judge_status(*line)) {
        case Status::ok:
            co_return Result<void>{};
        case Status::error:
            if (credential)
                co_return std::unexpected(ProviderError::auth(contracts::AuthKind::SignInRequired));
            co_return std::unexpected(protocol("POP3 server does not support the requested operation"));
        case Status::invalid:
            break;
    }
    co_return std::unexpected(protocol("Invalid POP3 response"));
}

asio::awaitable<Result<void>> Pop3Stream::command(std::string command) {
    auto work = exchange(std::move(command));
    auto outcome = co_await rt::with_timeout(command_limit, std::move(work), clock_);
    if (!outcome) {
        close();
        co_return std::unexpected(ProviderError::network("POP3 command timed out"));
    }
    co_return std::move(*outcome);
}

asio::awaitable<Result<std::string>> Pop3Stream::collect(std::string command, std::size_t limit) {
    auto status = co_await this->command(std::move(command));
    if (!status) co_return std::unexpected(status.error());
    co_return co_await collect_body(limit);
}

asio::awaitable<Result<std::string>> Pop3Stream::collect_body(std::size_t limit) {
    MultilineBody body(limit);
    for (;;) {
        auto line = co_await read_line(body.line_limit());
        if (!line) {
            if (std::holds_alternative<ProviderError::TooLarge>(line.error().value()))
                co_return std::unexpected(ProviderError::too_large(limit));
            co_return std::unexpected(line.error());
        }
        switch (body.add(*line)) {
            case MultilineBody::Step::done:
                co_return body.take();
            case MultilineBody::Step::too_large:
                co_return std::unexpected(ProviderError::too_large(limit));
            case MultilineBody::Step::more:
                break;
        }
    }
}

asio::awaitable<Result<std::string>> Pop3Stream::multiline(std::string command, std::size_t limit) {
    auto work = collect(std::move(command), limit);
    auto outcome = co_await rt::with_timeout(multiline_limit, std::move(work), clock_);
    if (!outcome) {
        close();
        co_return std::unexpected(ProviderError::network("POP3 response timed out"));
    }
    co_return std::move(*outcome);
}

asio::awaitable<Result<std::string>> Pop3Stream::multiline(std::string command, std::size_t limit,
                                                           rt::LowSpeedLimit floor) {
    auto status = co_await this->command(std::move(command));
    if (!status) co_return std::unexpected(status.error());
    pace_.emplace(floor, clock_);
    auto body = co_await collect_body(limit);
    pace_.reset();
    co_return body;
}

asio::awaitable<void> Pop3Stream::quit() {
    auto work = command("QUIT");
    (void)co_await rt::with_timeout(quit_limit, std::move(work), clock_);
    close();
}

}  // namespace quorvane::pop3
