/*
 * Pins how URL text is split into its parts by the strict `parseUrl` and the lenient
 * `splitReportedUrl`. Both refuse empty text and a scheme that starts with a digit, but only the
 * lenient one takes characters such as `{` and `|` or a second `#`.
 */
#include "platform/url.h"

#include <gtest/gtest.h>

namespace corvel {
namespace {

TEST(Url, SplitsTheParts) {
    auto url = parseUrl("https://user@claude.ai:443/epitaxy/local_1%2Fx/?a=1&b&c=d=e&&f=#top");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme, "https");
    EXPECT_EQ(url->host, "claude.ai");
    // The path is split before `%2F` is decoded, so the escaped slash stays inside the component.
    EXPECT_EQ(url->lastPathComponent(), "local_1/x");
    EXPECT_EQ(url->fragment, "top");
    auto items = url->queryItems();
    ASSERT_TRUE(items);
    // Five items: `b` has no value, only the first `=` of `c=d=e` splits, the gap in `&&` counts
    // as an item with an empty name, and `f=` has an empty value rather than none.
    ASSERT_EQ(items->size(), 5u);
    EXPECT_EQ((*items)[0].name, "a");
    EXPECT_EQ((*items)[0].value, "1");
    EXPECT_EQ((*items)[1].value, std::nullopt);
    EXPECT_EQ((*items)[2].value, "d=e");
    EXPECT_EQ((*items)[3].name, "");
    EXPECT_EQ((*items)[4].value, "");
}

TEST(Url, LastPathComponent) {
    const std::pair<const char*, const char*> cases[] = {
            {"https://claude.ai", ""},
            {"https://claude.ai/", "/"},
            {"https://claude.ai/a//", "a"},
            {"https://claude.ai/a/b", "b"},
            {"vscode-webview://abc/index.html?x=1", "index.html"},
    };
    for (auto [text, last] : cases) {
        SCOPED_TRACE(text);
        auto url = parseUrl(text);
        ASSERT_TRUE(url);
        EXPECT_EQ(url->lastPathComponent(), last);
    }
}

TEST(Url, RejectsTextThatIsNoUrl) {
    for (const char* text :
         {"", "https://claude.ai/a b", "https://claude.ai/%zz", "https://claude.ai/%4", "https://claude.ai/\xc3\xa9",
          "1http://x", "https://[::1/", "https://x:80a/", "https://claude.ai/a#b#c", "https://claude.ai/<x>"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parseUrl(text));
    }
    // Without a `?` there is no item list at all; a bare `?` gives an empty one.
    EXPECT_FALSE(parseUrl("https://claude.ai")->queryItems());
    EXPECT_TRUE(parseUrl("https://claude.ai/?")->queryItems()->empty());
}

TEST(Url, SplitsAReportedUrlWithCharactersTextMayNotHold) {
    auto url = splitReportedUrl("https://claude.ai/epitaxy/local_1?tab={a|b}#x#y");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->host, "claude.ai");
    EXPECT_EQ(url->lastPathComponent(), "local_1");
    EXPECT_EQ(url->fragment, "x#y");
    // The broken escape `%zz` stays as written, while the valid `%41` after it becomes `A`.
    EXPECT_EQ(splitReportedUrl("https://claude.ai/a%zz%41")->lastPathComponent(), "a%zzA");
    EXPECT_FALSE(parseUrl("https://claude.ai/epitaxy/local_1?tab={a|b}"));
    EXPECT_FALSE(splitReportedUrl(""));
    EXPECT_FALSE(splitReportedUrl("1http://x"));
}

}  // namespace
}  // namespace corvel
