// Hexadecimal text: digit values, bytes written as digits, percent escapes.
#include "common/hex.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {

TEST(Hex, DigitValuesOfEitherCase) {
    const std::string digits = "0123456789abcdef";
    for (std::size_t i = 0; i < digits.size(); ++i) {
        EXPECT_EQ(ombrel::hexDigitValue(digits[i]), static_cast<int>(i));
        EXPECT_EQ(ombrel::hexDigitValue(static_cast<char>(std::toupper(digits[i]))), static_cast<int>(i));
    }
    for (char c : std::string("gG/:@`x \0\xFF", 11)) EXPECT_EQ(ombrel::hexDigitValue(c), -1) << int(c);
}

TEST(Hex, BytesAsLowerCaseDigits) {
    EXPECT_EQ(ombrel::lowerHex(""), "");
    EXPECT_EQ(ombrel::lowerHex(std::string("\x00\x01\x7f\x80\xab\xff", 6)), "00017f80abff");
}

// Both programs decode percent escapes this way: a "%" without two digits after it stays.
TEST(Hex, PercentEscapes) {
    const std::pair<std::string, std::string> cases[] = {
            {"a%2Fb%zz%4", "a/b%zz%4"},
            {"%41%62", "Ab"},
            {"%2f%2F", "//"},
            {"%", "%"},
            {"%%41", "%A"},
            {"%4%41", "%4A"},
            {"%00", std::string("\0", 1)},
            {"%e2%82%ac", "\xE2\x82\xAC"},
            {"no escapes", "no escapes"},
            {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(ombrel::percentDecode(in), out) << in;
}

}  // namespace
