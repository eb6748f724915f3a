// The basic URL parser of the WHATWG URL Standard (section 4.4), without state overrides and without
// the file states, and the URL serialiser (section 4.5). The states and their steps follow the
// standard's order, so each can be checked against it; "pointer" is a byte index into the input, and
// code points beyond ASCII are handled byte by byte, which the percent-encode sets allow.

#include <quorvane/url/url.hpp>

#include <quorvane/text/utf8.hpp>
#include <quorvane/url/percent.hpp>

#include "sets.hpp"

#include <array>
#include <charconv>
#include <utility>

namespace quorvane::url {

namespace {

constexpr int eof = -1;

struct SpecialScheme {
    std::string_view name;
    std::optional<std::uint16_t> port;
};

constexpr std::array<SpecialScheme, 6> special_schemes = {{
    {"ftp", 21},
    {"file", std::nullopt},
    {"http", 80},
    {"https", 443},
    {"ws", 80},
    {"wss", 443},
}};

const SpecialScheme* find_special(std::string_view scheme) {
    for (const auto& s : special_schemes) {
        if (s.name == scheme) return &s;
    }
    return nullptr;
}

UrlError error(UrlError::Code code) {
    switch (code) {
        case UrlError::Code::relative_without_base:
            return {code, "relative URL without a base"};
        case UrlError::Code::unsupported_scheme:
            return {code, "file URLs are not supported"};
        case UrlError::Code::empty_host:
            return {code, "empty host"};
        case UrlError::Code::invalid_port:
            return {code, "invalid port number"};
        case UrlError::Code::cannot_have_path_segments:
            return {code, "URL cannot have path segments"};
        case UrlError::Code::dot_segment:
            return {code, "path segment is a dot segment"};
        case UrlError::Code::invalid_domain:
            return {code, "invalid domain"};
        case UrlError::Code::invalid_ipv4:
            return {code, "invalid IPv4 address"};
        case UrlError::Code::invalid_ipv6:
            return {code, "invalid IPv6 address"};
    }
    return {code, "invalid URL"};
}

bool is_alpha(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(int c) {
    return c >= '0' && c <= '9';
}
char lower(int c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
}

std::string ascii_lower(std::string_view s) {
    std::string out;
    for (const char c : s)
        out += lower(static_cast<unsigned char>(c));
    return out;
}

bool is_single_dot(std::string_view s) {
    return s == "." || ascii_lower(s) == "%2e";
}

bool is_double_dot(std::string_view s) {
    const auto l = ascii_lower(s);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Leading and trailing C0 controls and spaces go, and every tab, LF and CR anywhere.
std::string preprocess(std::string_view input) {
    const std::string text = text::to_valid_utf8_lossy(input);
    std::size_t start = 0;
    std::size_t end = text.size();
    while (start < end && static_cast<unsigned char>(text[start]) <= 0x20)
        ++start;
    while (end > start && static_cast<unsigned char>(text[end - 1]) <= 0x20)
        --end;
    std::string out;
    out.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) {
        if (text[i] != '\t' && text[i] != '\n' && text[i] != '\r') out += text[i];
    }
    return out;
}

}  // namespace

// The state machine; a friend of Url so that it can fill the record being built.
class UrlParser {
  public:
    UrlParser(std::string input, const Url* base) : input_(std::move(input)), base_(base) {}

    std::expected<Url, UrlError> run();

  private:
    enum class State {
        scheme_start,
        scheme,
        no_scheme,
        special_relative_or_authority,
        path_or_authority,
        relative,
        relative_slash,
        special_authority_slashes,
        special_authority_ignore_slashes,
        authority,
        host,
        port,
        path_start,
        path,
        opaque_path,
        query,
        fragment,
    };

