/*
 * Checks `ClaudeDesktopLink::confirm`, which ties a desktop chat id to a CLI session by finding a
 * matching JSON record in a folder tree. The tests write records into a temporary folder, call
 * `confirm` through `outcome` and compare the text that comes back. Two error texts tell the
 * failures apart: one for a chat id of the wrong form or a folder that is absent, the other for a
 * walk that ends without an accepted record.
 */
#include "control/claude_desktop_link.h"

#include "core/errors.h"
#include "fixture.h"
#include "core/json_files.h"

#include <sys/stat.h>

namespace {

using namespace testfix;
using corvel::ClaudeDesktopLink;

// Compared whole with the text of the thrown error, so a change of wording there must be made here
// too.
constexpr const char* unknownSession = "Claude 원본 세션을 확인할 수 없어요.";
constexpr const char* noMatch = "원본 채팅과 CLI 기록이 일치하는지 확인할 수 없어요.";

// Dereferenced without a check while the program starts, so the text must stay a valid UUID. The
// default `cli` of `chatRecord` spells the same UUID and has to change with it.
const ombrel::Uuid session = *ombrel::Uuid::parse("0d3c5b4e-1f2a-4b6c-8d9e-0a1b2c3d4e5f");
const std::string chat = "local_9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d";

// Builds a record that matches by default. `extra` is spliced in before the closing brace, so it
// must bring its own leading comma.
std::string chatRecord(const std::string& extra = "", const std::string& id = chat,
                       const std::string& cli = "0d3c5b4e-1f2a-4b6c-8d9e-0a1b2c3d4e5f") {
    return "{\"sessionId\":\"" + id + "\",\"cliSessionId\":\"" + cli + "\",\"title\":\"t\"" + extra + "}";
}

// The text of the CommandError the check throws, or "true" when it matches.
std::string outcome(const std::string& localID, const fs::path& folder) {
    // Only `CommandError` is turned into text; an exception of another type leaves the helper and
    // fails the test.
    try {
        ClaudeDesktopLink::confirm(localID, session, folder);
        return "true";
    } catch (const corvel::CommandError& e) {
        return e.errorDescription();
    }
}

TEST(ClaudeDesktopLink, ChatIdFormIsCheckedBeforeAnyFileIsRead) {
    TempDir folder;
    const std::string uuid = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d";
    for (const std::string& id :
         {"local-" + uuid, std::string("local_"), std::string("local_9a8b7c6d5e4f4a3b9c2d1e0f9a8b7c6d"),
          "LOCAL_" + uuid, uuid, "local_" + uuid + "x", std::string()}) {
        SCOPED_TRACE(id);
        // A record of that exact name would match if the form were not checked first.
        if (!id.empty()) writeFile(folder.path() / (id + ".json"), chatRecord("", id));
        EXPECT_EQ(outcome(id, folder.path()), unknownSession);
    }
}

TEST(ClaudeDesktopLink, DecodesRecordsStrictly) {
    struct Case {
        const char* name;
        std::string contents;
        bool matches;
    };
    // A missing, false or null `isArchived` counts as not archived, but the number 0 or the text
    // "false" rejects the record instead of being converted. `permissionMode` may be text or null,
    // not a number. The CLI session is compared as a UUID, so its case does not matter.
    const Case cases[] = {
            {"plain record", chatRecord(), true},
            {"cli session in upper case", chatRecord("", chat, "0D3C5B4E-1F2A-4B6C-8D9E-0A1B2C3D4E5F"), true},
            {"not archived", chatRecord(",\"isArchived\":false"), true},
            {"archived null", chatRecord(",\"isArchived\":null"), true},
            {"permission mode text", chatRecord(",\"permissionMode\":\"default\""), true},
            {"permission mode null", chatRecord(",\"permissionMode\":null"), true},
            {"archived", chatRecord(",\"isArchived\":true"), false},
            {"archived as text", chatRecord(",\"isArchived\":\"false\""), false},
            {"archived as number", chatRecord(",\"isArchived\":0"), false},
            {"permission mode a number", chatRecord(",\"permissionMode\":1"), false},
            {"other session", chatRecord("", chat, "11111111-2222-3333-4444-555555555555"), false},
            {"other chat id inside", chatRecord("", "local_11111111-2222-3333-4444-555555555555"), false},
            {"cli session not a UUID", chatRecord("", chat, "0d3c5b4e1f2a4b6c8d9e0a1b2c3d4e5f"), false},
            {"no session id", "{\"cliSessionId\":\"0d3c5b4e-1f2a-4b6c-8d9e-0a1b2c3d4e5f\"}", false},
            {"session id null", "{\"sessionId\":null,\"cliSessionId\":\"0d3c5b4e-1f2a-4b6c-8d9e-0a1b2c3d4e5f\"}",
             false},
            {"session id a number", "{\"sessionId\":5,\"cliSessionId\":\"0d3c5b4e-1f2a-4b6c-8d9e-0a1b2c3d4e5f\"}",
             false},
            {"no cli session", "{\"sessionId\":\"" + chat + "\"}", false},
            {"top level array", "[" + chatRecord() + "]", false},
            {"half written", chatRecord().substr(0, 40), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        // The record lies two folders down, so each matching case also depends on the walk
        // descending.
        writeFile(folder.path() / "a/b" / (chat + ".json"), c.contents);
        EXPECT_EQ(outcome(chat, folder.path()), c.matches ? "true" : noMatch);
    }
}

// Unlike the CLI session id, the chat id is compared with its case. An upper-case id passes the
// form check, but the file name and the `sessionId` inside must both spell it the same way.
TEST(ClaudeDesktopLink, UpperCaseChatIdMustMatchExactly) {
    const std::string upper = "local_9A8B7C6D-5E4F-4A3B-9C2D-1E0F9A8B7C6D";
    {
        TempDir folder;
        writeFile(folder.path() / (upper + ".json"), chatRecord("", upper));
        EXPECT_EQ(outcome(upper, folder.path()), "true");
    }
    {
        TempDir folder;  // the file named in upper case, the record in lower case
        writeFile(folder.path() / (upper + ".json"), chatRecord());
        // The upper-case id fits the file name but not the record's content; the lower-case id
        // below fits the content but not the file name.
        EXPECT_EQ(outcome(upper, folder.path()), noMatch);
        EXPECT_EQ(outcome(chat, folder.path()), noMatch);
    }
}

TEST(ClaudeDesktopLink, WalkFindsTheFirstAcceptedRecordAndSkipsHiddenItems) {
    TempDir folder;
    // Passed over: archived, other session, hidden folder, hidden file name, upper-case extension,
    // and a folder carrying the record's name.
    writeFile(folder.path() / "x" / (chat + ".json"), chatRecord(",\"isArchived\":true"));
    writeFile(folder.path() / "y/z" / (chat + ".json"), chatRecord("", chat, "11111111-2222-3333-4444-555555555555"));
    writeFile(folder.path() / ".hidden" / (chat + ".json"), chatRecord());
    writeFile(folder.path() / ("." + chat + ".json"), chatRecord());
    writeFile(folder.path() / (chat + ".JSON"), chatRecord());
    fs::create_directories(folder.path() / "w" / (chat + ".json"));
    // The decoys are checked alone first. Folder entries come in no fixed order, so with the good
    // record present the walk could match before it reaches them.
    EXPECT_EQ(outcome(chat, folder.path()), noMatch);

    writeFile(folder.path() / "deep/er/still" / (chat + ".json"), chatRecord());
    EXPECT_EQ(outcome(chat, folder.path()), "true");
}

TEST(ClaudeDesktopLink, JunkRecordsAreWalkedPast) {
    // Every file of the record's name before the good one must be passed over: too large, a
    // sparse file claiming 15 TiB, an endless device behind a link, a pipe, nested too deep.
    TempDir folder;
    const std::string name = chat + ".json";
    std::string padded = chatRecord(",\"pad\":[");
    while (padded.size() < 4'000'000) padded += "{},";
    writeFile(folder.path() / "a" / name, padded + "{}]");
    // Trailing spaces are legal after a JSON value, so only the size can get this record refused.
    writeFile(folder.path() / "b" / name, chatRecord() + std::string(corvel::maxRecordSize, ' '));
    writeFile(folder.path() / "c" / name, "");
    // With an error code a refused resize is reported instead of thrown, and the remaining entries
    // are still tried.
    std::error_code ec;
    fs::resize_file(folder.path() / "c" / name, std::uintmax_t{15} << 40, ec);
    EXPECT_FALSE(ec) << ec.message();
    fs::create_directories(folder.path() / "d");
    fs::create_symlink("/dev/zero", folder.path() / "d" / name);
    fs::create_directories(folder.path() / "e");
    // A plain blocking open for reading would wait here for a writer, so a reader that does not
    // guard against pipes hangs the test.
    ASSERT_EQ(::mkfifo((folder.path() / "e" / name).c_str(), 0600), 0);
    // The record plus 512 arrays inside it makes 513 levels, one more than is accepted.
    writeFile(folder.path() / "f" / name, chatRecord(",\"x\":" + std::string(512, '[') + std::string(512, ']')));
    EXPECT_EQ(outcome(chat, folder.path()), noMatch);

    writeFile(folder.path() / "g" / name, chatRecord());
    EXPECT_EQ(outcome(chat, folder.path()), "true");
}

TEST(ClaudeDesktopLink, SizeAndNestingLimits) {
    const std::string plain = chatRecord();
    // For example, `nested(512)` opens 511 arrays inside the record. `levels` must be at least 1,
    // or the string length would wrap around.
    auto nested = [&](int levels) {  // the record itself is the first level
        return chatRecord(",\"x\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']'));
    };
    struct Case {
        const char* name;
        std::string contents;
        bool matches;
    };
    // The newlines are only whitespace to JSON, so the first two cases differ in nothing but size:
    // `maxRecordSize` bytes are read, one more is not.
    const Case cases[] = {
            {"exactly the largest size", plain + std::string(corvel::maxRecordSize - plain.size(), '\n'), true},
            {"one byte more", plain + std::string(corvel::maxRecordSize + 1 - plain.size(), '\n'), false},
            {"512 levels", nested(512), true},
            {"513 levels", nested(513), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        writeFile(folder.path() / (chat + ".json"), c.contents);
        EXPECT_EQ(outcome(chat, folder.path()), c.matches ? "true" : noMatch);
    }
}

TEST(ClaudeDesktopLink, UnreadableFolderIsPassedOver) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    TempDir folder;
    writeFile(folder.path() / "locked" / (chat + ".json"), chatRecord());
    writeFile(folder.path() / "open" / (chat + ".json"), chatRecord());
    // The folder can no longer be listed, so the match has to come from `open`, whichever of the
    // two the walk meets first.
    fs::permissions(folder.path() / "locked", fs::perms::none);
    EXPECT_EQ(outcome(chat, folder.path()), "true");
    // Deleting the record inside needs write and search permission on `locked`, so they are given
    // back before the test ends.
    fs::permissions(folder.path() / "locked", fs::perms::owner_all);
}

TEST(ClaudeDesktopLink, MissingFolderCannotBeWalked) {
    TempDir folder;
    // An absent folder gives a different text from one that exists but holds no record.
    EXPECT_EQ(outcome(chat, folder.path() / "absent"), unknownSession);
    EXPECT_EQ(outcome(chat, folder.path()), noMatch);
}

TEST(ClaudeDesktopLink, ChatRecordFolderIsInTheUserDataFolder) {
    const char* saved = std::getenv("XDG_CONFIG_HOME");
    // Copied before the variable is changed, since the pointer from `getenv` may not stay valid
    // afterwards. From here on `saved` only tells whether the variable was set.
    std::string restore = saved ? saved : "";
    ::setenv("XDG_CONFIG_HOME", "/tmp/xdg-here", 1);
    // A failed EXPECT does not leave the test, so the variable is restored below either way.
    EXPECT_EQ(corvel::claude_desktop::chatRecordFolder(), fs::path("/tmp/xdg-here/Claude/claude-code-sessions"));
    if (saved)
        ::setenv("XDG_CONFIG_HOME", restore.c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
