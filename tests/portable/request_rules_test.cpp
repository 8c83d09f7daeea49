/*
 * Pins the rules for data that enters the app as plain text: how a message body is cut at its
 * tabs, which request ids count, how a URL and its query come apart, and how the window's size is
 * chosen and read back. Each test stands alone, and the saved-size test is the one that touches
 * the disk, inside a temporary folder.
 */
#include "base/page_request.h"
#include "base/url.h"
#include "base/window_size.h"

#include "test_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace kivo;

// Runs of tabs before the first two pieces are skipped, but just one tab is taken after the
// second, and the rest stays as it is: "7\tping\t\t{}" gives "\t{}" as its third piece. An empty
// rest gives no piece, so "7\tping\t" has two.
TEST(SplitBody, PiecesFollowTheTabRules) {
    struct Case {
        std::string body;
        std::vector<std::string> pieces;
    } cases[] = {
            {"7\tping\t{}", {"7", "ping", "{}"}},
            {"7\tping\t", {"7", "ping"}},
            {"7\t\tping\t{}", {"7", "ping", "{}"}},
            {"7\tping\t\t{}", {"7", "ping", "\t{}"}},
            {"\t7\tping\t{}", {"7", "ping", "{}"}},
            {"7\tping\ta\tb\tc", {"7", "ping", "a\tb\tc"}},
            {"7\tping", {"7", "ping"}},
            {"7", {"7"}},
            {"", {}},
            {"\t\t\t", {}},
            {"7\tping\t{} ", {"7", "ping", "{} "}},
    };
    for (const auto& c : cases) {
        auto got = splitBody(c.body);
        std::vector<std::string> pieces(got.begin(), got.end());
        EXPECT_EQ(pieces, c.pieces) << c.body;
    }
}

// The first digit is 1 to 9 and only ASCII digits follow, sixteen at the most, so
// 10000000000000000 with its seventeen fails. Id 0 has to stay out of the page's reach because the
// worker's "0\tclose" line uses it for quitting.
TEST(RequestId, OnlyCanonicalNumbersFromOneToSixteenDigits) {
    struct Case {
        const char* id;
        bool valid;
    } cases[] = {
            {"1", true},
            {"7", true},
            {"9999999999999999", true},
            {"1000000000000000", true},
            {"0", false},
            {"00", false},
            {"07", false},
            {"+7", false},
            {"-7", false},
            {"7a", false},
            {"10000000000000000", false},
            {"", false},
            {" 7", false},
            {"7 ", false},
            {"٣", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isRequestId(c.id), c.valid) << c.id;
}

TEST(Url, PartsDecodingAndQueryItems) {
    auto parts = parseUrl("ombrel://atelier/reveal?path=%2FUsers%2Fa%2Fb.txt&x=1#top");
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->scheme, "ombrel");
    EXPECT_EQ(parts->host, "atelier");
    EXPECT_EQ(parts->path, "/reveal");
    EXPECT_EQ(parts->query, "path=%2FUsers%2Fa%2Fb.txt&x=1");
    EXPECT_EQ(parts->fragment, "top");
    EXPECT_FALSE(parseUrl("no scheme here"));
    EXPECT_EQ(parseUrl("ombrel://atelier")->path, "");
    EXPECT_EQ(parseUrl("https://user@host:8080/p")->host, "host");
    EXPECT_FALSE(parseUrl("mailto:a@b")->host);

    // An escape without two hex digits is kept as written, here %zz and the cut-off %4.
    EXPECT_EQ(percentDecode("a%2Fb%zz%4"), "a/b%zz%4");
    // The outer optional tells whether the name occurs, the inner one whether it has a value. The
    // first of two equal names wins, and its value comes back decoded.
    EXPECT_EQ(queryItem("a=1&path=%2Fx&path=/y", "path"), std::optional<std::optional<std::string>>(std::string("/x")));
    EXPECT_EQ(queryItem("path", "path"), std::optional<std::optional<std::string>>(std::optional<std::string>()));
    EXPECT_EQ(queryItem("other=1", "path"), std::nullopt);
    EXPECT_EQ(queryItem("path=", "path"), std::optional<std::optional<std::string>>(std::string()));
}

// Width is capped at 1320 and height at 820, after 34 is taken off the visible height: 800 gives
// 766, and 854 gives just 820. Without a visible frame the height is 816.
TEST(WindowSize, VisibleFrameGivesTheContentSize) {
    struct Case {
        std::optional<Size> visible;
        Size content;
    } cases[] = {
            {std::nullopt, {1320, 816}},     {Size{1440, 900}, {1320, 820}}, {Size{1280, 800}, {1280, 766}},
            {Size{3000, 2000}, {1320, 820}}, {Size{1320, 854}, {1320, 820}},
    };
    for (const auto& c : cases) EXPECT_EQ(contentSize(c.visible), c.content);
}

TEST(WindowSize, SavedSizeRoundTripsAndBadFilesAreIgnored) {
    testsupport::TempFolder temp("kivo-size");
    auto folder = temp.path() / "sizes";  // made by the first save
    EXPECT_FALSE(loadWindowSize(folder, "OmbrelPortable"));
    saveWindowSize(folder, "OmbrelPortable", {1000, 700});
    EXPECT_EQ(loadWindowSize(folder, "OmbrelPortable"), (Size{1000, 700}));
    // Each text replaces the good file saved above. The 10 by 10 entry is well-formed JSON with
    // numbers, so the values themselves are checked too.
    for (const char* text : {"not json", "{\"width\":10,\"height\":10}", "{\"width\":\"1000\",\"height\":700}", "[]"}) {
        std::ofstream(folder / "OmbrelPortable.window.json") << text;
        EXPECT_FALSE(loadWindowSize(folder, "OmbrelPortable")) << text;
    }
}
