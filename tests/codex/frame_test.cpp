// The frame codec on its own: bytes fed in any pieces against the messages or the error they
// give, and messages out as bytes.
#include "fake_codex.h"
#include "control/kivo_owner.h"
#include "control/kivo_owner_frames.h"

#include <gtest/gtest.h>

namespace {

using namespace codex_test;

// The messages the codec gives for `bytes` fed as `pieces` (each a length; the rest goes last),
// each compact and followed by a space; then the error, or "more" when bytes of a frame are
// still missing.
std::string decoded(const std::string& bytes, const std::vector<std::size_t>& pieces) {
    corvel::KivoOwnerFrameReader reader;
    std::string got;
    std::string result = outcome([&] {
        std::size_t at = 0;
        auto take = [&](std::size_t count) {
            reader.feed(std::string_view(bytes).substr(at, count));
            at += count;
            while (auto message = reader.next()) got += message->dump() + " ";
        };
        for (std::size_t piece : pieces) take(piece);
        take(bytes.size() - at);
    });
    if (result.rfind("platform: ", 0) == 0) result = "platform";
    if (result == "ok") result = reader.partial() ? "more" : "";
    return got + result;
}

struct ReadCase {
    const char* name;
    std::string bytes;     // what comes from the socket
    std::string expected;  // the messages, each followed by a space, and the outcome
};

TEST(CodexFrames, ReaderTable) {
    const std::vector<ReadCase> cases = {
            {"plain object", frame(R"({"type":"x"})"), R"({"type":"x"} )"},
            {"arrays are skipped", frame("[1,2]") + frame("[]") + frame(R"({"type":1})"), R"({"type":1} )"},
            {"whitespace around the object", frame(" \n{\"type\":true}\t"), R"({"type":true} )"},
            {"members the protocol does not read are dropped",
             frame(R"({"type":"response","requestId":"R","extra":[{},{"type":1}],"result":{"ok":true,"items":[1,2]}})"),
             R"({"requestId":"R","result":{"ok":true},"type":"response"} )"},
            {"two frames", frame(R"({"a":1,"type":"a"})") + frame(R"({"type":"b"})"), R"({"type":"a"} {"type":"b"} )"},
            {"length zero", lengthPrefix(0) + frame("{}"), "notConfirmed"},
            {"length over the limit", lengthPrefix(67'108'865) + frame("{}"), "notConfirmed"},
            {"length over the limit without a body", lengthPrefix(0xFFFFFFFF), "notConfirmed"},
            {"a bad length after a message", frame("{}") + lengthPrefix(0), "{} notConfirmed"},
            {"bare number", frame("42"), "platform"},
            {"bare string", frame("\"x\""), "platform"},
            {"bare null", frame("null"), "platform"},
            {"not JSON", frame("{nope"), "platform"},
            {"not UTF-8", frame("{\"a\":\"\xff\"}"), "platform"},
            {"lone surrogate escape", frame(R"({"a":"\ud800"})"), "platform"},
            // Parts that are dropped are checked as strictly as those that are kept.
            {"512 levels of nesting", frame("{\"a\":" + std::string(511, '[') + std::string(511, ']') + "}"), "{} "},
            {"513 levels of nesting", frame("{\"a\":" + std::string(512, '[') + std::string(512, ']') + "}"),
             "platform"},
            {"512 levels in a member that is kept",
             frame("{\"result\":" + std::string(511, '[') + std::string(511, ']') + "}"), R"({"result":[]} )"},
            {"513 levels in a member that is kept",
             frame("{\"result\":" + std::string(512, '[') + std::string(512, ']') + "}"), "platform"},
            {"not JSON where nothing is kept", frame(R"({"a":[1,]})"), "platform"},
            {"brackets inside a string are text",
             frame("{\"a\\\"\":1,\"error\":\"\\\"" + std::string(600, '[') + "\"}"),
             "{\"error\":\"\\\"" + std::string(600, '[') + "\"} "},
            {"body cut short", lengthPrefix(10) + "{}", "more"},
            {"header cut short", std::string("\x05\x00", 2), "more"},
            {"a message and half a header", frame("{}") + std::string("\x05", 1), "{} more"},
            {"nothing at all", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Whole, one byte at a time, and in two pieces split at every point: the same answer.
        EXPECT_EQ(decoded(c.bytes, {}), c.expected);
        EXPECT_EQ(decoded(c.bytes, std::vector<std::size_t>(c.bytes.size(), 1)), c.expected);
        for (std::size_t split = 1; split < c.bytes.size(); ++split) {
            SCOPED_TRACE(split);
            ASSERT_EQ(decoded(c.bytes, {split}), c.expected);
        }
    }
}

TEST(CodexFrames, ReaderAsksForTheFrameUnderWayOnly) {
    corvel::KivoOwnerFrameReader reader;
    EXPECT_EQ(reader.wanted(), 4u);
    reader.feed(lengthPrefix(10).substr(0, 3));
    EXPECT_EQ(reader.wanted(), 1u);
    reader.feed(lengthPrefix(10).substr(3) + "{\"type\":");
    EXPECT_EQ(reader.wanted(), 2u);
    EXPECT_FALSE(reader.next());
    reader.feed("1}");
    EXPECT_EQ(reader.wanted(), 0u);
    EXPECT_EQ(reader.next()->dump(), R"({"type":1})");
    EXPECT_EQ(reader.wanted(), 4u);
}

TEST(CodexFrames, ReaderCheckpointEndsTheParse) {
    // The checkpoint is called during a body's parse, and what it throws ends the read.
    corvel::KivoOwnerFrameReader reader;
    std::string big = "[";
    while (big.size() < 1'000'000) big += "{},";
    big += "{}]";
    reader.feed(frame(big));
    int calls = 0;
    EXPECT_EQ(outcome([&] {
                  reader.next([&] {
                      if (++calls == 2) throw corvel::KivoOwnerError(corvel::KivoOwnerError::Case::notConfirmed);
                  });
              }),
              "notConfirmed");
    EXPECT_EQ(calls, 2);
}

struct WriteCase {
    const char* name;
    nlohmann::json object;
    std::string expected;  // the frame's body, or the outcome
};

TEST(CodexFrames, WriterTable) {
    const std::vector<WriteCase> cases = {
            {"compact, sorted, slashes escaped",
             {{"path", "a/b"}, {"n", 1}, {"text", "한글"}},
             R"({"n":1,"path":"a\/b","text":"한글"})"},
            {"empty object", nlohmann::json::object(), "{}"},
            // Text that cannot be written fails with the writer's own error.
            {"not UTF-8", {{"bad", "\xc3"}}, "write:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string got;
        std::string result = outcome([&] { got = corvel::encodeKivoOwnerFrame(c.object); });
        if (result == "ok")
            EXPECT_EQ(got, frame(c.expected));
        else
            EXPECT_EQ(result.substr(0, c.expected.size()), c.expected);
    }
}

}  // namespace
