/*
 * Checks how ClaudeTranscript turns JSONL records into turns with a status, and whether it
 * recognises a VS Code session. Records come from small builders or raw text, from transcripts in
 * the fixture folder, and from random mixtures of both. They reach the tracker one by one through
 * consume, or from a file through its line reader or its own read, and each route must end with
 * the same turns and the same vscode flag. The rule table serves three tests: expected results,
 * behaviour after reset, and lines for the threaded reads. Those reads are judged against
 * lineByLine, which uses consume alone.
 */
#include "core/claude_transcript.h"
#include "temp_folder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using corvel::ClaudeTranscript;
using corvel::KivoTask;
using nlohmann::json;

// Given in upper case while the thread name below is in lower case, so summary also checks that
// the tracker writes the session's uuid in lower case. The uuid of a record is treated otherwise:
// the rule cases expect "AB-CD" to stay as it is.
const ombrel::Uuid session = *ombrel::Uuid::parse("0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9");
const std::string thread = "claude/0a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9";

// A user record; `extra` is merged into it.
std::string user(const std::string& uuid, const json& content, const json& extra = json::object()) {
    // dump writes no spaces and puts the keys in alphabetical order, so "type" comes near the end
    // of these records. A case that depends on key order, on spacing or on text that is not valid
    // JSON has to spell its record out instead.
    json record = {{"type", "user"},
                   {"uuid", uuid},
                   {"timestamp", "2025-01-01T00:00:00Z"},
                   {"message", {{"role", "user"}, {"content", content}}}};
    // update works on the top level only: a "message" in `extra` would replace the whole message,
    // not be merged into it. A null value is stored and does not remove the key, which the cases
    // use for keys whose mere presence counts, such as "toolUseResult" or "origin".
    record.update(extra);
    return record.dump();
}

// An answer of the assistant, which adds no turn but may change the status of the last one.
// `stopReason` is a json value, not a string, so that cases can also pass null or an array holding
// "end_turn", neither of which may count as the end of a turn.
std::string assistant(const json& stopReason, const json& extra = json::object()) {
    json record = {{"type", "assistant"},
                   {"uuid", "a"},
                   {"timestamp", "2025-01-01T00:00:01Z"},
                   {"message",
                    {{"role", "assistant"},
                     {"content", json::array({{{"type", "text"}, {"text", "ok"}}})},
                     {"stop_reason", stopReason}}}};
    record.update(extra);
    return record.dump();
}

// Builds a content list by appending to an explicit array. A braced json list can turn into an
// object when each element is a pair that starts with a string; this way the result is an array
// for whatever items are given, and for none.
json items(std::initializer_list<json> list) {
    json out = json::array();
    for (const auto& item : list) out.push_back(item);
    return out;
}
json text(const std::string& t) { return {{"type", "text"}, {"text", t}}; }
// An item without text that still makes a prompt: a list holding just this one starts a turn,
// while a list holding just a "document" item does not.
json image() { return {{"type", "image"}, {"source", {{"type", "base64"}, {"data", "AAAA"}}}}; }

// The turns as "uuid status" pairs, checking that every id is the thread, "/", and the uuid.
std::vector<std::string> summary(const ClaudeTranscript& t) {
    // Strips the thread and the slash, 43 + 1 characters, so an id ending in "/p1" with status
    // "running" becomes "p1 running". The prefix check does not stop the test, so a wrong prefix
    // is reported along with the comparison that follows; an id shorter than the prefix makes the
    // second substr throw.
    std::vector<std::string> out;
    for (const auto& turn : t.turns) {
        EXPECT_EQ(turn.thread, thread);
        EXPECT_EQ(turn.id.substr(0, thread.size() + 1), thread + "/");
        out.push_back(turn.id.substr(thread.size() + 1) + " " + turn.status);
    }
    return out;
}

