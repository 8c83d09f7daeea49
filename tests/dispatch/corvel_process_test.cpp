// Runs the built Corvel on fixture configuration roots and compares the reply's exact bytes.
#include "address_space.h"
#include "claude_root.h"
#include "process.h"
#include "sanitizer_build.h"

namespace {

using namespace testfix;

// The whole reply object. The checks below compare with it both ways: as the expected answer, and
// as the one a run that got past the early checks must not give.
const std::string stale = R"({"error":"선택한 실행이 끝났거나 다른 작업으로 바뀌었어요."})";

// A refused command also exits with status 0; the failure shows in the reply's text alone.
void expectReply(const Outcome& outcome, const std::string& reply) {
    EXPECT_EQ(outcome.reply, reply);
    EXPECT_EQ(outcome.status, 0);
}

TEST(CorvelProcess, CommandLineChecks) {
    const std::string s = session;
    struct Case {
        std::vector<std::string> values;
        std::string reply;
    };
    // The program name is not among the values, so a full command line has five: command, session,
    // a third that depends on the command, root and a fifth. The process id is accepted up to
    // 2147483647 and refused one above that. A leading plus sign and leading zeros are allowed, a
    // leading space is not.
    const Case cases[] = {
            {{"claude", s, turnA, "/r"}, stale},
            {{"claude", s, turnA, "/r", "x", "y"}, stale},
            {{}, stale},
            {{"", s, turnA, "/r", "x"}, stale},
            {{"stop", s, turnA, "/r", "x"}, stale},
            {{"claude", "not-a-uuid", turnA, "/r", "x"}, stale},
            {{"claude", s, "not-a-uuid", "/r", "x"}, stale},
            {{"codex", s, "1234", "/r", "x"}, stale},
            {{"claude-reload", s, "vscode", "relative/root", "42"}, stale},
            {{"codex-owner", s, "probe", "relative/root", ""}, stale},
            {{"codex", s, turnA, "relative", ""}, stale},
            {{"claude", s, turnA, "relative", "x"}, stale},
            {{"claude-reload", s, "vscode", "/r", "0"}, stale},
            {{"claude-reload", s, "vscode", "/r", "-3"}, stale},
            {{"claude-reload", s, "vscode", "/r", "12a"}, stale},
            {{"claude-reload", s, "vscode", "/r", " 12"}, stale},
            {{"claude-reload", s, "vscode", "/r", "2147483648"}, stale},
            // Accepted values: without a live session the reload is not requested.
            {{"claude-reload", s, "vscode", "/r", "+42"}, R"({"requested":false})"},
            {{"claude-reload", "0D3C5B4E-1F2A-4B6C-8D9E-0A1B2C3D4E5F", "vscode", "/r", "0042"},
             R"({"requested":false})"},
            {{"claude-reload", s, chatID, "/r", "2147483647"}, R"({"requested":false})"},
    };
    for (const auto& c : cases) {
        std::string line;
        // The brackets keep empty values and spaces visible in a failure: " 12" shows as "[ 12]"
        // and "" as "[]".
        for (const auto& v : c.values) line += "[" + v + "]";
        SCOPED_TRACE(line);
        expectReply(corvel(c.values), c.reply);
    }
}

TEST(CorvelProcess, ClosedOutputStillExitsWithZero) {
    // The ids are no UUIDs, so the run ends at the command-line checks, yet it still has an error
    // reply to write. Failing to write it must not change the exit status.
    EXPECT_EQ(corvel({"claude", "x", "y", "/r", "z"}, "/nonexistent", "/nonexistent/config", true).status, 0);
}

// The "claude" command on a fixture root, one change per case. The stop action cannot reach a
// Claude desktop app here, so a run whose checks all pass ends with the stop action's error.
TEST(CorvelProcess, ClaudeChecksBeforeTheStop) {
    struct Case {
        const char* name;
        // Runs on a fresh fixture and may move the transcript, so the path to pass comes from here
        // and not from the fixture.
        std::function<std::string(ClaudeRoot&)> prepare;  // returns value 5
        std::string reply;                                // empty: any error but the stale one
    };
    // Fields without the enclosing braces, so that a case can put further fields in front, as
    // "idle" does with its status.
    const std::string desktop = R"("entrypoint":"claude-desktop","hostSessionId":")" + chatID + "\"";
    auto moveTranscript = [](ClaudeRoot& f, const fs::path& to) {
        // `fs::rename` does not create missing folders, so the target's parent has to exist first.
        fs::create_directories(to.parent_path());
        fs::rename(f.transcript, to);
        return to.string();
    };
    const Case cases[] = {
            {"running last turn", [](ClaudeRoot& f) { return f.transcript.string(); }, ""},
            {"transcript name in upper case",
             [&](ClaudeRoot& f) {
                 // The name differs from the session id and the usual extension in letter case
                 // alone, and the case expects the file to be accepted.
                 std::string upper = "0D3C5B4E-1F2A-4B6C-8D9E-0A1B2C3D4E5F.JSONL";
                 return moveTranscript(f, f.transcript.parent_path() / upper);
             },
             ""},
            {"projects reached through a link",
             [](ClaudeRoot& f) {
                 // The real folder lies outside the root and the passed path names it directly, so
                 // its text does not start with the root. It is accepted only if links are
                 // resolved before the two are compared.
                 fs::rename(f.root / "projects", f.home.path() / "elsewhere");
                 fs::create_directory_symlink(f.home.path() / "elsewhere", f.root / "projects");
                 return (f.home.path() / "elsewhere/-home-me-work" / (session + ".jsonl")).string();
             },
             ""},
            {"transcript path with dots",
             [](ClaudeRoot& f) { return (f.root / "projects/x/../-home-me-work" / (session + ".jsonl")).string(); },
             ""},
            {"transcript directly in projects",
             [&](ClaudeRoot& f) { return moveTranscript(f, f.root / "projects" / (session + ".jsonl")); }, stale},
            {"transcript one level deeper",
             [&](ClaudeRoot& f) {
                 // The transcript has to lie exactly one folder below "projects". The case before
                 // this one has no folder in between, this one has two, and both are refused.
                 return moveTranscript(f, f.transcript.parent_path() / "sub" / (session + ".jsonl"));
             },
             stale},
            {"transcript of another root",
             [&](ClaudeRoot& f) {
                 // The path has the right shape, projects/folder/session.jsonl, but under a
                 // different root than the one passed as value 4, so the shape alone must not be
                 // enough.
                 return moveTranscript(f, f.home.path() / "other/projects/p" / (session + ".jsonl"));
             },
             stale},
            {"transcript named after another session",
             [&](ClaudeRoot& f) { return moveTranscript(f, f.transcript.parent_path() / (turnA + ".jsonl")); }, stale},
            {"transcript with another extension",
             [&](ClaudeRoot& f) { return moveTranscript(f, f.transcript.parent_path() / (session + ".json")); }, stale},
            {"no live record",
             [](ClaudeRoot& f) {
                 fs::remove_all(f.root / "sessions");
                 return f.transcript.string();
             },
             stale},
            {"record of a dead process",
             [&](ClaudeRoot& f) {
                 // The fields are those of a desktop session; what rules the record out is that
                 // its process no longer runs.
                 f.liveRecord(desktop, std::to_string(deadPid));
                 return f.transcript.string();
             },
             stale},
            {"hosted by VS Code",
             [](ClaudeRoot& f) {
                 f.liveRecord(R"("entrypoint":"claude-vscode")");
                 return f.transcript.string();
             },
             stale},
            {"no desktop chat id",
             [](ClaudeRoot& f) {
                 f.liveRecord(R"("entrypoint":"claude-desktop")");
                 return f.transcript.string();
             },
             stale},
            {"two live records",
             [](ClaudeRoot& f) {
                 // Both records name the session and a live process. Neither is preferred: an
                 // ambiguous owner counts as none.
                 writeFile(f.root / "sessions/2.json", "{\"sessionId\":\"" + session + "\",\"pid\":" + livePid() + "}");
                 return f.transcript.string();
             },
             stale},
            {"idle",
             [&](ClaudeRoot& f) {
                 f.liveRecord("\"status\":\"idle\"," + desktop);
                 return f.transcript.string();
             },
             stale},
            {"another turn is running",
             [](ClaudeRoot& f) {
                 // Turn A is still in the transcript without an end, but turn B comes after it,
                 // and only the last turn counts as running.
                 writeFile(f.transcript, prompt(turnA) + prompt(turnB));
                 return f.transcript.string();
             },
             stale},
            {"last turn done",
             [](ClaudeRoot& f) {
                 appendFile(f.transcript, endTurn());
                 return f.transcript.string();
             },
             stale},
            {"last turn stopped",
             [](ClaudeRoot& f) {
                 appendFile(f.transcript, interrupt());
                 return f.transcript.string();
             },
             stale},
            {"empty transcript",
             [](ClaudeRoot& f) {
                 // An empty file is readable and simply holds no turns, so the answer is the stale
                 // error. A missing file gives an error that names it, as a later test shows.
                 writeFile(f.transcript, "");
                 return f.transcript.string();
             },
             stale},
            {"chat record archived",
             [](ClaudeRoot& f) {
                 // Both ids still match; the archived flag alone disqualifies the record. The live
                 // session was already accepted by then, so the reply is the chat check's error
                 // and not the stale one.
                 writeFile(
                         f.chats / "group" / (chatID + ".json"),
                         R"({"sessionId":")" + chatID + R"(","cliSessionId":")" + session + R"(","isArchived":true})");
                 return f.transcript.string();
             },
             R"({"error":"원본 채팅과 CLI 기록이 일치하는지 확인할 수 없어요."})"},
            {"desktop chat id of another form",
             [](ClaudeRoot& f) {
                 // The id has a hyphen after "local". It is present, so this is not the "no
                 // desktop chat id" case, and the run fails later with a different error.
                 f.liveRecord(
                         R"("entrypoint":"claude-desktop","hostSessionId":"local-9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d")");
                 return f.transcript.string();
             },
             R"({"error":"Claude 원본 세션을 확인할 수 없어요."})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClaudeRoot fixture;
        // Has to come before the run, which reads the files as `prepare` left them.
        std::string transcript = c.prepare(fixture);
        auto outcome = corvel({"claude", session, turnA, fixture.root.string(), transcript}, fixture.home.path(),
                              fixture.config);
        EXPECT_EQ(outcome.status, 0);
        // How the stop action fails without an app is not fixed here, so only the shape of an
        // error object is required, and that it is not the stale one.
        if (c.reply.empty()) {
            EXPECT_TRUE(outcome.reply.starts_with("{\"error\":\"") && outcome.reply.ends_with("\"}")) << outcome.reply;
            EXPECT_NE(outcome.reply, stale);
        } else {
            EXPECT_EQ(outcome.reply, c.reply);
        }
    }
}

// Runs the same command twice and moves nothing but the chat records in between, so a changed
// reply can come only from the folder they are looked for in. The relative XDG_CONFIG_HOME is
// passed both times and must be ignored both times.
TEST(CorvelProcess, ClaudeUsesTheXdgConfigFolderForChatRecords) {
    ClaudeRoot fixture;
    // Without XDG_CONFIG_HOME the records are looked for in HOME/.config, where there are none.
    auto outcome = corvel({"claude", session, turnA, fixture.root.string(), fixture.transcript.string()},
                          fixture.home.path(), "relative-is-ignored");
    expectReply(outcome, R"({"error":"Claude 원본 세션을 확인할 수 없어요."})");
    fs::create_directories(fixture.home.path() / ".config");
    // The records leave the fixture's configuration folder for HOME/.config, the fallback. That
    // folder has to be created first, since the rename does not do it.
    fs::rename(fixture.config / "Claude", fixture.home.path() / ".config/Claude");
    outcome = corvel({"claude", session, turnA, fixture.root.string(), fixture.transcript.string()},
                     fixture.home.path(), "relative-is-ignored");
    // The run now finds the records and goes on to the desktop app, so the test only rules out the
    // two errors of the earlier steps.
    EXPECT_NE(outcome.reply, R"({"error":"Claude 원본 세션을 확인할 수 없어요."})");
    EXPECT_NE(outcome.reply, stale);
}

TEST(CorvelProcess, MissingTranscriptNamesTheFile) {
    // The second root's name holds a byte that is no UTF-8; the reply shows U+FFFD in its place
    // instead of failing to be written.
    struct Case {
        const char* name;
        std::string rootName;
        // The root's name as the reply has to show it, which differs from the bytes on disk when
        // those are not UTF-8.
        std::string shownName;
    };
    // The literals are split after the escapes because a hex escape takes in every hex digit that
    // follows: in "\xffaude" the "a" would become part of the number.
    const Case cases[] = {
            {"plain root", "claude", "claude"},
            {"root name not UTF-8",
             "cl\xff"
             "aude",
             "cl\xEF\xBF\xBD"
             "aude"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClaudeRoot fixture;
        fs::path root = fixture.home.path() / c.rootName;
        if (root != fixture.root) fs::rename(fixture.root, root);
        // Works on the text of the paths alone, so it still gives the right tail although the old
        // root may just have been renamed away. That tail is then put under the new root.
        fs::path transcript = root / fixture.transcript.lexically_relative(fixture.root);
        fs::remove(transcript);
        auto outcome = corvel({"claude", session, turnA, root.string(), transcript.string()}, fixture.home.path(),
                              fixture.config);
        EXPECT_EQ(outcome.status, 0);
        std::string escaped;
        // Builds the path as it appears inside the reply, with the shown root name and each slash
        // escaped, so "/tmp/a" becomes "\/tmp\/a". Searching for the plain path would find
        // nothing.
        for (char ch : (fixture.home.path() / c.shownName / transcript.lexically_relative(root)).string()) {
            if (ch == '/')
                escaped += "\\/";
            else
                escaped += ch;
        }
        EXPECT_TRUE(outcome.reply.starts_with("{\"error\":\"")) << outcome.reply;
        EXPECT_NE(outcome.reply.find(escaped), std::string::npos) << outcome.reply;
    }
}

// Running out of memory while a good record is read fails the run; it never passes the record
// over, which would answer "no" for a live session. Each run goes under a rising address-space
// limit, from where the program cannot even load to where it needs no more; every run that
// starts answers the unlimited run's reply or the out-of-memory error, as one JSON object.
TEST(CorvelProcess, RecordsUnderMemoryLimits) {
    // AddressSanitizer reserves a huge range of addresses for its own bookkeeping, so an
    // address-space limit would stop the program for reasons unrelated to the records.
    SKIP_UNDER_ADDRESS_SANITIZER_WITH_LIMITS();
    const std::string outOfMemory = R"({"error":"메모리가 부족해 작업을 마치지 못했어요."})";
    const std::string bulk(900'000, 'x');  // read and dropped, a large part of the run's memory
    struct Case {
        const char* name;
        std::function<void(ClaudeRoot&)> prepare;
    };
    const Case cases[] = {
            // The chat record is archived, so a run that read the live record ends at the chat check.
            {"live session record",
             [&](ClaudeRoot& f) {
                 // The bulk sits inside the record under test, so that reading this very record is
                 // where a tight limit is likely to be hit.
                 f.liveRecord(R"("status":"busy","entrypoint":"claude-desktop","hostSessionId":")" + chatID +
                              R"(","cwd":")" + bulk + "\"");
                 writeFile(
                         f.chats / "group" / (chatID + ".json"),
                         R"({"sessionId":")" + chatID + R"(","cliSessionId":")" + session + R"(","isArchived":true})");
             }},
            // The transcript is gone, so a run that read the chat record ends at the transcript.
            {"desktop chat record",
             [&](ClaudeRoot& f) {
                 // Unlike in the case above, the record is not archived and both ids match, so a
                 // run that reads it fully passes the chat check.
                 writeFile(f.chats / "group" / (chatID + ".json"), R"({"sessionId":")" + chatID +
                                                                           R"(","cliSessionId":")" + session +
                                                                           R"(","title":")" + bulk + "\"}");
                 fs::remove(f.transcript);
             }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClaudeRoot fixture;
        c.prepare(fixture);
        const std::vector<std::string> values{"claude", session, turnA, fixture.root.string(),
                                              fixture.transcript.string()};
        // The unlimited run supplies the reference answer, which avoids writing down a message
        // that contains the fixture's own paths.
        const std::string expected = corvel(values, fixture.home.path(), fixture.config).reply;
        ASSERT_TRUE(expected.starts_with("{\"error\":")) << expected;
        // A record passed over for lack of memory would lead to the stale error. If the reference
        // were that same error, the runs below could not tell the two apart; the next line
        // excludes the out-of-memory error for the same reason.
        ASSERT_NE(expected, stale);
        ASSERT_NE(expected, outOfMemory);

        // Names the same HOME and XDG_CONFIG_HOME as the unlimited run, since the replies are
        // comparable only when both runs find the same records.
        const std::vector<std::string> env{"HOME=" + fixture.home.path().string(),
                                           "XDG_CONFIG_HOME=" + fixture.config.string(), "PATH=/usr/bin:/bin"};
        // The callback gets one limit per call and starts a complete new run under it, so no state
        // carries over from one limit to the next.
        testsupport::expectOnlyAnswerOrOutOfMemory(
                [&](long kib) { return testsupport::runUnderLimit(CORVEL_PATH, values, kib, env); }, expected,
                outOfMemory);
    }
}

}  // namespace
