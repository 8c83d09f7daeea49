// The built Corvel on a real desktop: the test chat app is the Claude desktop app, a fixture
// Claude Code root holds a session whose last turn runs in one of its chats, and Corvel finds
// the chat's page over AT-SPI and presses its stop button, or runs the plug-in reload through
// its command menu.
#include "platform/atspi/atspi_ax.h"
#include "desktop_fixture.h"
#include "platform/gio/gio_workspace.h"
#include "sanitizer_build.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <semaphore>
#include <sstream>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using corvel::testing::DesktopFolder;
namespace ax = corvel::ax;
namespace fs = std::filesystem;

const std::string session = "93a9705e-bc6a-406d-8dce-8acc014dedbd";  // the fixture transcript's
const std::string turn = "5f0c1a2b-3c4d-4e5f-8a6b-7c8d9e0f1a2b";
const std::string chat = "local_2c6f4e1a-8b3d-4f5e-9a7c-1d2e3f4a5b6c";
const std::string otherChat = "local_7d1e2f3a-4b5c-4d6e-8f7a-9b0c1d2e3f4a";

void write(const fs::path& file, const std::string& text, bool append = false) {
    fs::create_directories(file.parent_path());
    std::FILE* out = std::fopen(file.c_str(), append ? "a" : "w");
    ASSERT_TRUE(out);
    std::fputs(text.c_str(), out);
    std::fclose(out);
}

struct Outcome {
    std::string reply;  // what it wrote to standard output
    int status = -1;    // its exit status; -1 when a signal ended it
};

// Runs `program` (Corvel unless said) with five values; `addressSpaceKiB`, when given, limits
// its address space (and so its threads' stacks) as "ulimit -v" does.
Outcome run(const std::vector<std::string>& values, std::optional<rlim_t> addressSpaceKiB = std::nullopt,
            const std::string& program = CORVEL_PATH) {
    int out[2];
    if (::pipe(out) != 0) return {"pipe failed", -1};
    pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        if (addressSpaceKiB) {
            rlimit limit{*addressSpaceKiB * 1024, *addressSpaceKiB * 1024};
            ::setrlimit(RLIMIT_AS, &limit);
        }
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& value : values) argv.push_back(const_cast<char*>(value.c_str()));
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    Outcome result;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) result.reply.append(buffer, n);
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string corvel(const std::vector<std::string>& values) { return run(values).reply; }

