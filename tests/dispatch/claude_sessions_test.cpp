/*
 * Checks how `ClaudeSessions::owners` turns the JSON records in a root's `sessions` folder into a
 * map from session to the live process that holds it. A record counts only if its name ends in
 * `.json`, it keeps within the size and nesting limits, and it names a UUID session and a living
 * pid. The tests build such folders from `record`, `sessionField` and `pidField`, with the test's
 * own process as the live one. Unfit records are passed over without an error, while several live
 * ones for one session become a single "ambiguous" owner.
 */
#include "core/claude_sessions.h"

#include "fixture.h"
#include "core/json_files.h"

#include <sys/stat.h>

namespace {

using namespace testfix;
using corvel::ClaudeSessions;

constexpr const char* sessionA = "0d3c5b4e-1f2a-4b6c-8d9e-0a1b2c3d4e5f";
// The map key is `claude/` and the UUID in lower case, whatever case the record uses.
const std::string threadA = std::string("claude/") + sessionA;

std::string record(const std::string& fields) { return "{" + fields + "}"; }
std::string sessionField(const std::string& id = sessionA) { return "\"sessionId\":\"" + id + "\""; }
// The number is unquoted, so a caller can add to its text: `livePid() + ".0"` gives the same pid
// written as a float.
std::string pidField(const std::string& pid = livePid()) { return "\"pid\":" + pid; }

TEST(ClaudeSessions, MissingSessionsFolderGivesNoOwners) {
    TempDir root;
    // Here the root exists without a `sessions` folder; in the next check the root itself is
    // absent. Both mean no owners rather than an error.
    EXPECT_TRUE(ClaudeSessions::owners(root.path()).empty());
    EXPECT_TRUE(ClaudeSessions::owners(root.path() / "absent").empty());
}

TEST(ClaudeSessions, ReadsOneLiveRecord) {
    TempDir root;
    writeFile(root.path() / "sessions/1.json",
              record(sessionField() + "," + pidField() +
                     R"(,"status":"busy","entrypoint":"claude-desktop","hostSessionId":"local_x","cwd":"/w")"));
    auto owners = ClaudeSessions::owners(root.path());
    ASSERT_EQ(owners.size(), 1u);
    const auto& owner = owners.at(threadA);
    EXPECT_EQ(owner.status, "busy");
    EXPECT_TRUE(owner.desktop);
    EXPECT_FALSE(owner.vscode);
    // The chat id is handed on as it was read: `local_x` has no UUID after its prefix and is still
    // reported.
    EXPECT_EQ(owner.desktopSession, "local_x");
    EXPECT_EQ(owner.pid, ::getpid());
}

// Records that must be passed over, each alone in the folder.
TEST(ClaudeSessions, SkipsRecordsThatDoNotNameALiveProcess) {
    struct Case {
        const char* name;
        std::string file;
        std::string contents;
    };
    const std::string ok = sessionField();
    // Zero and negative pids address process groups in `kill`, so asking whether they exist could
    // succeed without naming one process. 4294967296 is 2 to the power 32 and would become 0 if it
    // were cut to 32 bits. Text, booleans and fractions are refused rather than converted.
    const Case cases[] = {
            {"dead process", "a.json", record(ok + "," + pidField(std::to_string(deadPid)))},
            {"pid 0", "a.json", record(ok + ",\"pid\":0")},
            {"negative pid", "a.json", record(ok + ",\"pid\":-3")},
            {"pid as text", "a.json", record(ok + ",\"pid\":\"" + livePid() + "\"")},
            {"fractional pid", "a.json", record(ok + ",\"pid\":" + livePid() + ".5")},
            {"pid beyond 32 bits", "a.json", record(ok + ",\"pid\":4294967296")},
            {"pid as boolean", "a.json", record(ok + ",\"pid\":true")},
            {"no pid", "a.json", record(ok)},
            {"no session", "a.json", record(pidField())},
            {"session not a UUID", "a.json",
             record(sessionField("0d3c5b4e1f2a4b6c8d9e0a1b2c3d4e5f") + "," + pidField())},
            {"session as number", "a.json", record("\"sessionId\":5," + pidField())},
            {"extension in upper case", "a.JSON", record(ok + "," + pidField())},
            {"no extension", "a", record(ok + "," + pidField())},
            {"other extension", "a.json.tmp", record(ok + "," + pidField())},
            {"top level array", "a.json", "[" + record(ok + "," + pidField()) + "]"},
            {"not JSON", "a.json", "{\"sessionId\":"},
            {"empty", "a.json", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        writeFile(root.path() / "sessions" / c.file, c.contents);
        EXPECT_TRUE(ClaudeSessions::owners(root.path()).empty());
    }
}

TEST(ClaudeSessions, FieldsAndDefaults) {
    struct Case {
        const char* name;
        std::string extra;
        std::string status;
        bool desktop;
        bool vscode;
        std::optional<std::string> desktopSession;
    };
    // An optional field of the wrong type falls back to its default and does not cost the record
    // its place: `status` becomes "open", and `entrypoint` sets neither flag. The flags and the
    // chat id are independent, so a desktop owner may have no chat id and a vscode owner may have
    // one.
    const Case cases[] = {
            {"no status", "", "open", false, false, std::nullopt},
            {"status not text", ",\"status\":3", "open", false, false, std::nullopt},
            {"idle", ",\"status\":\"idle\"", "idle", false, false, std::nullopt},
            {"desktop without chat id", ",\"entrypoint\":\"claude-desktop\"", "open", true, false, std::nullopt},
            {"vscode", ",\"entrypoint\":\"claude-vscode\",\"hostSessionId\":\"h\"", "open", false, true, "h"},
            {"other entrypoint", ",\"entrypoint\":\"cli\"", "open", false, false, std::nullopt},
            {"entrypoint not text", ",\"entrypoint\":[\"claude-desktop\"]", "open", false, false, std::nullopt},
            {"chat id not text", ",\"entrypoint\":\"claude-desktop\",\"hostSessionId\":7", "open", true, false,
             std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        writeFile(root.path() / "sessions/r.json", record(sessionField() + "," + pidField() + c.extra));
        auto owners = ClaudeSessions::owners(root.path());
        // Fatal on purpose, since `at` below would throw if the key were absent.
        ASSERT_EQ(owners.count(threadA), 1u);
        const auto& owner = owners.at(threadA);
        EXPECT_EQ(owner.status, c.status);
        EXPECT_EQ(owner.desktop, c.desktop);
        EXPECT_EQ(owner.vscode, c.vscode);
        EXPECT_EQ(owner.desktopSession, c.desktopSession);
        EXPECT_EQ(owner.pid, ::getpid());
    }
}

TEST(ClaudeSessions, UpperCaseSessionHiddenRecordAndWholeFloatPidAreRead) {
    TempDir root;
    std::string upper = "0D3C5B4E-1F2A-4B6C-8D9E-0A1B2C3D4E5F";
    // Three accepted oddities in one record: a dot file, which the walk for desktop chat records
    // would skip, an upper-case UUID, and a pid such as `123.0` that is whole although written as
    // a float.
    writeFile(root.path() / "sessions/.hidden.json", record(sessionField(upper) + "," + pidField(livePid() + ".0")));
    auto owners = ClaudeSessions::owners(root.path());
    ASSERT_EQ(owners.size(), 1u);
    EXPECT_EQ(owners.begin()->first, threadA);
    EXPECT_EQ(owners.begin()->second.pid, ::getpid());
}

TEST(ClaudeSessions, TwoLiveRecordsOfOneSessionAreAmbiguous) {
    TempDir root;
    const std::string desktop = record(sessionField() + "," + pidField() +
                                       R"(,"status":"busy","entrypoint":"claude-desktop","hostSessionId":"local_x")");
    // The same UUID in upper case. Both spellings must meet under one key, or the session would
    // show up as two owners.
    const std::string vscode = record(sessionField("0D3C5B4E-1F2A-4B6C-8D9E-0A1B2C3D4E5F") + "," + pidField() +
                                      R"(,"entrypoint":"claude-vscode")");
    writeFile(root.path() / "sessions/1.json", desktop);
    writeFile(root.path() / "sessions/2.json", vscode);
    // A third live record, equal to the first, must not undo the ambiguity or bring back the
    // fields that were cleared.
    writeFile(root.path() / "sessions/3.json", desktop);
    // A dead third record and a record of another session change nothing.
    writeFile(root.path() / "sessions/4.json", record(sessionField() + "," + pidField(std::to_string(deadPid))));
    writeFile(root.path() / "sessions/5.json",
              record(sessionField("11111111-2222-3333-4444-555555555555") + "," + pidField()));
    auto owners = ClaudeSessions::owners(root.path());
    // One entry for the ambiguous session and one for the other session, which keeps its own
    // status.
    ASSERT_EQ(owners.size(), 2u);
    const auto& owner = owners.at(threadA);
    EXPECT_EQ(owner.status, "ambiguous");
    EXPECT_FALSE(owner.desktop);
    EXPECT_FALSE(owner.vscode);
    EXPECT_FALSE(owner.desktopSession);
    // An ambiguous owner keeps nothing from either record. Pid 0 names no single process, so a
    // caller cannot take one of the rivals for the owner.
    EXPECT_EQ(owner.pid, 0);
    EXPECT_EQ(owners.at("claude/11111111-2222-3333-4444-555555555555").status, "open");
}

// A record beside the good one that must be passed over names the same session: were it read,
// the owner would turn "ambiguous".
TEST(ClaudeSessions, JunkRecordsNeverHideTheGoodOne) {
    TempDir root;
    const fs::path folder = root.path() / "sessions";
    const std::string good = record(sessionField() + "," + pidField() + R"(,"status":"busy")");
    writeFile(folder / "good.json", good);
    // Valid but larger than any real record, by far and by one byte.
    std::string padded = record(sessionField() + "," + pidField() + ",\"pad\":[");
    while (padded.size() < 4'000'000) padded += "{},";
    writeFile(folder / "huge.json", padded + "{}]}");
    // The spaces leave the JSON valid and bring the file to exactly `maxRecordSize` + 1 bytes, so
    // only the size limit can keep it out.
    writeFile(folder / "one-over.json", good + std::string(corvel::maxRecordSize + 1 - good.size(), ' '));
    // A sparse file claiming 15 TiB, an endless device behind a link, a pipe without a writer.
    writeFile(folder / "sparse.json", "");
    std::error_code ec;
    // A reader that sized its buffer by the file's claimed length would ask for 15 TiB here.
    fs::resize_file(folder / "sparse.json", std::uintmax_t{15} << 40, ec);
    EXPECT_FALSE(ec) << ec.message();
    // `/dev/zero` reports a size of 0 and never ends, so a check of the size before reading would
    // not stop a reader.
    fs::create_symlink("/dev/zero", folder / "zero.json");
    ASSERT_EQ(::mkfifo((folder / "pipe.json").c_str(), 0600), 0);
    // Nested one level deeper than the platform reads.
    writeFile(folder / "deep.json",
              record(sessionField() + "," + pidField() + ",\"x\":" + std::string(512, '[') + std::string(512, ']')));

    auto owners = ClaudeSessions::owners(root.path());
    ASSERT_EQ(owners.size(), 1u);
    EXPECT_EQ(owners.at(threadA).status, "busy");
}

TEST(ClaudeSessions, SizeAndNestingLimits) {
    const std::string fields = sessionField() + "," + pidField();
    const std::string plain = record(fields);
    // For example, `nested(513)` opens 512 arrays inside the record.
    auto nested = [&](int levels) {  // the record itself is the first level
        return record(fields + ",\"x\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']'));
    };
    struct Case {
        const char* name;
        std::string contents;
        bool read;
    };
    // Spaces may follow the record but a NUL byte may not, and a leading byte order mark is
    // accepted. A number too large for 64 bits does no harm in a field that `owners` does not
    // need.
    const Case cases[] = {
            {"exactly the largest size", plain + std::string(corvel::maxRecordSize - plain.size(), ' '), true},
            {"one byte more", plain + std::string(corvel::maxRecordSize + 1 - plain.size(), ' '), false},
            {"512 levels", nested(512), true},
            {"513 levels", nested(513), false},
            {"NUL after the record", plain + std::string(1, '\0'), false},
            {"byte order mark", "\xEF\xBB\xBF" + plain, true},
            {"a number beyond 64 bits elsewhere", record(fields + ",\"n\":123456789012345678901234"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        writeFile(root.path() / "sessions/r.json", c.contents);
        // Each case holds a single record with a live pid, so one owner means it was read and none
        // means it was refused.
        EXPECT_EQ(ClaudeSessions::owners(root.path()).size(), c.read ? 1u : 0u);
    }
}

TEST(ClaudeSessions, UnreadableEntriesArePassedOver) {
    TempDir root;
    // The folder's name ends in `.json` like a record's, so the name alone cannot rule it out.
    fs::create_directories(root.path() / "sessions/folder.json");
    ASSERT_EQ(::mkfifo((root.path() / "sessions/pipe.json").c_str(), 0600), 0);  // must not block
    writeFile(root.path() / "sessions/ok.json", record(sessionField() + "," + pidField()));
    // The folder and the pipe are passed over without ending the scan, and the regular file still
    // yields its owner.
    EXPECT_EQ(ClaudeSessions::owners(root.path()).size(), 1u);
}

}  // namespace
