#include <quorvane/url/percent.hpp>

#include <gtest/gtest.h>

#include <string>

namespace quorvane::url {
namespace {

TEST(Percent, EncodeSets) {
    // Every printable ASCII byte that some set encodes, plus a non-ASCII letter and a control.
    const std::string sample = " \"#$%&'()*+,/:;<=>?@[\\]^`{|}~!\xC3\xA9\x7F";
    const struct {
        const char* name;
        EncodeSet set;
        std::string want;
    } cases[] = {
        {"c0_control", EncodeSet::c0_control, " \"#$%&'()*+,/:;<=>?@[\\]^`{|}~!%C3%A9%7F"},
        {"fragment", EncodeSet::fragment, "%20%22#$%&'()*+,/:;%3C=%3E?@[\\]^%60{|}~!%C3%A9%7F"},
        {"query", EncodeSet::query, "%20%22%23$%&'()*+,/:;%3C=%3E?@[\\]^`{|}~!%C3%A9%7F"},
        {"special_query", EncodeSet::special_query, "%20%22%23$%&%27()*+,/:;%3C=%3E?@[\\]^`{|}~!%C3%A9%7F"},
        {"path", EncodeSet::path, "%20%22%23$%&'()*+,/:;%3C=%3E%3F@[\\]%5E%60%7B|%7D~!%C3%A9%7F"},
        {"userinfo", EncodeSet::userinfo,
         "%20%22%23$%&'()*+,%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E%60%7B%7C%7D~!%C3%A9%7F"},
        {"component", EncodeSet::component,
         "%20%22%23%24%25%26'()*%2B%2C%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E%60%7B%7C%7D~!%C3%A9%7F"},
        {"path_segment", EncodeSet::path_segment,
         "%20%22%23$%25&'()*+,%2F:;%3C=%3E%3F@[%5C]%5E%60%7B|%7D~!%C3%A9%7F"},
        {"form", EncodeSet::form,
         "+%22%23%24%25%26%27%28%29*%2B%2C%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E%60%7B%7C%7D%7E%21%C3%A9%7F"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(percent_encode(sample, c.set), c.want);
        // Letters, digits and - . _ are never encoded.
        EXPECT_EQ(percent_encode("Az09-._", c.set), "Az09-._");
    }
}

TEST(Percent, Decode) {
    const struct {
        const char* name;
        std::string input;
        std::string want;
    } cases[] = {
        {"upper_and_lower_hex", "%41%6a", "Aj"}, {"not_hex_kept", "%zz%4", "%zz%4"},
        {"lone_percent_at_end", "a%", "a%"},     {"bytes_not_utf8", "%FF", "\xFF"},
        {"plus_is_not_space", "a+b", "a+b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(percent_decode(c.input), c.want);
    }
}

TEST(Percent, FormPairs) {
    EXPECT_EQ(form_urlencode({{"emailaddress", "a.b@c.test"}}), "emailaddress=a.b%40c.test");
    EXPECT_EQ(form_urlencode({{"$select", "id,mail"}, {"q", "a b"}, {"", ""}}),
              "%24select=id%2Cmail&q=a+b&=");
    EXPECT_EQ(form_urlencode({}), "");
    // Decoding takes a name or value back: "+" is a space, and an escaped "+" stays one.
    EXPECT_EQ(form_decode("%24select"), "$select");
    EXPECT_EQ(form_decode("a+b%2Bc%zz"), "a b+c%zz");
    EXPECT_EQ(form_decode(""), "");
    // Pairs in their order, repeats kept, empty pieces passed over, a bare name with an empty value.
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(form_urldecode("a=1&&b&a=x+y%26z&=v&c=d=e&"),
              (Pairs{{"a", "1"}, {"b", ""}, {"a", "x y&z"}, {"", "v"}, {"c", "d=e"}}));
    EXPECT_EQ(form_urldecode(form_urlencode({{"$select", "id,mail"}, {"q", "a b+c"}})),
              (Pairs{{"$select", "id,mail"}, {"q", "a b+c"}}));
    EXPECT_EQ(form_urldecode(""), Pairs{});
}

}  // namespace
}  // namespace quorvane::url
