/*
 * Checks that UUID text is parsed only in the hyphenated 8-4-4-4-12 form, with hex digits in
 * either case, that it is written back in both cases, and that random values carry the version
 * digit.
 */
#include "common/uuid.h"

#include <gtest/gtest.h>

namespace {

TEST(Uuid, ParsesOnlyTheHyphenatedForm) {
    struct Case {
        const char* text;
        bool ok;
    };
    const Case cases[] = {
            {"123e4567-e89b-12d3-a456-426614174000", true},
            {"123E4567-E89B-12D3-A456-426614174000", true},
            {"123e4567e89b12d3a456426614174000", false},
            {"123e4567-e89b-12d3-a456-42661417400", false},
            {"123e4567-e89b-12d3-a456-4266141740000", false},
            {"{123e4567-e89b-12d3-a456-426614174000}", false},
            {"123e4567-e89b-12d3-a456_426614174000", false},
            {"g23e4567-e89b-12d3-a456-426614174000", false},
            {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ombrel::Uuid::parse(c.text).has_value(), c.ok) << c.text;
}

TEST(Uuid, WritesLowerAndUpperCase) {
    auto u = ombrel::Uuid::parse("123E4567-e89b-12D3-A456-426614174000");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->lower(), "123e4567-e89b-12d3-a456-426614174000");
    EXPECT_EQ(u->upper(), "123E4567-E89B-12D3-A456-426614174000");
}

TEST(Uuid, RandomIsVersionFour) {
    auto a = ombrel::Uuid::random(), b = ombrel::Uuid::random();
    EXPECT_NE(a, b);
    // Index 14 is the first digit of the third group: 8 digits, a hyphen, 4 digits and another
    // hyphen come before it, and the version stands there.
    EXPECT_EQ(a.lower()[14], '4');
    EXPECT_EQ(ombrel::Uuid::parse(a.upper()), a);
}

}  // namespace
