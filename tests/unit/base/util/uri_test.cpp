// URI parsing, writing, resolution and query splitting.

#include "base/util/uri.h"

#include <gtest/gtest.h>

namespace zova {
namespace {

using Text = std::optional<std::string>;

TEST(UriTest, ParsesTheNetworkDriversFileNames) {
    const auto nbd = uri_parse_text("nbd://h:10809/export?socket=/tmp/s");
    ASSERT_TRUE(nbd);
    EXPECT_EQ(nbd->scheme, "nbd");
    EXPECT_EQ(nbd->server, "h");
    EXPECT_EQ(nbd->port, 10809);
    EXPECT_EQ(nbd->path, "/export");
    EXPECT_EQ(nbd->query, "socket=/tmp/s");
    const auto params = uri_query_split(*nbd->query);
    ASSERT_EQ(params.size(), 1u);
    EXPECT_EQ(params[0].name, "socket");
    EXPECT_EQ(params[0].value, "/tmp/s");

    const auto unix_socket = uri_parse_text("nbd+unix:///export");
    ASSERT_TRUE(unix_socket);
    EXPECT_EQ(unix_socket->server, std::nullopt);
    EXPECT_EQ(unix_socket->path, "/export");

    const auto user = uri_parse_text("http://us%65r@[::1]:80/a%20b#top");
    ASSERT_TRUE(user);
    EXPECT_EQ(user->user, "user");
    EXPECT_EQ(user->server, "[::1]");
    EXPECT_EQ(user->path, "/a b");
    EXPECT_EQ(user->fragment, "top");
    EXPECT_EQ(uri_parse_text("ssh://@host")->user, "");
}

TEST(UriTest, RefusesWhatDoesNotParse) {
    struct Case {
        const char* text;
        bool parses;
        int32_t port;
    };
    // The port is judged by value, not by its number of digits: 065535 is accepted and 65536 is
    // not. A colon with no digits after it is refused too.
    for (const Case c : {Case{"nbd://h:/x", false, 0}, Case{"nbd://h:65536/x", false, 0},
                         Case{"nbd://h:065535/x", true, 65535}, Case{"nbd://[::1/x", false, 0}, Case{"a%zzb", false, 0},
                         Case{"http://h/a b", false, 0}, Case{"x?a^b", false, 0}}) {
        // Adds the input to a failure message, which would otherwise not tell which row failed.
        SCOPED_TRACE(c.text);
        const auto uri = uri_parse_text(c.text);
        EXPECT_EQ(bool(uri), c.parses);
        if (uri) {
            EXPECT_EQ(uri->port, c.port);
        }
    }
    // The unwise characters pass in the query when the record asks for them.
    UriRecord unwise{.flags = URI_ACCEPT_UNWISE};
    EXPECT_EQ(uri_parse_into_record(&unwise, "x?a^b"), 0);
    EXPECT_EQ(unwise.query, "a^b");
    EXPECT_NE(uri_parse_into_record(&unwise, "%zz"), 0);
    // A failed parse leaves no path behind but keeps the flags, which are the caller's setting and
    // not a result.
    EXPECT_EQ(unwise.path, std::nullopt);
    EXPECT_EQ(unwise.flags, URI_ACCEPT_UNWISE);
}

TEST(UriTest, RelativeReferencesAndRawParsing) {
    // Decoding loses the difference between a separator and an escaped slash. The raw variant
    // keeps it.
    EXPECT_EQ(uri_parse_text("a%2Fb")->path, "a/b");
    EXPECT_EQ(uri_parse_keep_escapes("a%2Fb", true)->path, "a%2Fb");
    // A first segment with ":" would be a scheme, so a relative path may not have one.
    EXPECT_EQ(uri_parse_text("//h/p")->server, "h");
    // A scheme has to start with a letter, so "1a" isn't one, and the colon then makes the first
    // segment invalid.
    EXPECT_EQ(uri_parse_text("1a:b"), nullptr);
}

TEST(UriTest, WritesEachPartWithItsEscaping) {
    UriRecord file{.scheme = "file", .path = "/c:/x y"};
    // The colon after the drive letter stays as it is in a file URI, while the http path below has
    // its colon escaped.
    EXPECT_EQ(uri_to_text(file), "file:///c:/x%20y");
    UriRecord colon{.scheme = "http", .server = "h", .port = 8080, .path = "/a:b", .fragment = "f g"};
    EXPECT_EQ(uri_to_text(colon), "http://h:8080/a%3Ab#f%20g");
    UriRecord user{.scheme = "ssh", .server = "h", .user = "me@x"};
    // An "@" left plain in the user would end that part too early when the text is parsed again.
    EXPECT_EQ(uri_to_text(user), "ssh://me%40x@h");
    EXPECT_EQ(uri_to_text(*uri_parse_text("nbd://h:10809/export?socket=/tmp/s")), "nbd://h:10809/export?socket=/tmp/s");

    // The second argument lists characters to leave alone. Escaping goes byte by byte, so a lone
    // 0xc3 needs no valid UTF-8 around it.
    EXPECT_EQ(uri_escape_text("\xc3 a/b", "/"), "%C3%20a/b");
    EXPECT_EQ(uri_escape_text("", ""), "");
    // An escape that is cut short is copied as it stands, where the parser would refuse the whole
    // text.
    EXPECT_EQ(uri_unescape_text("%41%4a%2"), "AJ%2");
}

TEST(UriTest, ResolvesReferencesAgainstABase) {
    // The normal examples of RFC 3986, section 5.4.1.
    const char* base = "http://a/b/c/d;p?q";
    struct Case {
        const char* reference;
        const char* expected;
    };
    // The base's last segment "d;p" is dropped before a relative path is joined, so "../g" starts
    // from /b/c/ and gives /b/g. "?y" and "#s" have no path and keep that segment. A ".." beyond
    // the root is ignored, as in "../../../g".
    for (const Case c : {Case{"g", "http://a/b/c/g"},     Case{"./g", "http://a/b/c/g"},
                         Case{"g/", "http://a/b/c/g/"},   Case{"/g", "http://a/g"},
                         Case{"//g", "http://g"},         Case{"?y", "http://a/b/c/d;p?y"},
                         Case{"g?y", "http://a/b/c/g?y"}, Case{"#s", "http://a/b/c/d;p?q#s"},
                         Case{"g#s", "http://a/b/c/g#s"}, Case{";x", "http://a/b/c/;x"},
                         Case{".", "http://a/b/c/"},      Case{"./", "http://a/b/c/"},
                         Case{"..", "http://a/b/"},       Case{"../", "http://a/b/"},
                         Case{"../g", "http://a/b/g"},    Case{"../..", "http://a/"},
                         Case{"../../g", "http://a/g"},   Case{"../../../g", "http://a/g"},
                         Case{"", "http://a/b/c/d;p?q"},  Case{"ftp://x/y", "ftp://x/y"}}) {
        SCOPED_TRACE(c.reference);
        EXPECT_EQ(uri_resolve_reference(c.reference, base), Text(c.expected));
    }
    // A reference that doesn't parse gives no result, while an empty base returns the reference
    // unchanged.
    EXPECT_EQ(uri_resolve_reference("%zz", base), std::nullopt);
    EXPECT_EQ(uri_resolve_reference("g", ""), Text("g"));
}

TEST(UriTest, BuildsRelativeReferences) {
    EXPECT_EQ(uri_relative_reference("http://a/b/c/g", "http://a/b/c/d"), Text("g"));
    // This is the reverse of resolving: from /b/c/ one step up reaches /b/, and "x/g" leads down
    // from there.
    EXPECT_EQ(uri_relative_reference("http://a/b/x/g", "http://a/b/c/d"), Text("../x/g"));
    EXPECT_EQ(uri_relative_reference("http://a/b/c/d", "http://a/b/c/d"), Text(""));
    // With another server or scheme nothing can be shared, so the full URI comes back.
    EXPECT_EQ(uri_relative_reference("http://z/b", "http://a/b"), Text("http://z/b"));
    EXPECT_EQ(uri_relative_reference("ftp://a/b", "http://a/b"), Text("ftp://a/b"));
    // The result is itself a URI, so its escapes stay.
    EXPECT_EQ(uri_relative_reference("http://a/b%20c", "http://a/x"), Text("b%20c"));
    EXPECT_EQ(uri_relative_reference("", "http://a/x"), std::nullopt);
    EXPECT_EQ(uri_relative_reference("http://a/b", ""), Text("http://a/b"));
}

TEST(UriTest, SplitsQueries) {
    // Empty pieces and pieces without a name are skipped, so "=z" leaves no entry. "x" has no
    // value at all, while "y=" has an empty one.
    const auto params = uri_query_split("x&&y=&=z&w=1");
    ASSERT_EQ(params.size(), 3u);
    EXPECT_EQ(params[0].name, "x");
    EXPECT_EQ(params[0].value, std::nullopt);
    EXPECT_EQ(params[1].name, "y");
    EXPECT_EQ(params[1].value, "");
    EXPECT_EQ(params[2].name, "w");
    EXPECT_EQ(params[2].value, "1");

    // ";" separates only where no "&" is left.
    const auto mixed = uri_query_split("a=1;b=2&c=3;d=%34");
    ASSERT_EQ(mixed.size(), 3u);
    EXPECT_EQ(mixed[0].value, "1;b=2");
    EXPECT_EQ(mixed[1].value, "3");
    EXPECT_EQ(mixed[2].value, "4");
    EXPECT_TRUE(uri_query_split("").empty());
    EXPECT_TRUE(uri_query_split("=").empty());
}

}  // namespace
}  // namespace zova
