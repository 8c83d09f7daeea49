/*
 * Runs three static functions of ClaudeTranscript over tables of literal inputs and compares each
 * result with the one written beside it. Each test builds its strings from a few well-formed
 * pieces and then spoils one detail per row, so a failing row points at a single rule. The first
 * table feeds JSON records and expects a yes or no, the second expects the text left after editor
 * blocks are stripped, and the third expects either rewritten text or no value. The tests share
 * only constants, so they can run in any order.
 */
#include "core/claude_transcript.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace {

using corvel::ClaudeTranscript;
using nlohmann::json;

// Matched byte for byte at the start of the content: text may follow it, but a leading space,
// lower case or a missing full stop makes the record no summary. The rows derive those variants
// from this one string, so a change here carries through to all but the lower-case row, which
// spells it out again.
const std::string sentence = "This session is being continued from a previous conversation that ran out of context.";

struct SummaryCase {
    const char* name;
    // Nested braces become a JSON object when each inner pair starts with a string, so
    // {{"isSynthetic", 1}} is an object with one key. Rows that need a list say json::array, which
    // rules out that reading.
    json record;
    bool expected;
};

TEST(CompactSummary, Cases) {
    // Either flag spelling decides alone, but only as the boolean true; the text "true" does not
    // count. Otherwise isSynthetic must be the boolean true, so 1 fails, and the sentence must
    // open message.content. For a list the first item's text is what counts: "x" followed by the
    // sentence gives false.
    const SummaryCase cases[] = {
            {"flag alone decides", {{"isCompactSummary", true}}, true},
            {"snake case flag", {{"is_compact_summary", true}}, true},
            {"flag as text does not count", {{"isCompactSummary", "true"}}, false},
            {"synthetic with the sentence",
             {{"isSynthetic", true}, {"message", {{"content", sentence + " More."}}}},
             true},
            {"synthetic given as 1", {{"isSynthetic", 1}, {"message", {{"content", sentence}}}}, false},
            {"sentence in lower case",
             {{"isSynthetic", true},
              {"message",
               {{"content",
                 "this session is being continued from a previous "
                 "conversation that ran out of context."}}}},
             false},
            {"sentence after a space", {{"isSynthetic", true}, {"message", {{"content", " " + sentence}}}}, false},
            {"sentence without its full stop",
             {{"isSynthetic", true}, {"message", {{"content", sentence.substr(0, sentence.size() - 1)}}}},
             false},
            {"first item of a list",
             {{"isSynthetic", true}, {"message", {{"content", json::array({{{"type", "text"}, {"text", sentence}}})}}}},
             true},
            {"sentence in the second item",
             {{"isSynthetic", true},
              {"message",
               {{"content",
                 json::array({{{"type", "text"}, {"text", "x"}}, {{"type", "text"}, {"text", sentence}}})}}}},
             false},
            {"list with a non-object",
             {{"isSynthetic", true}, {"message", {{"content", json::array({{{"text", sentence}}, 3})}}}},
             false},
            {"no summary flag and not synthetic", {{"message", {{"content", sentence}}}}, false},
            {"message not an object", {{"isSynthetic", true}, {"message", sentence}}, false},
            {"record not an object", json::array({sentence}), false},
    };
    // EXPECT_EQ does not stop the test, so the remaining rows still run. The row name is streamed
    // because every failure reports this same source line.
    for (const auto& c : cases) EXPECT_EQ(ClaudeTranscript::isCompactSummary(c.record), c.expected) << c.name;
}

struct TextCase {
    const char* name;
    std::string text;
    std::string expected;
};

