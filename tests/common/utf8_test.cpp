// UTF-8 checks and repair: which bytes are well-formed, what each maximal invalid subpart
// becomes, and the encoder both programs build text with.
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using ombrel::decodeUtf8Lossy;

const std::string r = "\xEF\xBF\xBD";

TEST(Utf8, InvalidSequencesBecomeReplacementCharacters) {
    struct Case {
        std::string in, out;
    } cases[] = {
            {"plain", "plain"},
            {"한글", "한글"},
            {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
            {"a\xFF"
             "b",
             "a" + r + "b"},
            {"\xC0\xAF", r + r},                  // overlong
            {"\xED\xA0\x80", r + r + r},          // surrogate
            {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
            {"\xE2\x82", r},                      // cut short at the end
            {"\xE2\x82"
             "a",
             r + "a"},
            {"\xF0\x9F\x98", r},
            {"\x80\x80", r + r},
            {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeUtf8Lossy(c.in), c.out);
}

// Each maximal invalid subpart is one U+FFFD: the longest start of a sequence that could still
// become well-formed, or a lone byte. The first case is Unicode's own example (table 3-8).
TEST(Utf8, EachMaximalSubpartBecomesOneReplacement) {
    struct Case {
        std::string in, out;
    } cases[] = {
            {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + r + r + r + "b" + r + "c" + r + r + "d"},
            {"\xE0\x80\x80", r + r + r},  // E0 takes A0..BF next: each byte alone
            {"\xE0\xA0", r},              // a good start, cut short
            {"\xE0\xA0\x41", r + "A"},
            {"\xED\x9F\xBF", "\xED\x9F\xBF"},  // U+D7FF, the last before the surrogates
            {"\xED\x9F", r},
            {"\xEE\x80\x80", "\xEE\x80\x80"},     // U+E000, the first after them
            {"\xF0\x80\x80\x80", r + r + r + r},  // F0 takes 90..BF next
            {"\xF0\x90\x80", r},
            {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF
            {"\xF4\x8F\xBF", r},
            {"\xF5\x80\x80\x80", r + r + r + r},  // F5..FF start nothing
            {"\xC1\xBF", r + r},                  // C0 and C1 start only overlong forms
            {"\xC2", r},
            {"\xC2\xC2\xA9", r + "\xC2\xA9"},
            {"\xF0\x9F\x98"
             "\xF0\x9F\x98\x80",
             r + "\xF0\x9F\x98\x80"},
            {"\xFE\xFF", r + r},
            {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeUtf8Lossy(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(Utf8, WellFormedMeansUnchangedByRepair) {
    struct Case {
        std::string bytes;
        bool valid;
    } cases[] = {
            {"", true},
            {"ascii /\\\"", true},
            {std::string("\0", 1), true},
            {"\x7F", true},
            {"\xC2\x80", true},
            {"\xDF\xBF", true},
            {"\xE0\xA0\x80", true},
            {"\xEF\xBF\xBF", true},
            {"\xF0\x90\x80\x80", true},
            {"\xF4\x8F\xBF\xBF", true},
            {"한글 \xF0\x9F\x98\x80", true},
            {"\x80", false},
            {"\xC0\x80", false},
            {"\xC1\xBF", false},
            {"\xE0\x9F\xBF", false},
            {"\xED\xA0\x80", false},
            {"\xED\xBF\xBF", false},
            {"\xF0\x8F\xBF\xBF", false},
            {"\xF4\x90\x80\x80", false},
            {"\xF8\x88\x80\x80\x80", false},
            {"\xE2\x82", false},
            {"a\xFF", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ombrel::isValidUtf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
        EXPECT_EQ(decodeUtf8Lossy(c.bytes) == c.bytes, c.valid) << testing::PrintToString(c.bytes);
    }
}

TEST(Utf8, ReadsOneCharacterWithItsLength) {
    struct Case {
        std::string bytes;
        char32_t point;
        std::size_t length;
        bool valid;
    } cases[] = {
            {"A", U'A', 1, true},
            {"\xC2\xA0x", 0xA0, 2, true},
            {"\xE3\x80\x80", 0x3000, 3, true},
            {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
            {"\xFF", 0xFFFD, 1, false},
            {"\xE3\x80", 0xFFFD, 2, false},
            {"\xE3\x80"
             "A",
             0xFFFD, 2, false},
            {"\xF0\x9F\x98", 0xFFFD, 3, false},
    };
    for (const auto& c : cases) {
        auto read = ombrel::readUtf8(c.bytes);
        EXPECT_EQ(read.point, c.point) << testing::PrintToString(c.bytes);
        EXPECT_EQ(read.length, c.length) << testing::PrintToString(c.bytes);
        EXPECT_EQ(read.valid, c.valid) << testing::PrintToString(c.bytes);
    }
}

TEST(Utf8, EncodesEveryScalarValueAndNothingElse) {
    struct Case {
        char32_t point;
        std::string bytes;
    } cases[] = {
            {0, std::string("\0", 1)},
            {0x41, "A"},
            {0x7F, "\x7F"},
            {0x80, "\xC2\x80"},
            {0x7FF, "\xDF\xBF"},
            {0x800, "\xE0\xA0\x80"},
            {0xD7FF, "\xED\x9F\xBF"},
            {0xE000, "\xEE\x80\x80"},
            {0xFFFF, "\xEF\xBF\xBF"},
            {0x10000, "\xF0\x90\x80\x80"},
            {0x10FFFF, "\xF4\x8F\xBF\xBF"},
            {0xD800, r},
            {0xDFFF, r},
            {0x110000, r},
            {0xFFFFFFFF, r},  // no UTF-8 form
    };
    for (const auto& c : cases) {
        std::string out;
        ombrel::appendUtf8(out, c.point);
        EXPECT_EQ(out, c.bytes) << std::hex << static_cast<unsigned long>(c.point);
        EXPECT_TRUE(ombrel::isValidUtf8(out));
    }
}

}  // namespace