// A prompt record whose arrays and objects nest `depth` deep, the record counted, with a number
// beside them when `number` is given.
std::string nestedPrompt(const std::string& uuid, std::size_t depth, const std::string& number) {
    // The record itself is the first level, hence depth - 1 brackets: depth 3 with number 7 gives
    // "x":[[7]]. Without a number `depth` must be at least 2, since "x" would otherwise have no
    // value, and 0 would wrap around in the subtraction. The message object reaches only level
    // two, so the arrays set the depth.
    return R"({"type":"user","uuid":")" + uuid + R"(","timestamp":"t","message":{"content":"hi"},"x":)" +
           std::string(depth - 1, '[') + (number.empty() ? "" : number) + std::string(depth - 1, ']') + "}";
}

// One row of the rule table: the records in order, the turns they must leave in the form summary
// gives, and the vscode flag expected after the last record. Rows that leave the flag out expect
// it to be false.
struct RuleCase {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> turns;
    bool vscode = false;
};

// Counts as an interrupt marker only as the single text item of a content list, in a record
// without prompt keys and with a turn to stop. As plain text, beside a second item or with no turn
// before it, the same words are a prompt.
const std::string interrupted = "[Request interrupted by user]";
// A block that is taken out of a prompt only when the session is a VS Code one and the record has
// no "origin" key. Followed by just a line break, it therefore leaves nothing and makes no turn
// there, but makes a turn in a desktop session.
const std::string opened = "<ide_opened_file>The user opened the file /x.ts in the IDE.</ide_opened_file>";

