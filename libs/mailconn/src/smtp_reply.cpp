#include "quorvane/mailconn/smtp_reply.hpp"

#include <algorithm>
#include <cstring>

namespace quorvane::mailconn::smtp {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

std::string to_upper(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// status-code = class "." subject "." detail (RFC 3463 section 2), followed by SP or the end.
std::optional<EnhancedStatus> read_enhanced(std::string_view text, int reply_class) {
    std::size_t i = 0;
    const auto number = [&](std::size_t max_digits, int& out) {
        const auto start = i;
        out = 0;
        while (i < text.size() && is_digit(text[i]) && i - start < max_digits)
            out = out * 10 + (text[i++] - '0');
        return i > start && (i >= text.size() || !is_digit(text[i]));
    };
    EnhancedStatus s;
    if (!number(1, s.klass) || i >= text.size() || text[i++] != '.') return std::nullopt;
    if (!number(3, s.subject) || i >= text.size() || text[i++] != '.') return std::nullopt;
    if (!number(3, s.detail) || (i < text.size() && text[i] != ' ')) return std::nullopt;
    // The class must agree with the reply code's first digit (RFC 3463 section 3).
    if (s.klass != reply_class) return std::nullopt;
    return s;
}

}  // namespace

void ReplyReader::fail(ReplyErrorKind kind) {
    failed_ = true;
    error_pending_ = true;
    error_ = kind;
    line_.clear();
}

void ReplyReader::take_line() {
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    // Reply-line = *( Reply-code "-" [ textstring ] CRLF ) Reply-code [ SP textstring ] CRLF
    if (line_.size() < 3 || !is_digit(line_[0]) || !is_digit(line_[1]) || !is_digit(line_[2]) ||
        line_[0] < '2' || line_[0] > '5' || (line_.size() > 3 && line_[3] != ' ' && line_[3] != '-')) {
        return fail(ReplyErrorKind::syntax);
    }
    const int code = (line_[0] - '0') * 100 + (line_[1] - '0') * 10 + (line_[2] - '0');
    if (!current_.lines.empty() && code != current_.code) return fail(ReplyErrorKind::syntax);
    if (current_.lines.size() + 1 > limits_.max_lines) return fail(ReplyErrorKind::too_many_lines);
    const bool more = line_.size() > 3 && line_[3] == '-';
    std::string text = line_.size() > 4 ? line_.substr(4) : std::string();
    if (current_.lines.empty()) {
        current_.code = code;
        current_.enhanced = read_enhanced(text, code / 100);
    }
    current_.lines.push_back(std::move(text));
    line_.clear();
    if (!more) {
        ready_.push_back(std::move(current_));
        current_ = {};
    }
}

void ReplyReader::feed(std::string_view bytes) {
    while (!bytes.empty() && !failed_) {
        const void* lf = std::memchr(bytes.data(), '\n', bytes.size());
        const std::size_t take = lf ? static_cast<const char*>(lf) - bytes.data() : bytes.size();
        if (line_.size() + take > limits_.max_line + 1) return fail(ReplyErrorKind::line_too_long);
        line_.append(bytes.data(), take);
        bytes.remove_prefix(take);
        if (!lf) return;
        bytes.remove_prefix(1);
        take_line();
    }
}

ReplyReader::Step ReplyReader::next(Reply& out) {
    if (!ready_.empty()) {
        out = std::move(ready_.front());
        ready_.pop_front();
        return Step::reply;
    }
    return error_pending_ ? Step::error : Step::need_more;
}

bool Extensions::has(std::string_view keyword) const {
    return std::any_of(keywords.begin(), keywords.end(), [&](const auto& k) { return k.first == keyword; });
}

bool Extensions::has_auth(std::string_view mechanism) const {
    return std::find(auth_mechanisms.begin(), auth_mechanisms.end(), mechanism) != auth_mechanisms.end();
}

Extensions parse_ehlo(const Reply& reply) {
    Extensions out;
    // The first line is the greeting of the EHLO reply (the server's name); the rest are
    // ehlo-line = ehlo-keyword *( SP ehlo-param ).
    for (std::size_t i = 1; i < reply.lines.size(); ++i) {
        const std::string_view line = reply.lines[i];
        const auto space = line.find(' ');
        std::string keyword = to_upper(line.substr(0, space));
        std::string params =
            space == std::string_view::npos ? std::string() : std::string(line.substr(space + 1));
        // Old servers wrote "AUTH=PLAIN LOGIN" for clients of a draft of RFC 2554.
        if (keyword.starts_with("AUTH=")) {
            params = keyword.substr(5) + (params.empty() ? "" : " " + params);
            keyword = "AUTH";
        }
        if (keyword == "AUTH") {
            std::size_t start = 0;
            while (start < params.size()) {
                auto end = params.find(' ', start);
                if (end == std::string::npos) end = params.size();
                if (end > start) {
                    auto mechanism = to_upper(std::string_view(params).substr(start, end - start));
                    if (std::find(out.auth_mechanisms.begin(), out.auth_mechanisms.end(), mechanism) ==
                        out.auth_mechanisms.end())
                        out.auth_mechanisms.push_back(std::move(mechanism));
                }
                start = end + 1;
            }
        }
        out.keywords.emplace_back(std::move(keyword), std::move(params));
    }
    return out;
}

}  // namespace quorvane::mailconn::smtp