TEST(EditorInstruction, Cases) {
    const std::string opened = "<ide_opened_file>The user opened the file /a/b.swift in the IDE.</ide_opened_file>";
    // Holds a line feed inside the block, so the rows using it also check that removal runs to the
    // closing tag and not just to the end of the line.
    const std::string selected =
            "<ide_selection>The user selected lines 1 to 3 of /a/b.swift:\nlet x = 1</ide_selection>";
    // Blocks are taken from the front one after another, each with the newline characters behind
    // it, until something else starts the text. For example, selection, LF, opened file, CR LF,
    // "Fix it" leaves "Fix it". The bytes C2 85, E2 80 A8 and E2 80 A9 are U+0085, U+2028 and
    // U+2029 in UTF-8 and count as newlines; spaces do not, so "  words \n" survives whole. A
    // block that is unclosed, closed by the other tag or of another kind stays as it is.
    const TextCase cases[] = {
            {"opened file, LF, question", opened + "\nWhat does this do?", "What does this do?"},
            {"selection then opened file then words", selected + "\n" + opened + "\r\nFix it", "Fix it"},
            {"only blocks", opened + "\n" + selected + "\n", ""},
            {"every newline kind between blocks",
             opened + "\r\n\v\f\r\xC2\x85\xE2\x80\xA8\xE2\x80\xA9" + selected + "x", "x"},
            {"spaces after a block stay", opened + "\n  words \n", "  words \n"},
            {"a block that does not start the text", "Hi " + opened + "\nx", "Hi " + opened + "\nx"},
            {"other ide block", "<ide_diagnostics>a</ide_diagnostics>\nx", "<ide_diagnostics>a</ide_diagnostics>\nx"},
            {"other ide block after a removed one", opened + "\n<ide_other>x</ide_other>y",
             "<ide_other>x</ide_other>y"},
            {"opened file without closing tag", "<ide_opened_file>The user opened the file x\nq",
             "<ide_opened_file>The user opened the file x\nq"},
            {"opened file prefix without its space", "<ide_opened_file>The user opened the file</ide_opened_file>q",
             "<ide_opened_file>The user opened the file</ide_opened_file>q"},
            {"closing tag of the other kind", "<ide_selection>The user selected x</ide_opened_file>q",
             "<ide_selection>The user selected x</ide_opened_file>q"},
            {"plain prompt", "hello", "hello"},
            {"empty", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ClaudeTranscript::editorInstruction(c.text), c.expected) << c.name;
}

// A viewer state whose arrays and objects nest `depth` deep, the outermost object counted.
std::string nested(std::size_t depth) {
    // The object is one level and the brackets add depth - 1 more: nested(3) gives
    // {"context":{},"x":[[]]}. Depth must be at least 2, since 1 leaves "x" without a value and 0
    // wraps the unsigned subtraction. The empty context object sits at level 2 and so never sets
    // the maximum.
    return R"({"context":{},"x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

struct ArtifactCase {
    const char* name;
    std::string text;
    // No value means the text was not accepted as an artifact prompt; an empty string means it
    // was, with no words or images to keep. The two must stay distinct.
    std::optional<std::string> expected;
};

TEST(ArtifactInstruction, Cases) {
    const std::string header = "<artifact-view-context artifact=\"6F9619FF-8B86-D011-B42D-00C04FC964FF\">";
    const std::string state = R"({"context":{"view":"preview","scroll":3}})";
    const std::string note = "(The JSON line above is this viewer's live state in the artifact, as the user sees it.)";
    // Expected as the fourth line from the header, or the fifth when the authored-by-others line
    // comes between. A further extra line makes the whole text unaccepted.
    const std::string close = "</artifact-view-context>";
    // Four lines with no newline at the end, so rows add "\n" themselves before any words.
    const std::string block = header + "\n" + state + "\n" + note + "\n" + close;
    // Lines like this ahead of the header are counted and reported after the words, past a blank
    // line: two of them with "Make it blue" give "Make it blue\n\n첨부 이미지 2장". With no words the
    // count stands alone, and after the block such a line is ordinary text.
    const std::string image = "[이미지]";
    // Changes the first occurrence only, in a copy, so block stays intact for the other rows. The
    // searched text must be present: otherwise find returns npos and std::string::replace throws
    // std::out_of_range.
    auto replace = [&](std::string text, const std::string& from, const std::string& to) {
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    auto crlf = [](std::string text) {
        std::string out;
        // Expects LF-only input, since an existing CR LF would come out as CR CR LF.
        for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
        return out;
    };
    // The state line must be a whole JSON object whose own "context" is an object. With a repeated
    // key the later one decides, so 1 then {} passes and {} then [] does not. The NUL row appends
    // a std::string of one character because a plain literal would end there.
    const ArtifactCase cases[] = {
            {"block and words", block + "\nMake it blue", "Make it blue"},
            {"two images, block, words", image + "\n" + image + "\n" + block + "\nMake it blue",
             "Make it blue\n\n첨부 이미지 2장"},
            {"images and nothing after", image + "\n" + block, "첨부 이미지 1장"},
            {"nothing after", block, ""},
            {"blank lines before the words are dropped, inner and trailing ones stay",
             block + "\n\n\nfirst\n\nsecond\n", "first\n\nsecond\n"},
            {"authored-by-others line",
             header + "\n" + state + "\n" + note + "\n<artifact-content-authored-by-others/>\n" + close + "\nwords",
             "words"},
            {"CR LF line ends", crlf(image + "\n" + block + "\nMake it\nblue"), "Make it\nblue\n\n첨부 이미지 1장"},
            {"image line after the block stays in the body", block + "\n" + image + "\nwords", image + "\nwords"},
            {"lower-case identifier",
             replace(block, "6F9619FF-8B86-D011-B42D-00C04FC964FF", "6f9619ff-8b86-d011-b42d-00c04fc964ff") + "\nx",
             "x"},
            {"identifier not a UUID", replace(block, "6F9619FF-8B86-D011-B42D-00C04FC964FF", "abc") + "\nx",
             std::nullopt},
            {"header without its closing", replace(block, "\">", "\"") + "\nx", std::nullopt},
            {"context a string", replace(block, state, R"({"context":"x"})"), std::nullopt},
            {"state not JSON", replace(block, state, R"({"context":{})"), std::nullopt},
            {"state an array", replace(block, state, R"([{"context":{}}])"), std::nullopt},
            {"state with bytes after a NUL", replace(block, state, state + std::string(1, '\0') + "x") + "\nx",
             std::nullopt},
            {"state with a number beyond 64 bits",
             replace(block, state, R"({"context":{},"n":123456789012345678901234567890})") + "\nx", "x"},
            {"context given twice, the later an object", replace(block, state, R"({"context":1,"context":{}})") + "\nx",
             "x"},
            {"context given twice, the later no object",
             replace(block, state, R"({"context":{},"context":[]})") + "\nx", std::nullopt},
            {"context inside another object", replace(block, state, R"({"a":{"context":{}}})") + "\nx", std::nullopt},
            // The platform's reader refuses nesting deeper than 512 arrays and objects.
            {"state nested 512 deep", replace(block, state, nested(512)) + "\nx", "x"},
            {"state nested 513 deep", replace(block, state, nested(513)) + "\nx", std::nullopt},
            {"explanation without its parenthesis", replace(block, note, note.substr(0, note.size() - 1)),
             std::nullopt},
            {"missing closing line", header + "\n" + state + "\n" + note + "\nwords", std::nullopt},
            {"closing line after two extra lines",
             header + "\n" + state + "\n" + note + "\n<artifact-content-authored-by-others/>\nx\n" + close,
             std::nullopt},
            {"fewer than four lines from the header", header + "\n" + state + "\n" + note, std::nullopt},
            {"marker not at the start", "Hello\n" + block, std::nullopt},
            {"image line without the marker", image + "\nhello", std::nullopt},
            {"header cut to the marker and closing",
             "<artifact-view-context artifact=\">\n" + state + "\n" + note + "\n" + close, std::nullopt},
            {"plain prompt", "hello", std::nullopt},
    };
    // Comparing optionals keeps no value and "" apart, so a row expecting one fails on the other.
    for (const auto& c : cases) EXPECT_EQ(ClaudeTranscript::artifactInstruction(c.text), c.expected) << c.name;
}

}  // namespace