// The statuses follow one pattern. A prompt starts a "running" turn and makes a still running one
// before it "unknown"; "end_turn" makes the last turn "done" whatever it was; a marker makes it
// "stopped". Prompt, end_turn, prompt, marker, prompt thus gives "p1 done", "p2 stopped", "p3
// running", as later prompts leave done and stopped alone.
std::vector<RuleCase> ruleCases() {
    // Where a row holds several records that must be refused, each has its own uuid, so one let
    // through shows up by name. The NUL byte is added as a std::string of length one, because text
    // taken from a plain literal would end at it.
    std::vector<RuleCase> cases = {
            {"one prompt", {user("p1", "hello")}, {"p1 running"}},
            {"API request prefix is not parsed, even when the rest would be a prompt",
             {R"({"type":"api-request-x","type":"user","uuid":"p1","timestamp":"t","message":{"content":"hi"}})",
              R"({"type":"api-request-not json)"},
             {}},
            {"API request record with a space is parsed and passed over",
             {R"({"type": "api-request-x","uuid":"p1","timestamp":"t","message":{"content":"hi"}})"},
             {}},
            {"a byte order mark ahead of the record", {"\xEF\xBB\xBF" + user("p1", "hello")}, {"p1 running"}},
            {"array, invalid text and a carriage return",
             {R"([{"type":"user"}])", "not json", user("p1", "hello") + "\r"},
             {"p1 running"}},
            {"invalid JSON in a part the tracker skips",
             {R"({"type":"user","uuid":"p1","timestamp":"t","message":{"content":"hi"},"junk":[1,,2]})",
              R"({"type":"user","uuid":"p2","timestamp":"t","message":{"content":"hi"}} trailing)",
              R"({"type":"user","uuid":"p3","timestamp":"t","message":{"content":"hi"},"x":"\q"})",
              "{\"type\":\"user\",\"uuid\":\"p4\",\"timestamp\":\"t\",\"message\":{\"content\":\"hi\"},\"x\":\"\xFF\"}",
              R"({"type":"user","uuid":"p5","timestamp":"t","message":{"content":"hi"},"n":01})"},
             {}},
            {"invalid JSON leaves the status too",
             {user("p1", "hi"), R"({"type":"assistant","timestamp":"t","message":{"stop_reason":"end_turn"},"x":tru})"},
             {"p1 running"}},
            {"numbers beyond 64 bits are read",
             {R"({"type":"user","uuid":"p1","timestamp":"t","message":{"content":"hi"},"n":123456789012345678901234567890})",
              R"({"type":"user","uuid":"p2","timestamp":"t","message":{"content":"hi"},"n":-99999999999999999999999})"},
             {"p1 unknown", "p2 running"}},
            {"a number beyond 64 bits lets no bytes after the record through",
             {R"({"type":"user","uuid":"p1","timestamp":"t","message":{"content":"hi"},"n":123456789012345678901234567890})" +
              std::string(1, '\0') + "}"},
             {}},
            {"escaped keys and values",
             {R"({"\u0074ype":"\u0075ser","uuid":"p\u0031","timestamp":"t","message":{"content":[{"type":"text","text":"\u00e9"}]}})",
              R"({"type":"user","uuid":"p2","timestamp":"t","message":{"content":"\u003ccommand-name>/x"}})"},
             {"p1 running"}},
            {"sidechain and meta records",
             {user("p1", "hi", {{"isSidechain", true}}), user("p2", "hi", {{"isMeta", true}})},
             {}},
            {"sidechain given as text counts as absent", {user("p1", "hi", {{"isSidechain", "true"}})}, {"p1 running"}},
            {"compact summary leaves a running turn running",
             {user("p1", "hi"), user("p2", "x", {{"isCompactSummary", true}}),
              user("p3", "This session is being continued from a previous conversation that ran out of context. S",
                   {{"isSynthetic", true}})},
             {"p1 running"}},
            {"prompt suggestion and title",
             {user("p1", "hi"), R"({"type":"prompt_suggestion","suggestion":"x"})",
              R"({"type":"custom-title","title":"x"})"},
             {"p1 running"}},
            {"missing message, timestamp or uuid",
             {R"({"type":"user","uuid":"p1","timestamp":"t","message":"hi"})",
              R"({"type":"user","uuid":"p2","timestamp":5,"message":{"content":"hi"}})",
              R"({"type":"user","timestamp":"t","message":{"content":"hi"}})",
              R"({"type":"user","uuid":7,"timestamp":"t","message":{"content":"hi"}})"},
             {}},
            {"text and image, and a single image",
             {user("p1", items({text("look"), image()})), user("p2", items({image()}))},
             {"p1 unknown", "p2 running"}},
            {"tool results add no turn and change no status",
             {user("p1", "hi"), user("r1", items({{{"type", "tool_result"}, {"content", "x"}}})),
              user("r2", "x", {{"toolUseResult", nullptr}}), user("r3", "x", {{"sourceToolAssistantUUID", nullptr}})},
             {"p1 running"}},
            {"two prompts in a row", {user("p1", "a"), user("p2", "b")}, {"p1 unknown", "p2 running"}},
            {"prompt after done and stopped keeps them",
             {user("p1", "a"), assistant("end_turn"), user("p2", "b"), user("i", items({text(interrupted)})),
              user("p3", "c")},
             {"p1 done", "p2 stopped", "p3 running"}},
            {"ignored beginnings keep the turn running",
             {user("p1", "a"), user("c1", "<command-name>/model</command-name>"), user("c2", "<local-command-stdout>x"),
              user("c3", items({text("<system-reminder>x")})), user("c4", "<task-notification>x"), user("c5", "")},
             {"p1 running"}},
            {"interrupt marker after done",
             {user("p1", "a"), assistant("end_turn"), user("i", items({text(interrupted)}))},
             {"p1 stopped"}},
            {"interrupt marker for tool use",
             {user("p1", "a"), user("i", items({text("[Request interrupted by user for tool use]")}))},
             {"p1 stopped"}},
            {"marker as plain text is a prompt",
             {user("p1", "a"), user("i", interrupted)},
             {"p1 unknown", "i running"}},
            {"marker with a second item is a prompt",
             {user("p1", "a"), user("i", items({text(interrupted), image()}))},
             {"p1 unknown", "i running"}},
            {"marker with a prompt key is a prompt",
             {user("p1", "a"), user("i1", items({text(interrupted)}), {{"permissionMode", nullptr}}),
              user("i2", items({text(interrupted)}), {{"promptSource", "x"}}),
              user("i3", items({text(interrupted)}), {{"turnOrigin", 1}})},
             {"p1 unknown", "i1 unknown", "i2 unknown", "i3 running"}},
            {"marker with no turns starts one", {user("i", items({text(interrupted)}))}, {"i running"}},
            {"end_turn makes stopped and unknown done",
             {user("p1", "a"), user("p2", "b"), user("i", items({text(interrupted)})), assistant("end_turn")},
             {"p1 unknown", "p2 done"}},
            {"end_turn after an unknown turn",
             {user("p1", "a"), user("p2", "b"), assistant("end_turn")},
             {"p1 unknown", "p2 done"}},
            {"other stop reasons change nothing",
             {user("p1", "a"), assistant("tool_use"), assistant(nullptr), assistant(json::array({"end_turn"}))},
             {"p1 running"}},
            {"end_turn with no turns", {assistant("end_turn"), user("p1", "a")}, {"p1 running"}},
            {"assistant sidechain", {user("p1", "a"), assistant("end_turn", {{"isSidechain", true}})}, {"p1 running"}},
            {"upper-case uuid kept", {user("AB-CD", "a")}, {"AB-CD running"}},
            {"same uuid twice", {user("p1", "a"), user("p1", "b")}, {"p1 unknown", "p1 running"}},
            {"content list with a non-object counts as empty",
             {user("p1", json::array({text("hi"), "x"})), user("p2", json::array({text("hi"), 3}))},
             {}},
            {"unknown item types add no text", {user("p1", items({{{"type", "document"}, {"text", "x"}}}))}, {}},
            {"VS Code record then desktop record",
             {user("p1", "a", {{"entrypoint", "claude-vscode"}}),
              assistant("tool_use", {{"entrypoint", "claude-desktop"}}), user("p2", opened + "\nq")},
             {"p1 unknown", "p2 running"},
             false},
            {"synthetic or missing entrypoint leaves VS Code set",
             {user("p1", "a", {{"entrypoint", "claude-vscode"}}),
              user("p2", "b", {{"entrypoint", "cli"}, {"isSynthetic", true}}), user("p3", "c"),
              user("p4", opened + "\n")},
             {"p1 unknown", "p2 unknown", "p3 running"},
             true},
            {"entrypoint of a tool result still counts",
             {user("p1", "a"), user("r1", "x", {{"toolUseResult", "y"}, {"entrypoint", "claude-vscode"}})},
             {"p1 running"},
             true},
            {"entrypoint of a record without a message does not count",
             {R"({"type":"user","uuid":"p1","timestamp":"t","entrypoint":"claude-vscode"})"},
             {},
             false},
            {"VS Code prompt reduced to nothing",
             {user("p1", opened + "\n", {{"entrypoint", "claude-vscode"}})},
             {},
             true},
            {"VS Code prompt with origin is not cleaned as VS Code",
             {user("p1", opened + "\n", {{"entrypoint", "claude-vscode"}, {"origin", nullptr}})},
             {"p1 running"},
             true},
            {"desktop prompt is not cleaned as VS Code", {user("p1", opened + "\n")}, {"p1 running"}},
            {"VS Code blocks ahead of an ignored beginning",
             {user("p1", "a", {{"entrypoint", "claude-vscode"}}), user("p2", opened + "\n<command-name>/x")},
             {"p1 running"},
             true},
            {"artifact prompt reduced to nothing",
             {user("p1",
                   "<artifact-view-context artifact=\"6f9619ff-8b86-d011-b42d-00c04fc964ff\">\n{\"context\":{}}\n"
                   "(The JSON line above is this viewer's live state in the artifact, as the user sees "
                   "it.)\n</artifact-view-context>\n")},
             {}},
            {"artifact prompt to an ignored beginning",
             {user("p1", "a"),
              user("p2",
                   "<artifact-view-context artifact=\"6f9619ff-8b86-d011-b42d-00c04fc964ff\">\n{\"context\":{}}\n"
                   "(The JSON line above is this viewer's live state in the artifact, as the user sees "
                   "it.)\n</artifact-view-context>\n"
                   "<command-name>x")},
             {"p1 running"}},
            // The platform's reader refuses nesting deeper than 512 arrays and objects; so must the
            // scan, simdjson, and nlohmann/json for the numbers simdjson cannot read.
            {"nested 512 deep", {nestedPrompt("p1", 512, "")}, {"p1 running"}},
            {"nested 513 deep is not JSON", {nestedPrompt("p1", 513, "")}, {}},
            {"nested 512 deep with a number beyond 64 bits",
             {nestedPrompt("p1", 512, "123456789012345678901234567890")},
             {"p1 running"}},
            {"nested 513 deep with a number beyond 64 bits",
             {nestedPrompt("p1", 513, "123456789012345678901234567890")},
             {}},
            {"duplicate keys: the later value counts",
             {R"({"type":"assistant","type":"user","uuid":"p1","timestamp":"t","message":{"content":"a","content":""}})",
              R"({"type":"user","uuid":"p2","uuid":"p3","timestamp":"t","message":{"content":"a"}})"},
             {"p3 running"}},
    };
    // Checks the limit on kept turns: the oldest goes when the seventeenth arrives. The expected
    // list is built along with the prompts and skips p1, so it holds "p2 unknown" to "p16 unknown"
    // and then "p17 running", sixteen in all.
    RuleCase seventeen{"seventeen prompts leave sixteen", {}, {}};
    for (int i = 1; i <= 17; ++i) {
        seventeen.lines.push_back(user("p" + std::to_string(i), "a"));
        if (i > 1) seventeen.turns.push_back("p" + std::to_string(i) + (i == 17 ? " running" : " unknown"));
    }
    cases.push_back(seventeen);
    return cases;
}