    int at(std::size_t i) const { return i < input_.size() ? static_cast<unsigned char>(input_[i]) : eof; }
    bool remaining_starts_with(std::string_view s) const {
        return pointer_ + 1 <= input_.size() && std::string_view(input_).substr(pointer_ + 1).starts_with(s);
    }
    bool special() const { return find_special(url_.scheme_) != nullptr; }
    void shorten_path() {
        if (!url_.segments_.empty()) url_.segments_.pop_back();
    }
    // Where an authority, host, port or path segment ends; a backslash counts only in special URLs.
    bool ends_component(int c) const {
        return c == eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\');
    }
    void start_query() {
        url_.query_ = "";
        state_ = State::query;
    }
    void start_fragment() {
        url_.fragment_ = "";
        state_ = State::fragment;
    }
    void copy_base_authority() {
        url_.username_ = base_->username_;
        url_.password_ = base_->password_;
        url_.host_ = base_->host_;
        url_.port_ = base_->port_;
    }
    std::expected<void, UrlError> take_host() {
        auto host = parse_host(buffer_, special());
        if (!host) return std::unexpected(host.error());
        url_.host_ = std::move(*host);
        buffer_.clear();
        return {};
    }
    // Appends one byte of input, percent-encoded when it is in `set`.
    static void append_byte(std::string& out, int c, EncodeSet set) {
        const auto b = static_cast<unsigned char>(c);
        if (detail::in_set(b, set)) {
            detail::append_encoded(out, b);
        } else {
            out += static_cast<char>(c);
        }
    }

