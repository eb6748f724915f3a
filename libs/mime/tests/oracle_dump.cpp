// Prints what our parser reads from one message file as JSON, in the form oracle.py prints Python's
// reading, so the two can be compared field by field.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "quorvane/contracts/message.hpp"
#include "quorvane/json/writer.hpp"
#include "quorvane/mime/parse.hpp"

namespace {

using quorvane::contracts::Address;

// Writes one array of name and email objects in the order of the vector; an empty vector gives an
// empty array, so the key's value is present either way.
void write_addresses(quorvane::json::Writer& w, const std::vector<Address>& addresses) {
    w.begin_array();
    for (const Address& a : addresses) {
        w.begin_object();
        w.key("name");
        // A missing name is written as null, which keeps it distinct from a name that is present
        // but empty.
        if (a.name) {
            w.string(*a.name);
        } else {
            w.null();
        }
        w.key("email");
        w.string(a.email);
        w.end_object();
    }
    w.end_array();
}

}  // namespace

// Exits with 2 for a wrong argument count or an unreadable file, 1 when the parser refuses the
// message and 0 after printing. Errors go to stderr, so stdout carries nothing but the JSON.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: quorvane_mime_oracle_dump MESSAGE\n", stderr);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 2;
    }
    // The extra parentheses around the first iterator keep this from being read as a function
    // declaration.
    const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The parser needs a reference and metadata from its caller; neither is printed, so fixed
    // values do.
    const auto reference = quorvane::contracts::RemoteRef{
        .account_id = *quorvane::contracts::LocalId::from_row_id(1), .remote_id = "oracle"};
    const auto parsed = quorvane::mime::parse(std::as_bytes(std::span(raw.data(), raw.size())), reference,
                                              quorvane::contracts::MessageMeta{});
    if (!parsed) {
        std::fprintf(stderr, "%s\n", parsed.error().message().c_str());
        return 1;
    }
    const auto& e = parsed->envelope;
    std::string out;
    quorvane::json::Writer w(out);
    w.begin_object();
    w.key("subject");
    w.string(e.subject);
    w.key("from");
    write_addresses(w, e.from);
    w.key("to");
    write_addresses(w, e.to);
    w.key("cc");
    write_addresses(w, e.cc);
    // Python lists file names only; attachments without one have nothing to compare.
    w.key("attachments");
    w.begin_array();
    for (const auto& attachment : e.attachments) {
        // Skipped entries leave no gap or null, so the array can be shorter than the attachment
        // list.
        if (attachment.filename) w.string(*attachment.filename);
    }
    w.end_array();
    w.end_object();
    std::puts(out.c_str());
    return 0;
}