class CorvelOnDesktop : public ::testing::Test {
protected:
    // The chat app runs and shows `shown` before Corvel starts, as the Claude desktop app does.
    // `pinned`: the app shows `shown` whatever link it gets.
    void start(const std::string& page, const std::string& shown, const std::string& status, bool pinned = true) {
        prepare(page, pinned ? shown : "", status);
        if (HasFatalFailure()) return;
        launch(shown);
    }
    // The desktop folder and the Claude Code root, with no app started yet.
    void prepare(const std::string& page, const std::string& shown, const std::string& status) {
        folder = DesktopFolder::make(page, shown);
        root = folder.root / "claude";
        fs::path config = folder.root / "config";
        ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        // A real transcript of the session, with a new prompt whose turn is running.
        transcript = root / "projects/-home-me-test-project" / (session + ".jsonl");
        fs::create_directories(transcript.parent_path());
        fs::copy_file(FIXTURES "/happy-0-say-lol-session.jsonl", transcript);
        write(transcript,
              R"({"parentUuid":"deae7c10-1e9a-466a-bbd0-1cd31b43d823","isSidechain":false,"userType":"external",)"
              R"("sessionId":")" +
                      session +
                      R"(","type":"user","message":{"role":"user","content":"say it again"},)"
                      R"("uuid":")" +
                      turn +
                      R"(","timestamp":"2025-07-19T22:22:00.000Z"})"
                      "\n",
              true);
        // The live record: this test stands in for the Claude Code process of the session.
        this->status(status);
        write(config / "Claude/claude-code-sessions/group" / (chat + ".json"),
              R"({"sessionId":")" + chat + R"(","cliSessionId":")" + session + R"(","isArchived":false})");
        write(root / "ombrel-portable-prompts" / (session + ".pick"), "");
    }
    void launch(const std::string& shown) {
        corvel::gio::GioWorkspace workspace;
        auto location = workspace.applicationLocation("com.anthropic.claudefordesktop");
        ASSERT_TRUE(location);
        auto done = std::make_shared<std::binary_semaphore>(0);
        auto cell = std::make_shared<int>(0);
        workspace.open("claude://code/continue?session=" + shown, *location, true, [done, cell](auto app) {
            if (app) *cell = app->pid;
            done->release();
        });
        ASSERT_TRUE(done->try_acquire_for(std::chrono::seconds(7)));
        app = *cell;
        ASSERT_GT(app, 0);
        ASSERT_TRUE(DesktopFolder::waitFor(folder.ready, shown)) << "the page did not load";
        waitForPage();
    }
    // Until the page's web area shows on the accessibility bus.
    void waitForPage() {
        corvel::atspi::AtspiAx ax;
        ASSERT_TRUE(ax.isProcessTrusted());
        auto application = ax.application(app);
        for (int i = 0; i < 100; ++i) {
            auto window = ax.copyAttributeValue(application, "AXFocusedWindow");
            std::vector<ax::Element> stack;
            if (auto* element = std::get_if<ax::Element>(&window.value); window.ok() && element)
                stack.push_back(*element);
            for (int taken = 0; !stack.empty() && taken < 200; ++taken) {
                auto next = stack.back();
                stack.pop_back();
                auto role = ax.copyAttributeValue(next, "AXRole");
                if (auto* text = std::get_if<std::string>(&role.value); text && *text == "AXWebArea") return;
                auto children = ax.copyAttributeValue(next, "AXChildren");
                if (auto* list = std::get_if<std::vector<ax::Element>>(&children.value))
                    stack.insert(stack.end(), list->begin(), list->end());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        FAIL() << "no web area on the accessibility bus";
    }
    // The live record of the session, with this status.
    void status(const std::string& status) {
        write(root / "sessions/1.json", R"({"sessionId":")" + session + R"(","pid":)" + std::to_string(::getpid()) +
                                                R"(,"status":")" + status +
                                                R"(","entrypoint":"claude-desktop","hostSessionId":")" + chat + "\"}");
    }
    // Another app ("Notes", a window with a text field) takes the keyboard focus, as the window
    // app has it when the user has just clicked in it. `keep`: it takes the focus back whenever
    // it loses it.
    void focusElsewhere(bool keep = false) {
        notesText = folder.root / "notes-text";
        notesActive = folder.root / "notes-active";
        const char* built = std::getenv("FOCUS_APP");
        std::string program = built ? built : "focus_app";
        notes = ::fork();
        if (notes == 0) {
            std::vector<const char*> argv{program.c_str(), "--text", notesText.c_str(), "--active",
                                          notesActive.c_str()};
            if (keep) argv.push_back("--keep-focus");
            argv.push_back(nullptr);
            ::execv(program.c_str(), const_cast<char**>(argv.data()));
            ::_exit(127);
        }
        ASSERT_TRUE(waitUntil([&] { return lastLine(notesActive) == "active"; })) << "the other app has no focus";
    }
    static std::string lastLine(const fs::path& file) {
        std::string text = DesktopFolder::read(file), line;
        std::istringstream lines(text);
        for (std::string next; std::getline(lines, next);) line = next;
        return line;
    }
    template <typename Ready>
    static bool waitUntil(Ready ready, double seconds = 10) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!ready()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }
    void TearDown() override {
        if (notes > 0) {
            ::kill(notes, SIGTERM);
            ::waitpid(notes, nullptr, 0);
            notes = 0;
        }
        if (app > 0) ::kill(app, SIGTERM);
        // Whatever a run started of the app (its program is this test's copy) ends with the test.
        if (!folder.root.empty())
            for (int pid : corvel::gio::processesOf(folder.root / "chat_app")) ::kill(pid, SIGKILL);
        folder = {};  // the folder goes with it
    }

    DesktopFolder folder;
    fs::path root, transcript;
    int app = 0;
    pid_t notes = 0;
    fs::path notesText, notesActive;
};

TEST_F(CorvelOnDesktop, ClaudePressesTheStopButtonOfTheChat) {
    start("stop", chat, "busy");
    EXPECT_EQ(corvel({"claude", session, turn, root.string(), transcript.string()}),
              R"({"message":"Claude 원본 채팅에 중단을 요청했어요."})");
    EXPECT_TRUE(DesktopFolder::waitFor(folder.record, "stop " + chat, 5));
}

