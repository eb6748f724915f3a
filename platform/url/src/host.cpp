// The host parser of the WHATWG URL Standard (section 3.5) with its IPv4 and IPv6 parsers and
// serialisers (sections 3.3 to 3.5). Each parse_* returns nullopt for the standard's "failure".

#include <quorvane/url/url.hpp>

#include <quorvane/url/percent.hpp>
#include "sets.hpp"

#include <quorvane/text/ascii.hpp>
#include <quorvane/text/utf8.hpp>

extern "C" {
#include <idn2.h>
}

#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::url {

namespace {

UrlError failure(UrlError::Code code) {
    switch (code) {
        case UrlError::Code::invalid_ipv4:
            return {code, "invalid IPv4 address"};
        case UrlError::Code::invalid_ipv6:
            return {code, "invalid IPv6 address"};
        case UrlError::Code::empty_host:
            return {code, "empty host"};
        default:
            return {UrlError::Code::invalid_domain, "invalid domain"};
    }
}

// U+0000, tab, LF, CR, space, # / : < > ? @ [ \ ] ^ |
bool is_forbidden_host_byte(unsigned char c) {
    return c == 0 || c == '\t' || c == '\n' || c == '\r' ||
           std::string_view(" #/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}

// The forbidden host code points, C0 controls, % and DEL.
bool is_forbidden_domain_byte(unsigned char c) {
    return is_forbidden_host_byte(c) || c < 0x20 || c == '%' || c == 0x7F;
}

bool starts_with_ace(std::string_view label) {
    return label.size() >= 4 && text::ascii_lower(label.substr(0, 4)) == "xn--";
}

// libidn2 on one label: the UTS #46 mapping (case folding, width, ...) and the IDNA2008 checks; also
// how an "xn--" label is checked to decode to a valid name.
std::optional<std::string> label_to_ascii(const std::string& label) {
    char* out = nullptr;
    const int rc = idn2_to_ascii_8z(label.c_str(), &out, IDN2_NONTRANSITIONAL);
    if (rc != IDN2_OK || out == nullptr) {
        std::free(out);
        return std::nullopt;
    }
    std::string ascii(out);
    std::free(out);
    return ascii;
}

bool is_ascii(std::string_view s) {
    for (const char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// Splits a domain at "." and at the three full stops that UTS #46 maps to it (U+3002, U+FF0E, U+FF61).
std::vector<std::string> split_labels(std::string_view domain) {
    std::vector<std::string> labels(1);
    for (std::size_t i = 0; i < domain.size();) {
        const auto rest = domain.substr(i);
        if (rest.starts_with(".")) {
            labels.emplace_back();
            i += 1;
        } else if (rest.starts_with("\xE3\x80\x82") || rest.starts_with("\xEF\xBC\x8E") ||
                   rest.starts_with("\xEF\xBD\xA1")) {
            labels.emplace_back();
            i += 3;
        } else {
            labels.back() += domain[i];
            i += 1;
        }
    }
    return labels;
}

// "domain to ASCII" with beStrict false. ASCII labels are only lower-cased, as UTS #46 does with
// CheckHyphens off; "xn--" labels and labels with non-ASCII characters go through libidn2.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
    std::string out;
    bool first = true;
    for (const auto& label : split_labels(domain)) {
        if (!first) out += '.';
        first = false;
        if (is_ascii(label) && !starts_with_ace(label)) {
            out += text::ascii_lower(label);
            continue;
        }
        auto ascii = label_to_ascii(is_ascii(label) ? text::ascii_lower(label) : label);
        if (!ascii) return std::nullopt;
        out += text::ascii_lower(*ascii);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// The IPv4 number parser: decimal, 0x-hexadecimal or 0-octal. Values are capped just above 2^32, which
// every caller refuses anyway, so that long digit runs cannot overflow.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
    if (input.empty()) return std::nullopt;
    unsigned radix = 10;
    if (input.size() >= 2 && (input.starts_with("0x") || input.starts_with("0X"))) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input.front() == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    if (input.empty()) return 0;
    std::uint64_t value = 0;
    constexpr std::uint64_t cap = (std::uint64_t{1} << 32) + 1;
    for (const char c : input) {
        const int digit = detail::hex_value(c);
        if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
        value = std::min(cap, value * radix + static_cast<unsigned>(digit));
    }
    return value;
}

std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto dot = s.find('.', start);
        parts.push_back(
            s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

// "ends in a number": the last label (one empty last label aside) is digits or an IPv4 number.
bool ends_in_a_number(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const auto last = parts.back();
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
    return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
    auto parts = split_dots(input);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (const auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t ipv4 = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        ipv4 += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(ipv4);
}

std::string serialise_ipv4(std::uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

bool is_ascii_digit(int c) {
    return c >= '0' && c <= '9';
}

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
    std::array<std::uint16_t, 8> address{};
    std::size_t group = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    auto at = [&](std::size_t i) -> int {
        return i < input.size() ? static_cast<unsigned char>(input[i]) : -1;
    };

    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        compress = ++group;
    }
    while (at(p) != -1) {
        if (group == 8) return std::nullopt;
        if (at(p) == ':') {
            if (compress) return std::nullopt;
            ++p;
            compress = ++group;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && at(p) != -1 && detail::hex_value(static_cast<char>(at(p))) >= 0) {
            value = value * 16 + static_cast<unsigned>(detail::hex_value(static_cast<char>(at(p))));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            p -= length;
            if (group > 6) return std::nullopt;
            int numbers_seen = 0;
            while (at(p) != -1) {
                std::optional<unsigned> ipv4_part;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return std::nullopt;
                    }
                }
                if (!is_ascii_digit(at(p))) return std::nullopt;
                while (is_ascii_digit(at(p))) {
                    const unsigned number = static_cast<unsigned>(at(p) - '0');
                    if (!ipv4_part) {
                        ipv4_part = number;
                    } else if (*ipv4_part == 0) {
                        return std::nullopt;
                    } else {
                        ipv4_part = *ipv4_part * 10 + number;
                    }
                    if (*ipv4_part > 255) return std::nullopt;
                    ++p;
                }
                address[group] = static_cast<std::uint16_t>(address[group] * 0x100 + *ipv4_part);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++group;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        } else if (at(p) == ':') {
            ++p;
            if (at(p) == -1) return std::nullopt;
        } else if (at(p) != -1) {
            return std::nullopt;
        }
        address[group] = static_cast<std::uint16_t>(value);
        ++group;
    }
    if (compress) {
        std::size_t swaps = group - *compress;
        group = 7;
        while (group != 0 && swaps > 0) {
            std::swap(address[group], address[*compress + swaps - 1]);
            --group;
            --swaps;
        }
    } else if (group != 8) {
        return std::nullopt;
    }
    return address;
}

// RFC 5952 form: lower-case hexadecimal, the first longest run of two or more zero chunks as "::".
std::string serialise_ipv6(const std::array<std::uint16_t, 8>& address) {
    std::optional<std::size_t> compress;
    std::size_t best = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && address[j] == 0)
            ++j;
        if (j - i > best) {
            best = j - i;
            compress = i;
        }
        i = j;
    }
    std::string out = "[";
    bool ignore0 = false;
    constexpr char hex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0) continue;
        ignore0 = false;
        if (compress == i) {
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        std::string group;
        std::uint16_t v = address[i];
        do {
            group.insert(group.begin(), hex[v & 0xF]);
            v = static_cast<std::uint16_t>(v >> 4);
        } while (v != 0);
        out += group;
        if (i != 7) out += ':';
    }
    return out + "]";
}

}  // namespace

std::expected<Host, UrlError> parse_host(std::string_view input, bool special) {
    if (input.starts_with("[")) {
        if (!input.ends_with("]") || input.size() < 2)
            return std::unexpected(failure(UrlError::Code::invalid_ipv6));
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return std::unexpected(failure(UrlError::Code::invalid_ipv6));
        return Host{HostKind::ipv6, serialise_ipv6(*address)};
    }
    if (!special) {
        for (const char c : input) {
            if (is_forbidden_host_byte(static_cast<unsigned char>(c))) {
                return std::unexpected(failure(UrlError::Code::invalid_domain));
            }
        }
        if (input.empty()) return Host{HostKind::empty, ""};
        return Host{HostKind::opaque, percent_encode(input, EncodeSet::c0_control)};
    }
    if (input.empty()) return std::unexpected(failure(UrlError::Code::empty_host));
    // Percent-decoded bytes that are not UTF-8 would decode to U+FFFD, which no domain may contain.
    const std::string domain = percent_decode(input);
    if (!text::is_valid_utf8(domain)) return std::unexpected(failure(UrlError::Code::invalid_domain));
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return std::unexpected(failure(UrlError::Code::invalid_domain));
    for (const char c : *ascii) {
        if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) {
            return std::unexpected(failure(UrlError::Code::invalid_domain));
        }
    }
    if (ends_in_a_number(*ascii)) {
        auto ipv4 = parse_ipv4(*ascii);
        if (!ipv4) return std::unexpected(failure(UrlError::Code::invalid_ipv4));
        return Host{HostKind::ipv4, serialise_ipv4(*ipv4)};
    }
    return Host{HostKind::domain, *ascii};
}

}  // namespace quorvane::url