    std::string input_;
    const Url* base_;
    Url url_;
    State state_ = State::scheme_start;
    std::string buffer_;
    std::size_t pointer_ = 0;
    bool at_sign_seen_ = false;
    bool inside_brackets_ = false;
    bool password_token_seen_ = false;
};

std::expected<Url, UrlError> UrlParser::run() {
    // The pointer may step back past the start ("decrease pointer by 1" before 0); it is kept one
    // ahead in `next` so that unsigned arithmetic never wraps.
    for (;;) {
        const int c = at(pointer_);
        bool back = false;  // the standard's "decrease pointer by 1": c is read again in the new state
        switch (state_) {
            case State::scheme_start:
                if (is_alpha(c)) {
                    buffer_ += lower(c);
                    state_ = State::scheme;
                } else {
                    state_ = State::no_scheme;
                    back = true;
                }
                break;

            case State::scheme:
                if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
                    buffer_ += lower(c);
                } else if (c == ':') {
                    url_.scheme_ = std::exchange(buffer_, {});
                    if (url_.scheme_ == "file")
                        return std::unexpected(error(UrlError::Code::unsupported_scheme));
                    if (special() && base_ != nullptr && base_->scheme_ == url_.scheme_) {
                        state_ = State::special_relative_or_authority;
                    } else if (special()) {
                        state_ = State::special_authority_slashes;
                    } else if (remaining_starts_with("/")) {
                        state_ = State::path_or_authority;
                        ++pointer_;
                    } else {
                        url_.opaque_path_ = true;
                        state_ = State::opaque_path;
                    }
                } else {
                    buffer_.clear();
                    state_ = State::no_scheme;
                    pointer_ = 0;  // start over from the first code point
                    continue;
                }
                break;

            case State::no_scheme:
                if (base_ == nullptr || (base_->opaque_path_ && c != '#')) {
                    return std::unexpected(error(UrlError::Code::relative_without_base));
                }
                if (base_->opaque_path_ && c == '#') {
                    url_.scheme_ = base_->scheme_;
                    url_.opaque_path_ = true;
                    url_.opaque_path_text_ = base_->opaque_path_text_;
                    url_.query_ = base_->query_;
                    start_fragment();
                } else {
                    // A base is never a file URL here, since those are refused.
                    state_ = State::relative;
                    back = true;
                }
                break;

            case State::special_relative_or_authority:
                if (c == '/' && remaining_starts_with("/")) {
                    state_ = State::special_authority_ignore_slashes;
                    ++pointer_;
                } else {
                    state_ = State::relative;
                    back = true;
                }
                break;

            case State::path_or_authority:
                if (c == '/') {
                    state_ = State::authority;
                } else {
                    state_ = State::path;
                    back = true;
                }
                break;

            case State::relative:
                url_.scheme_ = base_->scheme_;
                if (c == '/') {
                    state_ = State::relative_slash;
                } else if (special() && c == '\\') {
                    state_ = State::relative_slash;
                } else {
                    copy_base_authority();
                    url_.segments_ = base_->segments_;
                    url_.query_ = base_->query_;
                    if (c == '?') {
                        start_query();
                    } else if (c == '#') {
                        start_fragment();
                    } else if (c != eof) {
                        url_.query_.reset();
                        shorten_path();
                        state_ = State::path;
                        back = true;
                    }
                }
                break;

            case State::relative_slash:
                if (special() && (c == '/' || c == '\\')) {
                    state_ = State::special_authority_ignore_slashes;
                } else if (c == '/') {
                    state_ = State::authority;
                } else {
                    copy_base_authority();
                    state_ = State::path;
                    back = true;
                }
                break;

            case State::special_authority_slashes:
                if (c == '/' && remaining_starts_with("/")) {
                    state_ = State::special_authority_ignore_slashes;
                    ++pointer_;
                } else {
                    state_ = State::special_authority_ignore_slashes;
                    back = true;
                }
                break;

            case State::special_authority_ignore_slashes:
                if (c != '/' && c != '\\') {
                    state_ = State::authority;
                    back = true;
                }
                break;

            case State::authority:
                if (c == '@') {
                    if (at_sign_seen_) buffer_ = "%40" + buffer_;
                    at_sign_seen_ = true;
                    for (const char b : buffer_) {
                        if (b == ':' && !password_token_seen_) {
                            password_token_seen_ = true;
                            continue;
                        }
                        auto& target = password_token_seen_ ? url_.password_ : url_.username_;
                        target += percent_encode(std::string_view(&b, 1), EncodeSet::userinfo);
                    }
                    buffer_.clear();
                } else if (ends_component(c)) {
                    if (at_sign_seen_ && buffer_.empty())
                        return std::unexpected(error(UrlError::Code::empty_host));
                    pointer_ -= buffer_.size();
                    buffer_.clear();
                    state_ = State::host;
                    continue;  // "decrease pointer by buffer's length + 1, then increase by 1"
                } else {
                    buffer_ += static_cast<char>(c);
                }
                break;

            case State::host:
                if (c == ':' && !inside_brackets_) {
                    if (buffer_.empty()) return std::unexpected(error(UrlError::Code::empty_host));
                    if (auto taken = take_host(); !taken) return std::unexpected(taken.error());
                    state_ = State::port;
                } else if (ends_component(c)) {
                    if (special() && buffer_.empty())
                        return std::unexpected(error(UrlError::Code::empty_host));
                    if (auto taken = take_host(); !taken) return std::unexpected(taken.error());
                    state_ = State::path_start;
                    back = true;
                } else {
                    if (c == '[') inside_brackets_ = true;
                    if (c == ']') inside_brackets_ = false;
                    buffer_ += static_cast<char>(c);
                }
                break;

            case State::port:
                if (is_digit(c)) {
                    buffer_ += static_cast<char>(c);
                } else if (ends_component(c)) {
                    if (!buffer_.empty()) {
                        // Leading zeros are allowed ("080" is 80); the value decides.
                        const auto digits = buffer_.find_first_not_of('0');
                        const std::string_view significant = digits == std::string::npos
                                                                 ? std::string_view("0")
                                                                 : std::string_view(buffer_).substr(digits);
                        unsigned value = 0;
                        if (significant.size() > 5)
                            return std::unexpected(error(UrlError::Code::invalid_port));
                        std::from_chars(significant.data(), significant.data() + significant.size(), value);
                        if (value > 65535) return std::unexpected(error(UrlError::Code::invalid_port));
                        const auto* s = find_special(url_.scheme_);
                        if (s != nullptr && s->port == value) {
                            url_.port_.reset();
                        } else {
                            url_.port_ = static_cast<std::uint16_t>(value);
                        }
                        buffer_.clear();
                    }
                    state_ = State::path_start;
                    back = true;
                } else {
                    return std::unexpected(error(UrlError::Code::invalid_port));
                }
                break;

            case State::path_start:
                if (special()) {
                    state_ = State::path;
                    if (c != '/' && c != '\\') back = true;
                } else if (c == '?') {
                    start_query();
                } else if (c == '#') {
                    start_fragment();
                } else if (c != eof) {
                    state_ = State::path;
                    if (c != '/') back = true;
                }
                break;

            case State::path:
                if (ends_component(c)) {
                    const bool slash = c == '/' || (special() && c == '\\');
                    if (is_double_dot(buffer_)) {
                        shorten_path();
                        if (!slash) url_.segments_.emplace_back();
                    } else if (is_single_dot(buffer_) && !slash) {
                        url_.segments_.emplace_back();
                    } else if (!is_single_dot(buffer_)) {
                        url_.segments_.push_back(buffer_);
                    }
                    buffer_.clear();
                    if (c == '?') {
                        start_query();
                    } else if (c == '#') {
                        start_fragment();
                    }
                } else {
                    append_byte(buffer_, c, EncodeSet::path);
                }
                break;

            case State::opaque_path:
                if (c == '?') {
                    start_query();
                } else if (c == '#') {
                    start_fragment();
                } else if (c != eof) {
                    append_byte(url_.opaque_path_text_, c, EncodeSet::c0_control);
                }
                break;

            case State::query:
                if (c == '#' || c == eof) {
                    *url_.query_ +=
                        percent_encode(buffer_, special() ? EncodeSet::special_query : EncodeSet::query);
                    buffer_.clear();
                    if (c == '#') {
                        start_fragment();
                    }
                } else {
                    buffer_ += static_cast<char>(c);
                }
                break;

            case State::fragment:
                if (c != eof) append_byte(*url_.fragment_, c, EncodeSet::fragment);
                break;
        }
        if (back) continue;  // same pointer, new state
        if (c == eof) break;
        ++pointer_;
    }
    url_.serialise();
    return std::move(url_);
}

std::expected<Url, UrlError> Url::parse(std::string_view input) {
    return UrlParser(preprocess(input), nullptr).run();
}

std::expected<Url, UrlError> Url::parse(std::string_view input, const Url& base) {
    return UrlParser(preprocess(input), &base).run();
}

std::expected<Url, UrlError> Url::join(std::string_view reference) const {
    return parse(reference, *this);
}

bool Url::is_special() const {
    return find_special(scheme_) != nullptr;
}

std::optional<std::uint16_t> Url::port_or_known_default() const {
    if (port_) return port_;
    if (const auto* s = find_special(scheme_)) return s->port;
    return std::nullopt;
}

std::string Url::path() const {
    if (opaque_path_) return opaque_path_text_;
    std::string out;
    for (const auto& segment : segments_) {
        out += '/';
        out += segment;
    }
    return out;
}

std::optional<Origin> Url::origin() const {
    // blob: URLs take their inner URL's origin in the standard; nothing here meets them.
    if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" || scheme_ == "ftp") {
        return Origin{scheme_, host_.text, *port_or_known_default()};
    }
    return std::nullopt;
}