// The app runs and shows another chat. The stop's open hands the chat's link to it through the
// app's launcher, and goes on only once the app has it: it finds the chat's stop button.
TEST_F(CorvelOnDesktop, ClaudeStopsTheChatTheRunningAppSwitchesTo) {
    start("stop", otherChat, "busy", false);
    EXPECT_EQ(corvel({"claude", session, turn, root.string(), transcript.string()}),
              R"({"message":"Claude 원본 채팅에 중단을 요청했어요."})");
    EXPECT_TRUE(DesktopFolder::waitFor(folder.record, "stop " + chat, 5));
}

TEST_F(CorvelOnDesktop, ClaudeFindsNoStopButtonWhenAnotherChatIsShown) {
    start("stop", otherChat, "busy");
    EXPECT_EQ(corvel({"claude", session, turn, root.string(), transcript.string()}),
              R"({"error":"선택한 Claude 채팅에서 활성 중지 버튼을 찾지 못했어요."})");
    EXPECT_FALSE(fs::exists(folder.record));
}

TEST_F(CorvelOnDesktop, ClaudeReloadRunsTheCommandThroughTheMenu) {
    start("reload", chat, "idle");
    EXPECT_EQ(corvel({"claude-reload", session, chat, root.string(), std::to_string(::getpid())}),
              R"({"requested":true})");
    EXPECT_TRUE(DesktopFolder::waitFor(folder.record, "reload " + chat, 5));
}

// The user has just clicked in another app: the reload brings the chat's window to the front,
// types the command into the chat's filter field only, and gives the focus back.
TEST_F(CorvelOnDesktop, ClaudeReloadTypesOnlyIntoTheChatWhileAnotherAppHasTheFocus) {
    start("reload", chat, "idle");
    if (HasFatalFailure()) return;
    focusElsewhere();
    if (HasFatalFailure()) return;
    EXPECT_EQ(corvel({"claude-reload", session, chat, root.string(), std::to_string(::getpid())}),
              R"({"requested":true})");
    EXPECT_TRUE(DesktopFolder::waitFor(folder.record, "reload " + chat, 5));
    EXPECT_EQ(DesktopFolder::read(notesText), "") << "keys landed in the other app";
    EXPECT_TRUE(waitUntil([&] { return lastLine(notesActive) == "active"; }, 5)) << "the focus was not given back";
}

// An app that takes the focus back at once: the focus never stays with the chat, so nothing is
// typed anywhere and the reload answers false.
TEST_F(CorvelOnDesktop, ClaudeReloadTypesNothingWhereTheFocusCannotBeHeld) {
    start("reload", chat, "idle");
    if (HasFatalFailure()) return;
    focusElsewhere(true);
    if (HasFatalFailure()) return;
    EXPECT_EQ(corvel({"claude-reload", session, chat, root.string(), std::to_string(::getpid())}),
              R"({"requested":false})");
    EXPECT_EQ(DesktopFolder::read(notesText), "") << "keys landed in the other app";
    EXPECT_FALSE(fs::exists(folder.record));
}

// In a Wayland session the keys might land anywhere: nothing is typed, the reload is false.
TEST_F(CorvelOnDesktop, ClaudeReloadTypesNothingUnderWayland) {
    start("reload", chat, "idle");
    if (HasFatalFailure()) return;
    ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
    EXPECT_EQ(corvel({"claude-reload", session, chat, root.string(), std::to_string(::getpid())}),
              R"({"requested":false})");
    ::unsetenv("WAYLAND_DISPLAY");
    EXPECT_FALSE(fs::exists(folder.record));
}

// The stop presses its button whichever app has the focus, and types nothing.
TEST_F(CorvelOnDesktop, ClaudeStopsWhileAnotherAppHasTheFocus) {
    start("stop", chat, "busy");
    if (HasFatalFailure()) return;
    focusElsewhere();
    if (HasFatalFailure()) return;
    EXPECT_EQ(corvel({"claude", session, turn, root.string(), transcript.string()}),
              R"({"message":"Claude 원본 채팅에 중단을 요청했어요."})");
    EXPECT_TRUE(DesktopFolder::waitFor(folder.record, "stop " + chat, 5));
    EXPECT_EQ(DesktopFolder::read(notesText), "");
}

