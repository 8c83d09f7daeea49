/*
 * Calls the command-line checks and the running-turn check directly in the test's process, without
 * starting the built program. Bad argument lists go through a helper that turns a result or an
 * error into text, on a desktop without apps. The running-turn tests build a fixture root, change
 * its records or transcript, and ask a check object whether turn A is still running. Where one
 * object is asked several times, changes made to the files between the calls must show in its
 * answers. A plain "no" comes back as false, while an unusable chat record or a missing transcript
 * ends in an exception.
 */
#include "command/dispatcher.h"
#include "command/running_turn.h"

#include "claude_root.h"
#include "core/errors.h"
#include "platform/scripted/scripted_desktop.h"

namespace {

using namespace testfix;
using corvel::Corvel;
using corvel::RunningTurn;

// The bare message without JSON around it, because `runError` returns the error's description and
// not a written reply.
constexpr const char* stale = "선택한 실행이 끝났거나 다른 작업으로 바뀌었어요.";

TEST(Corvel, ProcessIdForms) {
    struct Case {
        std::string text;
        // Empty means that the text is refused.
        std::optional<int> pid;
    };
    // One optional sign and then decimal ASCII digits, with a value from 1 to 2147483647. Leading
    // zeros do not count towards an overflow, so a long row of them before a 7 still gives 7,
    // while twenty nines are refused. Zero is refused with either sign, and so are digits of other
    // scripts.
    const Case cases[] = {
            {"42", 42},
            {"+42", 42},
            {"0042", 42},
            {"1", 1},
            {"2147483647", 2147483647},
            {"000000000000000000000007", 7},
            {"0", {}},
            {"-3", {}},
            {"-0", {}},
            {"+0", {}},
            {"12a", {}},
            {" 12", {}},
            {"12 ", {}},
            {"2147483648", {}},
            {"99999999999999999999", {}},
            {"", {}},
            {"+", {}},
            {"-", {}},
            {"++1", {}},
            {"1.0", {}},
            {"0x10", {}},
            {"١٢", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(Corvel::processID(c.text), c.pid) << '"' << c.text << '"';
}

std::string runError(const std::vector<std::string>& arguments) {
    // The command-line checks come before any desktop action: a desktop without accessibility
    // and without apps is enough.
    corvel::scripted::ScriptedDesktop none({{"trusted", false}, {"apps", nlohmann::json::array()}});
    try {
        // A run that gets through returns JSON text, which can never equal the bare stale message,
        // so a wrongly accepted command line shows up as a mismatch.
        return Corvel::run(arguments, none.desktop).dump();
    } catch (const corvel::CommandError& e) {
        return e.errorDescription();
    }
}

TEST(Corvel, CommandLineChecksGiveTheStaleError) {
    const std::string s = session, t = turnA, u = "0D3C5B4E-1F2A-4B6C-8D9E-0A1B2C3D4E5F";
    // The first entry is the program name, so a complete list has six entries. Commands are
    // matched with regard to case, and an id must be the bare UUID: one extra character or
    // surrounding braces make it invalid. An upper-case session does not help a relative root
    // through.
    const std::vector<std::vector<std::string>> cases = {
            {"Corvel", "claude", s, t, "/r"},            // four values
            {"Corvel", "claude", s, t, "/r", "x", "y"},  // six values
            {"Corvel"},
            {"Corvel", "", s, t, "/r", "x"},  // empty command
            {"Corvel", "other", s, t, "/r", "x"},
            {"Corvel", "Claude", s, t, "/r", "x"},
            {"Corvel", "claude", s + "0", t, "/r", "x"},  // session not a UUID
            {"Corvel", "claude", "{" + s + "}", t, "/r", "x"},
            {"Corvel", "claude", s, "turn", "/r", "x"},  // turn not a UUID
            {"Corvel", "codex", s, "apply", "/r", "x"},
            {"Corvel", "claude-reload", s, "vscode", "r", "42"},  // root without slash
            {"Corvel", "codex-owner", s, "probe", "r", "x"},
            {"Corvel", "codex", s, t, "r", "x"},
            {"Corvel", "claude", u, t, "r", "x"},
            {"Corvel", "claude-reload", s, "vscode", "", "42"},
            {"Corvel", "claude-reload", s, "vscode", "/r", "0"},  // bad process id
            {"Corvel", "claude-reload", s, "vscode", "/r", "-3"},
            {"Corvel", "claude-reload", s, "vscode", "/r", "12a"},
            {"Corvel", "claude-reload", s, "vscode", "/r", " 12"},
            {"Corvel", "claude-reload", s, "vscode", "/r", "2147483648"},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& v : c) line += "[" + v + "]";
        EXPECT_EQ(runError(c), stale) << line;
    }
}

// The running-turn check over a fixture root: each case changes one thing from a session whose
// last turn is the running turn A.
TEST(RunningTurn, CurrentSaysYesOnlyForTheRunningLastTurn) {
    struct Case {
        const char* name;
        // Replaces the default fields as a whole, so a case has to repeat those it wants to keep.
        std::string record;      // the live record's fields; empty keeps the default
        std::string transcript;  // empty keeps the default (one prompt of turn A)
        std::string turn;
        bool yes;
    };
    // Holds no status. The "status open" case uses it as it is to show that a missing status does
    // not mean idle; "running" passes too, and "idle" is the one that gives a no.
    const std::string desktop = R"("entrypoint":"claude-desktop","hostSessionId":")" + chatID + "\"";
    const Case cases[] = {
            {"running last turn", "", "", turnA, true},
            {"turn written in upper case", "", prompt("AAAAAAAA-1111-4111-8111-111111111111"), turnA, true},
            {"turn asked in upper case", "", "", "AAAAAAAA-1111-4111-8111-111111111111", true},
            {"status open", desktop, "", turnA, true},
            {"status of any other word", "\"status\":\"running\"," + desktop, "", turnA, true},
            {"idle", "\"status\":\"idle\"," + desktop, "", turnA, false},
            {"not the desktop", R"("status":"busy","entrypoint":"claude-vscode","hostSessionId":")" + chatID + "\"", "",
             turnA, false},
            {"no desktop chat id", R"("status":"busy","entrypoint":"claude-desktop")", "", turnA, false},
            {"another desktop chat",
             R"("status":"busy","entrypoint":"claude-desktop","hostSessionId":"local_11111111-2222-3333-4444-555555555555")",
             "", turnA, false},
            {"another turn running", "", prompt(turnB), turnA, false},
            {"a newer turn running", "", prompt(turnA) + prompt(turnB), turnA, false},
            {"last turn done", "", prompt(turnA) + endTurn(), turnA, false},
            {"last turn stopped", "", prompt(turnA) + interrupt(), turnA, false},
            {"no turns", "", "{\"type\":\"summary\"}\n", turnA, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClaudeRoot fixture;
        if (!c.record.empty()) fixture.liveRecord(c.record);
        // An empty string means "keep the default", so this table cannot ask for an empty file.
        // The "no turns" case writes a summary line instead.
        if (!c.transcript.empty()) writeFile(fixture.transcript, c.transcript);
        // The parsed ids are dereferenced directly, so each `turn` in the table has to be a valid
        // UUID; letter case does not matter.
        RunningTurn check(fixture.root, *ombrel::Uuid::parse(session), chatID, fixture.chats, fixture.transcript,
                          *ombrel::Uuid::parse(c.turn));
        EXPECT_EQ(check.current(), c.yes);
    }
}

// One check object lives through all the changes, so an owner remembered from an earlier call
// would give a wrong answer at the next step.
TEST(RunningTurn, OwnerIsReadAgainAtEveryCall) {
    ClaudeRoot fixture;
    RunningTurn check(fixture.root, *ombrel::Uuid::parse(session), chatID, fixture.chats, fixture.transcript,
                      *ombrel::Uuid::parse(turnA));
    EXPECT_TRUE(check.current());
    fixture.liveRecord("", std::to_string(deadPid));  // the Claude Code process is gone
    EXPECT_FALSE(check.current());
    // Writes the record again with the default process, which is alive, so the "no" now comes from
    // the idle status and no longer from the dead process.
    fixture.liveRecord(R"("status":"idle","entrypoint":"claude-desktop","hostSessionId":")" + chatID + "\"");
    EXPECT_FALSE(check.current());
    fixture.liveRecord(R"("status":"busy","entrypoint":"claude-desktop","hostSessionId":")" + chatID + "\"");
    // The first record is busy and valid again at this point, so only the second one for the same
    // session can cause the "no".
    writeFile(fixture.root / "sessions/2.json", "{\"sessionId\":\"" + session + "\",\"pid\":" + livePid() + "}");
    EXPECT_FALSE(check.current());  // ambiguous
    // With the second record gone the answer is yes again: an earlier "no" must not stick to the
    // object.
    fs::remove(fixture.root / "sessions/2.json");
    EXPECT_TRUE(check.current());
}