// Each case fed line by line, and read from a file by the tracker's own line reader (which
// hands lines over where it read them).
TEST(ClaudeTranscript, Rules) {
    // One file is rewritten for each case and read by a new tracker, so nothing carries over from
    // the case before.
    test::TempFolder folder;
    auto file = folder.path() / "t.jsonl";
    for (const auto& c : ruleCases()) {
        ClaudeTranscript t(session);
        std::string content;
        for (const auto& line : c.lines) {
            t.consume(line);
            // The line feed completes the record for the file reader. No case line contains a raw
            // one, since dump writes a line break inside a prompt as an escape, so the reader
            // finds the same lines that consume was given.
            content += line + "\n";
        }
        EXPECT_EQ(summary(t), c.turns) << c.name;
        EXPECT_EQ(t.vscode, c.vscode) << c.name;

        test::writeFile(file, content);
        ClaudeTranscript read(session);
        // The reader belongs to the tracker it feeds: the first callback lets it clear the tracker
        // when it starts on a file, the second hands over each line.
        read.lines.read(
                file, [&] { read.reset(); }, [&](std::string_view l) { read.consume(l); });
        // Compares the turns themselves and not their summaries, so whatever their equality covers
        // must agree between the two routes as well.
        EXPECT_EQ(read.turns, t.turns) << c.name;
        EXPECT_EQ(read.vscode, t.vscode) << c.name;
    }
}

