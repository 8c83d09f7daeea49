// The frame report between the web process extension and the window: what the
// extension writes, the window reads back whole, and nothing else passes for one.
#include "base/frame_report.h"

#include <gtest/gtest.h>

#include <string>

using namespace kivo;

namespace {

// The frame is the main frame or not, at `uri` (null: no URL).
void expectFrame(const MessageFrame& frame, bool mainFrame, const char* uri) {
    EXPECT_EQ(frame.mainFrame, mainFrame);
    if (uri)
        EXPECT_EQ(frame.uri, uri);
    else
        EXPECT_FALSE(frame.uri);
}

TEST(FrameReport, ReadsBackWhatTheExtensionWrites) {
    struct Case {
        bool mainFrame;
        const char* uri;
    } cases[] = {
            {true, "ombrel://atelier/index.html"},
            {false, "ombrel://atelier/frame.html"},
            {true, nullptr},
            {false, nullptr},
            {false, ""},
            {true, "https://example.com/a:b?c=1:2"},       // colons in the URL
            {true, "ombrel://atelier/\xed\x95\x9c.html"},  // the length is in bytes
    };
    for (const auto& c : cases) {
        std::string report = frameReport(c.mainFrame, c.uri);
        for (std::string body : {"", "{\"a\":1}", "12:x", "-"}) {
            SCOPED_TRACE(report + " + " + body);
            MessageFrame frame;
            ASSERT_EQ(readFrameReport(report + body, frame), report.size());
            expectFrame(frame, c.mainFrame, c.uri);
        }
    }
}

TEST(FrameReport, TakesWhatTheTextStartsWith) {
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
            {"1003:abc", 8, true, "abc"},              // leading zeros in the length
            {"100000000003:abc", 16, true, "abc"},     // 11 digits of length: the most it reads
            {"1000000000003:abc", 0, false, nullptr},  // 12 digits
            {"1", 0, false, nullptr},
            {"", 0, false, nullptr},
            {"2-", 0, false, nullptr},  // not a flag
            {"x1-", 0, false, nullptr},
            {"1:abc", 0, false, nullptr},  // no length
            {"1a:abc", 0, false, nullptr},
            {"1 3:abc", 0, false, nullptr},
            {"13abc", 0, false, nullptr},             // no colon
            {"14:abc", 0, false, nullptr},            // shorter than it says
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
        expectFrame(frame, c.mainFrame, c.uri);
    }
}

// The two shapes of a message from the extension, with the secret "s3cr3t".
TEST(FrameReport, KnowsTheExtensionsMessagesBySecretAndReport) {
    const std::string secret = "s3cr3t";
    struct TextCase {
        const char* text;
        bool reported;
        bool mainFrame;
        const char* uri;
        const char* body;
    } texts[] = {
            {"s3cr3t13:abc60\techo\tx", true, true, "abc", "60\techo\tx"},
            {"s3cr3t0-", true, false, nullptr, ""},
            {"s3cr3t0-s3cr3t13:abc", true, false, nullptr, "s3cr3t13:abc"},  // the body is the page's, unread
            {"60\techo\tx", false, false, nullptr, nullptr},                 // sent past the extension
            {"s3cr3", false, false, nullptr, nullptr},
            {"s3cr3t", false, false, nullptr, nullptr},  // no report
            {"S3CR3T1-x", false, false, nullptr, nullptr},
            {"xs3cr3t1-", false, false, nullptr, nullptr},
            {"s3cr3t19:abc", false, false, nullptr, nullptr},  // a report longer than the text
    };
    for (const auto& c : texts) {
        SCOPED_TRACE(c.text);
        auto message = readReportedText(c.text, secret);
        ASSERT_EQ(message.has_value(), c.reported);
        if (!message) continue;
        expectFrame(message->frame, c.mainFrame, c.uri);
        EXPECT_EQ(message->body, c.body);
    }

    struct FieldsCase {
        std::optional<std::string> k, f;
        bool reported;
        bool mainFrame;
    } fields[] = {
            {"s3cr3t", "13:abc", true, true},
            {"s3cr3t", "0-", true, false},
            {"s3cr3t", "13:abcd", false, false},  // more than one report
            {"s3cr3t", "0-x", false, false},
            {"s3cr3t", "14:abc", false, false},
            {"s3cr3t", "", false, false},            // no report at all, though it reads as 0 bytes of one
            {"s3cr3t", std::nullopt, false, false},  // "f" missing or not a string
            {"s3cr3", "1-", false, false},
            {"s3cr3tx", "1-", false, false},
            {"", "1-", false, false},
            {std::nullopt, "1-", false, false},
    };
    for (const auto& c : fields) {
        SCOPED_TRACE(c.k.value_or("(none)") + " / " + c.f.value_or("(none)"));
        auto frame = readReportedFields(c.k, c.f, secret);
        ASSERT_EQ(frame.has_value(), c.reported);
        if (frame) {
            EXPECT_EQ(frame->mainFrame, c.mainFrame);
        }
    }
}

}  // namespace