// However little memory a run has for its threads and libraries (the address space limited as
// "ulimit -v" does), every run that starts at all answers one JSON object and exits with 0,
// wherever the shortage hits: in Corvel, in starting its helper, or inside GLib in the helper.
TEST_F(CorvelOnDesktop, UnderAMemoryLimitEveryRunAnswersOneObject) {
    SKIP_UNDER_ADDRESS_SANITIZER_WITH_LIMITS();
    start("stop", chat, "busy");
    if (HasFatalFailure()) return;
    // Below about 10 MiB the program's own libraries do not load: no program answers there.
    const rlim_t limits[] = {12000, 16000, 20000, 24000, 32000, 40000, 48000, 64000, 96000};
    struct Command {
        const char* name;
        const char* status;  // of the session, so that the run gets to the desktop
        std::vector<std::string> values;
        const char* key;  // of the one answer it may give besides "error"
    };
    const Command commands[] = {
            {"claude-reload",
             "idle",
             {"claude-reload", session, chat, root.string(), std::to_string(::getpid())},
             "requested"},
            {"claude", "busy", {"claude", session, turn, root.string(), transcript.string()}, "message"},
    };
    for (const auto& command : commands) {
        status(command.status);
        for (rlim_t limit : limits) {
            Outcome result = run(command.values, limit);
            EXPECT_EQ(result.status, 0) << command.name << " at " << limit << " KiB";
            auto reply = nlohmann::json::parse(result.reply, nullptr, false);
            ASSERT_TRUE(reply.is_object() && reply.size() == 1)
                    << command.name << " at " << limit << ": " << result.reply;
            if (reply.contains("error")) {
                // Only the stop may fail, and it says why in Korean.
                EXPECT_STRNE(command.name, "claude-reload") << result.reply;
                std::string text = reply["error"];
                EXPECT_TRUE(std::any_of(text.begin(), text.end(), [](char c) { return c & 0x80; })) << text;
            } else {
                EXPECT_TRUE(reply.contains(command.key)) << result.reply;
            }
        }
    }
}

// Corvel copied away from its helper: the stop says that the helper is missing, the reload is false.
TEST_F(CorvelOnDesktop, WithoutItsHelperNothingIsTouched) {
    prepare("stop", chat, "busy");
    fs::path alone = folder.root / "alone" / "Corvel";
    fs::create_directories(alone.parent_path());
    fs::copy_file(CORVEL_PATH, alone);
    EXPECT_EQ(run({"claude", session, turn, root.string(), transcript.string()}, std::nullopt, alone).reply,
              R"({"error":"데스크톱 도우미(corvel-desktop)를 시작하지 못했어요: 파일이나 폴더가 없어요."})");
    status("idle");
    EXPECT_EQ(
            run({"claude-reload", session, chat, root.string(), std::to_string(::getpid())}, std::nullopt, alone).reply,
            R"({"requested":false})");
    EXPECT_FALSE(fs::exists(folder.ready)) << "the app was opened";
}

// Without an accessibility bus the tool is not trusted: the stop gives the permission text and
// the reload false, and neither opens the app. Runs outside any desktop session.
TEST_F(CorvelOnDesktop, WithoutAccessibilityBusNothingIsTouched) {
    struct Case {
        const char* command;
        std::string host;
        std::string status;
        std::string reply;
    };
    const Case cases[] = {
            {"claude", turn, "busy",
             R"({"error":"실행 중인 키보에 손쉬운 사용 권한이 없어요. 설정에서 이미 켜져 있다면 기존 키보 항목을 제거하고 현재 앱을 다시 추가해 주세요."})"},
            {"claude-reload", chat, "idle", R"({"requested":false})"},
    };
    for (const auto& c : cases) {
        prepare("stop", chat, c.status);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
        ::setenv("XDG_RUNTIME_DIR", "/nonexistent", 1);
        ::unsetenv("AT_SPI_BUS_ADDRESS");
        std::string last = std::string(c.command) == "claude" ? transcript.string() : std::to_string(::getpid());
        EXPECT_EQ(corvel({c.command, session, c.host, root.string(), last}), c.reply) << c.command;
        EXPECT_FALSE(fs::exists(folder.ready)) << "the app was opened";
        TearDown();
    }
}

}  // namespace