TEST(ClaudeTranscript, ResetGivesAFreshTracker) {
    for (const auto& c : ruleCases()) {
        ClaudeTranscript fresh(session), reused(session);
        for (const auto& line : c.lines) reused.consume(line);
        // Many cases end without turns or with the flag unset, where the checks after reset would
        // pass even if reset did nothing. This plain prompt from VS Code guarantees a turn and a
        // set flag beforehand.
        reused.consume(user("old", "x", {{"entrypoint", "claude-vscode"}}));
        reused.reset();
        EXPECT_TRUE(reused.turns.empty());
        EXPECT_FALSE(reused.vscode);
        // Feeding the case again to both trackers brings out state that the two checks above
        // cannot see, such as something remembered from earlier records that would change how the
        // next ones are read.
        for (const auto& line : c.lines) {
            fresh.consume(line);
            reused.consume(line);
        }
        EXPECT_EQ(reused.turns, fresh.turns) << c.name;
        EXPECT_EQ(reused.vscode, fresh.vscode) << c.name;
    }
}

// Returns an empty string when the file cannot be opened, which is why RealTranscripts asserts
// that the bytes are not empty before it uses them.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(TRANSCRIPT_FIXTURES) + "/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct FixtureCase {
    const char* file;
    std::vector<std::string> turns;
};

