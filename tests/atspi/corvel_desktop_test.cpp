// The built Corvel on a real desktop: the test chat app is the Claude desktop app, a fixture
// Claude Code root holds a session whose last turn runs in one of its chats, and Corvel finds
// the chat's page over AT-SPI and presses its stop button, or runs the plug-in reload through
// its command menu.
#include "atspi_ax.h"
#include "desktop_fixture.h"
#include "gio_workspace.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <semaphore>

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

// Runs Corvel with five values and gives what it wrote to standard output.
std::string corvel(const std::vector<std::string>& values) {
    int out[2];
    if (::pipe(out) != 0) return "pipe failed";
    pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        std::vector<char*> argv{const_cast<char*>(CORVEL_PATH)};
        for (const auto& value : values) argv.push_back(const_cast<char*>(value.c_str()));
        argv.push_back(nullptr);
        ::execv(CORVEL_PATH, argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string reply;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) reply.append(buffer, n);
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return reply;
}

class CorvelOnDesktop : public ::testing::Test {
protected:
    // The chat app runs and shows `shown` before Corvel starts, as the Claude desktop app does.
    void start(const std::string& page, const std::string& shown, const std::string& status) {
        prepare(page, shown, status);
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
              R"("sessionId":")" + session + R"(","type":"user","message":{"role":"user","content":"say it again"},)"
              R"("uuid":")" + turn + R"(","timestamp":"2025-07-19T22:22:00.000Z"})" "\n",
              true);
        // The live record: this test stands in for the Claude Code process of the session.
        write(root / "sessions/1.json", R"({"sessionId":")" + session + R"(","pid":)" + std::to_string(::getpid()) +
                                            R"(,"status":")" + status +
                                            R"(","entrypoint":"claude-desktop","hostSessionId":")" + chat + "\"}");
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
            if (auto* element = std::get_if<ax::Element>(&window.value); window.ok() && element) stack.push_back(*element);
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
    void TearDown() override {
        if (app > 0) ::kill(app, SIGTERM);
        std::error_code ignored;
        fs::remove_all(folder.root, ignored);
    }

    DesktopFolder folder;
    fs::path root, transcript;
    int app = 0;
};

TEST_F(CorvelOnDesktop, ClaudePressesTheStopButtonOfTheChat) {
    start("stop", chat, "busy");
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
