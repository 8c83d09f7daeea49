// The frame report between the web process extension and the window: what the
// extension writes, the window reads back whole, and nothing else passes for one.
#include "frame_report.h"

#include <gtest/gtest.h>

#include <string>

using namespace kivo;

namespace {

TEST(FrameReport, ReadsBackWhatTheExtensionWrites)
{
    struct Case {
        bool mainFrame;
        const char* uri;
    } cases[] = {
        {true, "ombrel://atelier/index.html"},
        {false, "ombrel://atelier/frame.html"},
        {true, nullptr},
        {false, nullptr},
        {false, ""},
        {true, "https://example.com/a:b?c=1:2"},  // colons in the URL
        {true, "ombrel://atelier/\xed\x95\x9c.html"},  // the length is in bytes
    };
    for (const auto& c : cases) {
        std::string report = frameReport(c.mainFrame, c.uri);
        for (std::string body : {"", "{\"a\":1}", "12:x", "-"}) {
            SCOPED_TRACE(report + " + " + body);
            MessageFrame frame;
            ASSERT_EQ(readFrameReport(report + body, frame), report.size());
            EXPECT_EQ(frame.mainFrame, c.mainFrame);
            if (c.uri)
                EXPECT_EQ(frame.uri, c.uri);
            else
                EXPECT_FALSE(frame.uri);
        }
    }
}

TEST(FrameReport, TakesWhatTheTextStartsWith)
{
    struct Case {
        const char* text;
        std::size_t taken;
        bool mainFrame;
        const char* uri;
    } cases[] = {
        {"1-", 2, true, nullptr},
        {"0-body", 2, false, nullptr},
        {"13:abc", 6, true, "abc"},
        {"13:abcdef", 6, true, "abc"},
        {"00:", 3, false, ""},
        {"1003:abc", 8, true, "abc"},  // leading zeros in the length
        {"100000000003:abc", 16, true, "abc"},  // 11 digits of length: the most it reads
        {"1000000000003:abc", 0, false, nullptr},  // 12 digits
        {"1", 0, false, nullptr},
        {"", 0, false, nullptr},
        {"2-", 0, false, nullptr},  // not a flag
        {"x1-", 0, false, nullptr},
        {"1:abc", 0, false, nullptr},  // no length
        {"1a:abc", 0, false, nullptr},
        {"1 3:abc", 0, false, nullptr},
        {"13abc", 0, false, nullptr},  // no colon
        {"14:abc", 0, false, nullptr},  // shorter than it says
        {"199999999999:abc", 0, false, nullptr},  // 11 digits, far longer than the text
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        MessageFrame frame{false, "untouched"};
        std::size_t taken = readFrameReport(c.text, frame);
        EXPECT_EQ(taken, c.taken);
        if (taken == 0) {
            EXPECT_EQ(frame.uri, "untouched");  // a text that is no report leaves the frame alone
            continue;
        }
        EXPECT_EQ(frame.mainFrame, c.mainFrame);
        if (c.uri)
            EXPECT_EQ(frame.uri, c.uri);
        else
            EXPECT_FALSE(frame.uri);
    }
}

}  // namespace
