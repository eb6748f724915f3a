#pragma once
// URLs as the WHATWG URL Standard parses and writes them, for the subset this system meets: http(s),
// ws(s), ftp and every non-special scheme (imaps, imap+starttls, mailto, ...). Held apart on purpose:
//   - "file" URLs are refused (Code::unsupported_scheme): nothing here reads local files;
//   - international domain names go through libidn2 (IDNA2008, non-transitional UTS #46 mapping),
//     which is stricter than the standard's UTS #46 rules: it refuses symbols such as U+2603 and
//     hyphens at the start, end or third and fourth place of an international label;
//   - validation errors that the standard reports without failing are not reported;
//   - there are no setters: edits are the few a request builder needs, and keep the URL canonical.
// Text that is not UTF-8 is read as the standard reads bytes: ill-formed sequences become U+FFFD.
//
// A Url always holds a parsed URL; href() is its serialisation, and parsing href() gives the same Url.

#include <quorvane/url/error.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::url {

enum class HostKind : std::uint8_t {
    none,    // no host: "mailto:x", "urn:a"
    domain,  // an ASCII domain, lower case, international labels in their xn-- form
    ipv4,    // written in dotted decimal
    ipv6,    // written in square brackets, compressed (RFC 5952)
    opaque,  // the host of a non-special URL, percent-encoded, case kept
    empty,   // "scheme://" followed directly by the path, in a non-special URL
};

struct Host {
    HostKind kind = HostKind::none;
    std::string text;  // serialised: the domain, dotted IPv4, [IPv6], or the opaque host

    friend bool operator==(const Host&, const Host&) = default;
};

// The host parser (section 3.5). `special` false parses an opaque host, as for non-special schemes.
[[nodiscard]] std::expected<Host, UrlError> parse_host(std::string_view input, bool special = true);

// A tuple origin (HTML's scheme, host, port). The port is always set: the scheme's default when the
// URL writes none, so "https://h/" and "https://h:443/" have one origin.
struct Origin {
    std::string scheme;
    std::string host;  // serialised as in Host::text
    std::uint16_t port = 0;

    friend bool operator==(const Origin&, const Origin&) = default;
};

class Url {
  public:
    // An absolute URL.
    [[nodiscard]] static std::expected<Url, UrlError> parse(std::string_view input);
    // `input` resolved against `base` (an absolute `input` stands for itself).
    [[nodiscard]] static std::expected<Url, UrlError> parse(std::string_view input, const Url& base);
    // The same as parse(reference, *this).
    [[nodiscard]] std::expected<Url, UrlError> join(std::string_view reference) const;

    [[nodiscard]] const std::string& href() const { return href_; }
    [[nodiscard]] const std::string& scheme() const { return scheme_; }
    [[nodiscard]] const std::string& username() const { return username_; }
    [[nodiscard]] const std::string& password() const { return password_; }
    [[nodiscard]] const Host& host() const { return host_; }
    // The port written in the URL, unless it is the scheme's default (then none, as in the standard).
    [[nodiscard]] std::optional<std::uint16_t> port() const { return port_; }
    // port(), or else the default port of a special scheme (http 80, https 443, ws 80, wss 443, ftp 21).
    [[nodiscard]] std::optional<std::uint16_t> port_or_known_default() const;
    // http, https, ws, wss, ftp (and file, which this parser refuses).
    [[nodiscard]] bool is_special() const;
    // A path that is one text and not segments: "mailto:a@b" has the opaque path "a@b".
    [[nodiscard]] bool has_opaque_path() const { return opaque_path_; }
    // The serialised path: "/a/b", "" for "scheme://host", the opaque path as it is.
    [[nodiscard]] std::string path() const;
    // The path segments, still percent-encoded; empty for an opaque path.
    [[nodiscard]] const std::vector<std::string>& path_segments() const { return segments_; }
    // Without the leading "?" / "#"; an empty text for a bare "?" or "#", none when absent.
    [[nodiscard]] const std::optional<std::string>& query() const { return query_; }
    [[nodiscard]] const std::optional<std::string>& fragment() const { return fragment_; }
    // The tuple origin of http, https, ws, wss and ftp URLs; none for every other scheme, whose origin
    // is opaque and equal to nothing, itself included.
    [[nodiscard]] std::optional<Origin> origin() const;

    // Appends one segment, encoded with EncodeSet::path_segment, so that "/" or "%" in it never splits
    // the path or reads as an escape. Refuses "." and "..", which would move the path instead.
    [[nodiscard]] std::expected<void, UrlError> push_path_segment(std::string_view segment);
    // Removes the last segment when it is empty (the one a trailing "/" leaves).
    void pop_empty_path_segment();
    // Replaces the query; the text is encoded with the scheme's query set. none removes it.
    void set_query(std::optional<std::string_view> query);
    // Appends name=value, form-encoded, after a "&" when the URL already has a non-empty query.
    void append_query_pair(std::string_view name, std::string_view value);
    // Replaces the fragment; the text is encoded with the fragment set. none removes it.
    void set_fragment(std::optional<std::string_view> fragment);

    friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

  private:
    friend class UrlParser;
    Url() = default;
    void serialise();

    std::string scheme_;
    std::string username_;
    std::string password_;
    Host host_;
    std::optional<std::uint16_t> port_;
    bool opaque_path_ = false;
    std::string opaque_path_text_;       // when opaque_path_
    std::vector<std::string> segments_;  // otherwise
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
    std::string href_;
};

// True when both URLs have a tuple origin and the origins are equal.
[[nodiscard]] bool same_origin(const Url& a, const Url& b);

}  // namespace quorvane::url