TEST(RunningTurn, SecondCallReadsWhatWasAppended) {
    ClaudeRoot fixture;
    RunningTurn check(fixture.root, *ombrel::Uuid::parse(session), chatID, fixture.chats, fixture.transcript,
                      *ombrel::Uuid::parse(turnA));
    EXPECT_TRUE(check.current());
    appendFile(fixture.transcript, endTurn());
    EXPECT_FALSE(check.current());
    // Still one turn: the appended line closed turn A, and the prompt read by the first call was
    // not counted a second time.
    EXPECT_EQ(check.tracker().turns.size(), 1u);
    EXPECT_EQ(check.tracker().turns.back().status, "done");
    // A rewritten transcript is read again from its start.
    writeFile(fixture.transcript, prompt(turnB) + prompt(turnA));
    // Turn A now comes after turn B and is the last turn, so it counts as running although the old
    // contents had marked it done.
    EXPECT_TRUE(check.current());
    // Two turns, B and A, as in the new file. Had the turn from the old contents been kept, there
    // would be three.
    EXPECT_EQ(check.tracker().turns.size(), 2u);
}

TEST(RunningTurn, ChatRecordAndTranscriptFailuresAreErrors) {
    {
        ClaudeRoot fixture;
        // The live record and the transcript stay good, so the archived flag is the only thing
        // that can raise the error.
        writeFile(fixture.chats / "group" / (chatID + ".json"),
                  R"({"sessionId":")" + chatID + R"(","cliSessionId":")" + session + R"(","isArchived":true})");
        RunningTurn check(fixture.root, *ombrel::Uuid::parse(session), chatID, fixture.chats, fixture.transcript,
                          *ombrel::Uuid::parse(turnA));
        // A try block in place of `EXPECT_THROW`, because the message is compared too. Without the
        // failure in its body, a call that throws nothing would pass unnoticed.
        try {
            check.current();
            ADD_FAILURE() << "no error";
        } catch (const corvel::CommandError& e) {
            EXPECT_EQ(e.errorDescription(), "원본 채팅과 CLI 기록이 일치하는지 확인할 수 없어요.");
        }
    }
    {
        ClaudeRoot fixture;
        // With the owner and the chat record intact, the check gets as far as the transcript. Its
        // absence is a `PlatformError` and neither a "no" nor the `CommandError` of the chat
        // check.
        fs::remove(fixture.transcript);
        RunningTurn check(fixture.root, *ombrel::Uuid::parse(session), chatID, fixture.chats, fixture.transcript,
                          *ombrel::Uuid::parse(turnA));
        try {
            check.current();
            ADD_FAILURE() << "no error";
        } catch (const corvel::PlatformError& e) {
            // Only the path is looked for, so the rest of the message may change without breaking
            // the test.
            EXPECT_NE(e.errorDescription().find(fixture.transcript.string()), std::string::npos)
                    << e.errorDescription();
        }
    }
}

}  // namespace
