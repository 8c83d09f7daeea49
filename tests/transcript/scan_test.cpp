/*
 * Checks the transcript scan against answers worked out independently. The two string-end searches
 * are compared with a plain byte-by-byte loop, and whole records, from literals and fixture files,
 * must give the same Values through the scan as through test::fromDom. Separate tests cover input
 * that must be refused and the exact nesting limit. Buffers handed to the scan carry 64 extra
 * bytes beyond the length it is told, so block-wise reads past the end stay inside the allocation.
 */
#include "core/claude_transcript_scan.h"
#include "scan_reference.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using corvel::scan::stringEnd;

// The closing quote by the plain definition: a backslash escapes the byte after it.
std::ptrdiff_t expectedEnd(const std::string& s, bool& escaped) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '"') return static_cast<std::ptrdiff_t>(i);
        // Skipping the next byte settles both cases: in \\" the second backslash is consumed and
        // the quote at index 2 ends the string, while \" alone has no end. A backslash as the last
        // byte moves i past the size and ends the loop.
        if (s[i] == '\\') {
            escaped = true;
            ++i;
        }
    }
    return -1;
}

// Backslash runs of every length up to 5 at every position around the 64-byte block edges,
// with quotes beyond the end that must not be taken.
TEST(Scan, StringEnd) {
    // Prefixes up to 139 carry the runs across the block edges at 64 and 128.
    for (std::size_t prefix = 0; prefix < 140; ++prefix) {
        for (std::size_t run = 0; run <= 5; ++run) {
            // The tails put a quote, a plain byte, one more backslash or nothing after the run.
            // With the first tail, an even run leaves its first quote as the end, and an odd run
            // escapes it, so the quote after the word ends the string.
            for (const char* tail : {"\"after\"", "x", "\\\"x\"", ""}) {
                std::string s = std::string(prefix, 'a') + std::string(run, '\\') + tail;
                std::string buffer = s + std::string(64, '"');
                bool expectedEscape = false;
                auto expected = expectedEnd(s, expectedEscape);
                // Both searches face the same expectation, so they are also held to agree with
                // each other.
                for (auto search : {stringEnd, corvel::scan::stringEndBaseline}) {
                    bool escaped = false;
                    const char* got = search(buffer.data(), buffer.data() + s.size(), escaped);
                    ASSERT_EQ(got ? got - buffer.data() : -1, expected) << prefix << " " << run << " " << tail;
                    // The escape flag is compared only when an end was found; without one, its
                    // value is left open.
                    if (expected >= 0) {
                        EXPECT_EQ(escaped, expectedEscape) << prefix << " " << run << " " << tail;
                    }
                }
            }
        }
    }
}

void expectSameAsDom(const std::string& line, const std::string& name) {
    auto reference = test::fromDom(line);
    // The check runs one way: whatever the reference accepts, the scan must accept with equal
    // values. A line with a broken literal such as tru stops here.
    if (!reference) return;  // not an object simdjson reads: the tracker never acts on it
    std::string padded = line + std::string(64, ' ');
    corvel::scan::Record record;
    // A failed ASSERT leaves only this helper, so the caller still goes on to the next line.
    ASSERT_TRUE(corvel::scan::read(std::string_view(padded.data(), line.size()), record)) << name << ": " << line;
    EXPECT_TRUE(test::fromScan(record) == *reference) << name << ": " << line;
}

