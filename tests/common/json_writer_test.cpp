/*
 * Checks the JSON writer against exact output text, then checks that it throws on strings that are
 * not valid UTF-8.
 */
#include "common/json_writer.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

TEST(JsonWriter, WritesCompactFormWithEscapedSlashes) {
    struct Case {
        json value;
        std::string expected;
    };
    const Case cases[] = {
            {json::object({{"error", "a/b"}}), R"({"error":"a\/b"})"},
            {json{{"requested", true}}, R"({"requested":true})"},
            {json::array({1, -2, "x"}), R"([1,-2,"x"])"},
            {json{{"m", "줄\n\t\"끝\"\\"}}, "{\"m\":\"줄\\n\\t\\\"끝\\\"\\\\\"}"},
            {json{{"c", std::string("\x01\x1f\x7f", 3)}}, "{\"c\":\"\\u0001\\u001f\x7f\"}"},
            {json::object(), "{}"},
            {json{{"n", nullptr}}, R"({"n":null})"},
    };
    for (const auto& c : cases) EXPECT_EQ(ombrel::writeJson(c.value), c.expected);
}

// Three kinds of bad bytes: 0xff occurs nowhere in UTF-8, ed a0 80 would encode the surrogate
// U+D800, and c0 af is a two-byte form of "/".
TEST(JsonWriter, RefusesTextThatIsNotUtf8) {
    EXPECT_THROW(ombrel::writeJson(json{{"bad", std::string("\xff")}}), ombrel::JsonWriteError);
    EXPECT_THROW(ombrel::writeJson(json{{"surrogate", std::string("\xed\xa0\x80")}}), ombrel::JsonWriteError);
    EXPECT_THROW(ombrel::writeJson(json{{"overlong", std::string("\xc0\xaf")}}), ombrel::JsonWriteError);
}

}  // namespace
