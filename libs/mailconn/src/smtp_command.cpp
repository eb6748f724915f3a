#include "quorvane/mailconn/smtp_command.hpp"

#include <quorvane/text/base64.hpp>

#include <algorithm>

namespace quorvane::mailconn::smtp {
namespace {

bool ends_line(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::expected<std::string, Unwritable> path_command(std::string_view verb, std::string_view address,
                                                    std::string_view parameters) {
    if (ends_line(address) || ends_line(parameters)) return std::unexpected(Unwritable{});
    std::string out(verb);
    out += '<';
    out += address;
    out += '>';
    if (!parameters.empty()) {
        out += ' ';
        out += parameters;
    }
    out += "\r\n";
    return out;
}

}  // namespace

std::expected<std::string, Unwritable> ehlo(std::string_view host) {
    if (host.empty() || ends_line(host) || host.find(' ') != std::string_view::npos)
        return std::unexpected(Unwritable{});
    return "EHLO " + std::string(host) + "\r\n";
}

std::string starttls() {
    return "STARTTLS\r\n";
}

std::string quit() {
    return "QUIT\r\n";
}

std::string data() {
    return "DATA\r\n";
}

std::expected<std::string, Unwritable> mail_from(std::string_view address, std::string_view parameters) {
    return path_command("MAIL FROM:", address, parameters);
}

std::expected<std::string, Unwritable> rcpt_to(std::string_view address, std::string_view parameters) {
    return path_command("RCPT TO:", address, parameters);
}

std::expected<std::string, Unwritable> auth_plain(const contracts::SecretString& username,
                                                  const contracts::SecretString& password) {
    // NUL separates the fields, so neither may hold one.
    if (username.reveal().find('\0') != std::string_view::npos ||
        password.reveal().find('\0') != std::string_view::npos)
        return std::unexpected(Unwritable{});
    std::string message;
    message += '\0';
    message += username.reveal();
    message += '\0';
    message += password.reveal();
    std::string out =
        "AUTH PLAIN " +
        text::base64_encode(message, text::Base64Alphabet::standard, text::Base64Padding::with) + "\r\n";
    std::fill(message.begin(), message.end(), '\0');
    return out;
}

std::string auth_login() {
    return "AUTH LOGIN\r\n";
}

std::string auth_answer(std::string_view value) {
    return text::base64_encode(value, text::Base64Alphabet::standard, text::Base64Padding::with) + "\r\n";
}

std::string dot_stuffed(std::string_view message) {
    std::string out;
    out.reserve(message.size() + message.size() / 64 + 5);
    bool line_start = true;
    for (const char c : message) {
        if (line_start && c == '.') out += '.';
        out += c;
        line_start = c == '\r' || c == '\n';
    }
    out += message.ends_with("\r\n") ? ".\r\n" : "\r\n.\r\n";
    return out;
}

}  // namespace quorvane::mailconn::smtp