void Url::serialise() {
    std::string out = scheme_ + ":";
    if (host_.kind != HostKind::none) {
        out += "//";
        if (!username_.empty() || !password_.empty()) {
            out += username_;
            if (!password_.empty()) out += ":" + password_;
            out += '@';
        }
        out += host_.text;
        if (port_) out += ":" + std::to_string(*port_);
    }
    // Without a host, a path starting with an empty segment would read back as an authority.
    if (host_.kind == HostKind::none && !opaque_path_ && segments_.size() > 1 && segments_.front().empty()) {
        out += "/.";
    }
    out += path();
    if (query_) out += "?" + *query_;
    if (fragment_) out += "#" + *fragment_;
    href_ = std::move(out);
}

std::expected<void, UrlError> Url::push_path_segment(std::string_view segment) {
    if (opaque_path_) return std::unexpected(error(UrlError::Code::cannot_have_path_segments));
    if (segment == "." || segment == "..") return std::unexpected(error(UrlError::Code::dot_segment));
    segments_.push_back(percent_encode(segment, EncodeSet::path_segment));
    serialise();
    return {};
}

void Url::pop_empty_path_segment() {
    if (opaque_path_ || segments_.empty() || !segments_.back().empty()) return;
    // A special URL keeps at least one segment: its path is never empty ("/").
    if (is_special() && segments_.size() == 1) return;
    segments_.pop_back();
    serialise();
}

void Url::set_query(std::optional<std::string_view> query) {
    if (query) {
        query_ = percent_encode(*query, is_special() ? EncodeSet::special_query : EncodeSet::query);
    } else {
        query_.reset();
    }
    serialise();
}

void Url::append_query_pair(std::string_view name, std::string_view value) {
    std::string pair = percent_encode(name, EncodeSet::form) + "=" + percent_encode(value, EncodeSet::form);
    if (query_ && !query_->empty()) {
        *query_ += "&" + pair;
    } else {
        query_ = std::move(pair);
    }
    serialise();
}

void Url::set_fragment(std::optional<std::string_view> fragment) {
    if (fragment) {
        fragment_ = percent_encode(*fragment, EncodeSet::fragment);
    } else {
        fragment_.reset();
    }
    serialise();
}

bool same_origin(const Url& a, const Url& b) {
    const auto oa = a.origin();
    const auto ob = b.origin();
    return oa && ob && *oa == *ob;
}

}  // namespace quorvane::url
