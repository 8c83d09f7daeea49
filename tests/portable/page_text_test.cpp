// Page strings with lone UTF-16 surrogates arrive whole, with U+FFFD in place
// of each lone surrogate, never cut at it.
#include "base/page_text.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

using namespace kivo;

namespace {
const std::string fffd = "\xEF\xBF\xBD";
const std::string grin = "\xF0\x9F\x98\x80";  // U+1F600, \ud83d\ude00
}  // namespace

TEST(PageText, StringLiteralsKeepEverythingAroundALoneSurrogate) {
    struct Case {
        std::string json;
        std::optional<std::string> text;
    } cases[] = {
            {R"("plain")", "plain"},
            {"\"한글 " + grin + "\"", "한글 " + grin},  // raw UTF-8, as the web view writes it
            {R"("ab\ud83d\ude00cd")", "ab" + grin + "cd"},
            {R"("ab\uD83D\uDE00cd")", "ab" + grin + "cd"},
            {R"("code \ud83d")", "code " + fffd},  // cut after the high half
            {R"("\ud83dtail")", fffd + "tail"},    // the text after it stays
            {R"("\ude00 low first")", fffd + " low first"},
            {R"("\ude00\ud83d")", fffd + fffd},        // the halves the wrong way round
            {R"("\ud83d\ud83d\ude00")", fffd + grin},  // a high half, then a pair
            {R"("\ud83d\u0041")", fffd + "A"},
            {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
            {R"("\\ud83d")", "\\ud83d"},  // an escaped backslash, no surrogate
            {R"("nul \u0000 é \u00e9 \uffff")", std::string("nul \0 é é \xEF\xBF\xBF", 15)},
            {R"("")", ""},
            {R"("open)", std::nullopt},
            {R"("a" )", std::nullopt},
            {R"("\x")", std::nullopt},
            {R"("\u12")", std::nullopt},
            {"true", std::nullopt},
            {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(jsonStringText(c.json), c.text) << c.json;
}

TEST(PageText, ObjectsWithLoneSurrogatesParse) {
    struct Case {
        std::string json, expected;
    } cases[] = {
            {R"({"action":"info","note":"x\udc00y"})", R"({"action":"info","note":"x\ufffdy"})"},
            {R"({"\ud800k":[1,"\ud83d\ude00"]})", R"({"\ufffdk":[1,"\ud83d\ude00"]})"},
            {R"({"a":"\\ud800"})", R"({"a":"\\ud800"})"},  // a backslash and the letters, kept
            {R"({"a":"\ud83d"})", R"({"a":"\ufffd"})"},
            {R"({"a":"\ud83d\\"})", R"({"a":"\ufffd\\"})"},
            {R"([1,2,"plain"])", R"([1,2,"plain"])"},
    };
    for (const auto& c : cases) {
        std::string fixed = withoutLoneSurrogates(c.json);
        EXPECT_EQ(fixed, c.expected) << c.json;
        EXPECT_FALSE(nlohmann::json::parse(fixed, nullptr, false).is_discarded()) << c.json;
    }
    auto note = nlohmann::json::parse(withoutLoneSurrogates(R"({"note":"x\udc00y"})"));
    EXPECT_EQ(note["note"], "x" + fffd + "y");
}