// Expected turns of whole transcripts, oldest first, in the form summary gives. There is no column
// for the flag, because RealTranscripts expects vscode to be false for each of these files.
const FixtureCase fixtureCases[] = {
        {"happy-1-continue-run-ls-tool.jsonl",
         {"523a67c0-a9bf-4cef-b886-d71f390b5a2f unknown", "ddf5d729-6843-4230-b696-3f671a2603c7 running"}},
        {"happy-permission-prompt-aborted-with-interrupt.jsonl", {"9193b0c2-47e5-47f1-b292-813b543f721f stopped"}},
        {"happy-task_sdk.jsonl",
         {"e06bcce8-52c6-47f3-9378-1770b77523f5 unknown", "f9e223cc-1695-4b5a-8aa3-6735398cfae4 running"}},
        {"log-edge_cases.jsonl", {"edge_001 done", "edge_003 unknown", "edge_006 unknown", "edge_011 running"}},
        {"log-representative_messages.jsonl", {"msg_001 done", "msg_003 done", "msg_007 done", "msg_011 running"}},
        {"viewer-1af7fc5e-8455-4414-9ccd-011d40f70b2a.jsonl", {"e2ab9812-8be7-4e9e-8194-d9b7b9d6da14 done"}},
        {"viewer-5c0375b4-57a5-4f26-b12d-d022ee4e51b7.jsonl", {"5877060c-0a35-4f68-90a6-fdaa3727859a running"}},
};

// Real transcripts, read through the tracker's own line reader: at once, and growing in
// uneven pieces with a read after each.
TEST(ClaudeTranscript, RealTranscripts) {
    test::TempFolder folder;
    for (const auto& c : fixtureCases) {
        std::string bytes = fixture(c.file);
        ASSERT_FALSE(bytes.empty()) << c.file;
        auto path = folder.path() / c.file;

        test::writeFile(path, bytes);
        ClaudeTranscript whole(session);
        int resets = 0;
        whole.lines.read(
                path, [&] { ++resets, whole.reset(); }, [&](std::string_view l) { whole.consume(l); });
        // The reset callback must run once for a first read. The same count is expected below
        // after many reads of a growing file: resuming where the last read ended must not start
        // the tracker over.
        EXPECT_EQ(resets, 1) << c.file;
        EXPECT_EQ(summary(whole), c.turns) << c.file;
        EXPECT_FALSE(whole.vscode) << c.file;

        test::writeFile(path, "");
        ClaudeTranscript growing(session);
        resets = 0;
        // The steps run 1, 4, 13, 40, 121, 364, 1093, 3280, 1643 and so on, from 1 to 4099 bytes;
        // the + 1 keeps them from ever being 0, which would loop forever. Most ends fall inside a
        // record, so the reader has to keep an unfinished line for the next read. `at` moves by
        // the old step before the new one is worked out, so no byte is skipped or repeated.
        for (std::size_t at = 0, step = 1; at < bytes.size(); at += step, step = step * 3 % 4099 + 1) {
            test::appendFile(path, bytes.substr(at, step));
            growing.lines.read(
                    path, [&] { ++resets, growing.reset(); }, [&](std::string_view l) { growing.consume(l); });
        }
        EXPECT_EQ(resets, 1) << c.file;
        EXPECT_EQ(growing.turns, whole.turns) << c.file;
    }
}