TEST(Scan, AgreesWithTheParser) {
    const std::vector<std::string> lines = {
            R"({})",
            R"(  {"type" : "user" ,"uuid":"u","timestamp":"t","message":{"content":"hi"}}  )",
            "{\t\"type\"\r\n:\"assistant\",\"message\":{\"stop_reason\":\"end_turn\",\"content\":[]}}",
            R"({"\u0074ype":"\u0075ser","uuid":"a\"b\\","message":{"c\u006fntent":"\ud83d\ude00 \/ \n"}})",
            R"({"type":"user","type":5,"message":{"content":"a"},"message":[],"isMeta":true,"isMeta":false})",
            R"({"message":{"content":[{"type":"text","text":"a","type":"image"},{"type":"tool_result","content":[{"x":[1,{"y":"]}"}]}]}]}})",
            R"({"message":{"content":[{"type":"text"},"x",{"type":"image"}]}})",
            R"({"message":{"content":[[],{"type":"text"}]},"isSidechain":tru,"isSynthetic":true})",
            R"({"isCompactSummary":true,"is_compact_summary":"true","isSynthetic":null,"timestamp":1})",
            R"({"toolUseResult":null,"sourceToolAssistantUUID":{},"origin":[],"promptSource":0,"turnOrigin":"","permissionMode":false})",
            R"({"n":-1.5e+300,"big":123456789012345678901234567890,"deep":[[[[{"a":[{}]}]]]],"s":"\\\\\\\""})",
            R"({"type":"user","message":{"content":"x","stop_reason":null},"entrypoint":"claude-vscode"})",
            R"({"\u0000type":"user","typ\u00e9":"user","type\\":"user"})",
            // The rules' keys where they do not count: in the message, in other objects, in strings.
            R"({"message":{"isSidechain":true,"type":"user","uuid":"m","timestamp":"t","entrypoint":"claude-vscode","origin":1},)"
            R"("x":{"isMeta":true,"stop_reason":"end_turn","content":"c","message":{"content":"d"}},"content":[{"type":"text"}],)"
            R"("s":"","isSidechain":true,"type":"user","stop_reason":"end_turn","text":"t"})",
            R"({"message":{"content":[{"type":"text","text":"a","content":[{"type":"tool_result"}],"x":{"text":"b","type":"image"}}]}})",
    };
    for (const auto& line : lines) expectSameAsDom(line, "case");

    for (const char* file :
         {"happy-1-continue-run-ls-tool.jsonl", "happy-permission-prompt-aborted-with-interrupt.jsonl",
          "happy-task_sdk.jsonl", "log-edge_cases.jsonl", "log-representative_messages.jsonl",
          "viewer-1af7fc5e-8455-4414-9ccd-011d40f70b2a.jsonl", "viewer-5c0375b4-57a5-4f26-b12d-d022ee4e51b7.jsonl"}) {
        // Binary mode keeps the bytes as stored.
        std::ifstream in(std::string(TRANSCRIPT_FIXTURES) + "/" + file, std::ios::binary);
        std::string line;
        int count = 0;
        while (std::getline(in, line)) {
            expectSameAsDom(line, file);
            ++count;
        }
        // A missing or empty file yields no lines and would otherwise pass unnoticed.
        EXPECT_GT(count, 0) << file;
    }
}

TEST(Scan, RefusesWhatIsNoObject) {
    // Covers other root types, input cut off at several points, and misplaced or missing
    // punctuation. The scan is called directly because expectSameAsDom returns early on lines the
    // reference refuses.
    for (const char* line : {"", "[]", "\"x\"", "{", "{\"a\"", "{\"a\":", "{\"a\":\"x", "{\"a\" 1}", "{\"a\":1,}",
                             "{\"a\":[1,2}", "{\"a\":}"}) {
        std::string padded = std::string(line) + std::string(64, ' ');
        corvel::scan::Record record;
        EXPECT_FALSE(corvel::scan::read(std::string_view(padded.data(), std::strlen(line)), record)) << line;
    }
}

// As deep as the platform's reader allows, the outermost object counted, and one level more.
TEST(Scan, NestingLimit) {
    struct Case {
        std::size_t depth;
        bool read;
    } cases[] = {{512, true}, {513, false}, {2000, false}};
    for (const auto& c : cases) {
        // The innermost container empty or not: simdjson counts the two apart.
        for (const char* inner : {"", "\"a\""}) {
            // The object is the first level, so depth 512 takes 511 arrays. The inner string adds
            // no level.
            std::string line = "{\"a\":" + std::string(c.depth - 1, '[') + inner + std::string(c.depth - 1, ']') + "}";
            std::string padded = line + std::string(64, ' ');
            corvel::scan::Record record;
            EXPECT_EQ(corvel::scan::read(std::string_view(padded.data(), line.size()), record), c.read)
                    << c.depth << inner;
            // The reference must share the limit exactly: if it refused depth 512, expectSameAsDom
            // would silently skip such lines.
            EXPECT_EQ(test::fromDom(line).has_value(), c.read) << c.depth << inner;
        }
    }
}

}  // namespace