// The tracker's turns from the complete lines of `content`, one line at a time.
ClaudeTranscript lineByLine(const std::string& content) {
    ClaudeTranscript t(session);
    std::size_t start = 0;
    // Blank lines are passed over and bytes after the last line feed are left out, as that line is
    // not complete yet. "a\n\nb" gives one call, with "a". A carriage return stays on the line for
    // consume to deal with.
    for (std::size_t lf = content.find('\n'); lf != std::string::npos; lf = content.find('\n', start)) {
        if (lf > start) t.consume(std::string_view(content).substr(start, lf - start));
        start = lf + 1;
    }
    return t;
}

// Thousands of short records in random order, every one of which may change the turns, a fifth
// of them not JSON in a way only the parser notices: prompts, answers, interrupt markers, entry
// points, and prompts that only VS Code cleaning turns into a marker or into nothing.
std::string denseRecords(std::mt19937& random, int count) {
    // The two answers with a null stop reason change nothing but the entry point. They switch VS
    // Code cleaning on and off, and with it the meaning of "v" (marker or prompt) and "e" (nothing
    // or prompt) in the records that follow.
    const std::vector<std::string> kinds = {
            user("p", "a"),
            assistant("end_turn"),
            assistant("tool_use"),
            user("i", items({text(interrupted)})),
            user("v", items({text(opened + "\n" + interrupted)})),
            user("e", opened + "\n"),
            assistant(nullptr, {{"entrypoint", "claude-vscode"}}),
            assistant(nullptr, {{"entrypoint", "claude-desktop"}}),
            user("q", "b", {{"entrypoint", "claude-vscode"}}),
    };
    std::string out;
    for (int n = 0; n < count; ++n) {
        std::string line = kinds[random() % kinds.size()];
        // Each record its own uuid, so that the turns tell which prompt made them.
        if (auto at = line.find(R"("uuid":")"); at != std::string::npos) line.insert(at + 8, std::to_string(n) + "-");
        // Goes in just after the opening brace, as a first member. A byte that is not valid UTF-8
        // or a number with a leading zero leaves quotes and brackets balanced, so a search for
        // keys still finds a normal record, and only a full parse shows that it must be ignored.
        if (random() % 5 == 0) line.insert(1, random() % 2 ? "\"x\":\"\xFF\"," : "\"n\":01,");
        out += line + "\n";
    }
    return out;
}

// A read split over threads, a read on the calling thread alone (which applies each run of
// lines as a whole), and one that goes to threads part-way end with the turns of feeding the
// lines one by one, over the real
// transcripts, over random sequences of their lines and of the rule cases' lines (so that every
// rule meets stretch edges in every state: vscode or not, with or without turns, any last
// status), and over runs of dense short records, with stretches of a byte to a few thousand
// bytes and two to eight threads, at once and in steps.
TEST(ClaudeTranscript, ThreadedReadsMatch) {
    std::vector<std::string> files, vocabulary;
    // Each fixture is used twice: whole, as a file of its own, and cut into lines for the random
    // sequences below.
    for (const auto& entry : std::filesystem::directory_iterator(TRANSCRIPT_FIXTURES)) {
        if (entry.path().extension() != ".jsonl") continue;
        files.push_back(fixture(entry.path().filename().string()));
        std::istringstream in(files.back());
        // Longer lines are left out of the vocabulary, which keeps the fixture lines in a sequence
        // of 150 below 3 MB; they are still read as part of their whole files.
        for (std::string line; std::getline(in, line);)
            if (line.size() < 20'000) vocabulary.push_back(line);
    }
    // Stops the test when the fixture folder is not the expected one; otherwise the comparisons
    // would go on over little more than the rule cases' lines.
    ASSERT_GE(files.size(), 12u);
    for (const auto& c : ruleCases()) vocabulary.insert(vocabulary.end(), c.lines.begin(), c.lines.end());
    // A fixed seed, so each run draws the same numbers. Which line a number picks also depends on
    // the order in which the directory lists the fixtures.
    std::mt19937 random(5);
    for (int i = 0; i < 40; ++i) {
        std::string content;
        for (int n = 0; n < 150; ++n) {
            content += vocabulary[random() % vocabulary.size()];
            // One line in eight ends in CRLF, and one in eight of the rest is followed by a blank
            // line, so stretch edges also meet carriage returns and empty lines.
            content += random() % 8 == 0 ? "\r\n" : random() % 8 == 0 ? "\n\n" : "\n";
        }
        files.push_back(content);
    }
    for (int i = 0; i < 6; ++i) files.push_back(denseRecords(random, 3000 + 1000 * i));
    for (int count : {20'000, 30'000}) files.push_back(denseRecords(random, count));

    test::TempFolder folder;
    auto path = folder.path() / "t.jsonl";
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string& content = files[i];
        auto expected = lineByLine(content);
        unsigned threads = 2 + random() % 7;
        // Every third file gets stretches of 1 to 64 bytes, shorter than any record the user
        // builder makes, so one record spans several stretches and some stretches contain no line
        // start at all. The others get 1 to 4000 bytes, where a stretch can hold many whole
        // records.
        std::size_t stretch = i % 3 == 0 ? 1 + random() % 64 : 1 + random() % 4000;
        SCOPED_TRACE("file " + std::to_string(i) + ", " + std::to_string(threads) + " threads, stretches of " +
                     std::to_string(stretch));

        test::writeFile(path, content);
        ClaudeTranscript whole(session);
        whole.lines.split = {threads, stretch, 0};
        whole.read(path);
        EXPECT_EQ(whole.turns, expected.turns);
        EXPECT_EQ(whole.vscode, expected.vscode);
        ClaudeTranscript alone(session);
        alone.lines.split = {1, stretch, 0};
        alone.read(path);
        EXPECT_EQ(alone.turns, expected.turns);
        EXPECT_EQ(alone.vscode, expected.vscode);
        // Begun on the calling thread, on threads from a random chunk on (when the file has more).
        ClaudeTranscript partWay(session);
        // The highest 64-bit value stands where the other reads have 0, and the fourth value, from
        // 1 to 12, varies the chunk at which threads take over, so the turns gathered by then must
        // carry on correctly into the threaded part.
        partWay.lines.split = {threads,
                               stretch,
                               std::numeric_limits<std::uint64_t>::max(),
                               static_cast<unsigned>(1 + random() % 12),
                               {}};
        partWay.read(path);
        EXPECT_EQ(partWay.turns, expected.turns);
        EXPECT_EQ(partWay.vscode, expected.vscode);

        test::writeFile(path, "");
        ClaudeTranscript steps(session);
        steps.lines.split = {threads, stretch, 0};
        // The first step is at most 5000 bytes and later ones at most 60,000, so a read may bring
        // in part of a record or hundreds of them, and each must continue from the turns and the
        // flag left by the one before.
        for (std::size_t at = 0, step = 1 + random() % 5000; at < content.size();
             at += step, step = 1 + random() % 60'000) {
            test::appendFile(path, std::string_view(content).substr(at, step));
            steps.read(path);
            // The last step usually reaches past the end, so the length is capped: with 100 bytes,
            // at 60 and a step of 70, the prefix is 100 long and not 130. Working out the
            // reference from the start each time checks every state in between, not just the final
            // one.
            auto sofar = lineByLine(content.substr(0, std::min(content.size(), at + step)));
            // Asserts rather than expects, because each later step builds on this state: the first
            // difference is the one that tells where the read went wrong.
            ASSERT_EQ(steps.turns, sofar.turns) << "after " << at + step << " bytes";
            ASSERT_EQ(steps.vscode, sofar.vscode) << "after " << at + step << " bytes";
        }
    }
}

}  // namespace
