// The desktop through its helper's wire: a scripted desktop served on one end of a socket pair
// (as corvel-desktop serves the real one) answers the actions as it does when called directly,
// and a helper that cannot start, ends, falls silent or runs out of threads gives a Korean error
// (the stop) or false (the reload), never a hang or a crash.
#include "control/claude_desktop_input.h"
#include "control/claude_reload.h"
#include "platform/remote/desktop_channel.h"
#include "desktop_fixture.h"
#include "platform/remote/desktop_server.h"
#include "core/errors.h"
#include "platform/remote/remote_desktop.h"
#include "platform/scripted/scripted_desktop.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <fstream>
#include <system_error>
#include <thread>

namespace corvel {
namespace {

using nlohmann::json;
using remote::Helper;
using remote::RemoteDesktop;
using scripted::ScriptedDesktop;
using namespace testing;

const std::string pressed = "Claude 원본 채팅에 중단을 요청했어요.";

// A helper that is a thread of this test, serving `ax` and `workspace` on its end of the pair.
class ThreadHelper {
public:
    ThreadHelper(ax::Ax& ax, Workspace& workspace, double openSeconds = 2.0) {
        int pair[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        ours_ = pair[0];
        theirs_ = pair[1];
        thread_ = std::thread([this, &ax, &workspace, openSeconds] {
            remote::serveDesktop(theirs_, ax, workspace, remote::waitingOpen(workspace, openSeconds));
            ::close(theirs_);
        });
    }
    ~ThreadHelper() { thread_.join(); }
    // The starter for RemoteDesktop; the desktop closes our end when it goes.
    remote::HelperStarter starter() {
        return [this] {
            ++starts;
            return Helper{ours_, -1};
        };
    }
    std::atomic<int> starts{0};

private:
    int ours_ = -1, theirs_ = -1;
    std::thread thread_;
};

// The stop as the action answers it: its text or its error's.
std::string stop(Desktop& desktop) {
    try {
        return ClaudeDesktopInput::stop(
                chatID, [] { return true; }, desktop);
    } catch (const std::exception& e) {
        return e.what();
    }
}

class ThroughHelper : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("XDG_CONFIG_HOME", home.path().c_str(), 1); }
    TempFolder home;
};

TEST_F(ThroughHelper, TheStopPressesAsOnTheDesktopItself) {
    ScriptedDesktop direct(claudeDesktop());
    ASSERT_EQ(stop(direct.desktop), pressed);

    ScriptedDesktop served(claudeDesktop());
    std::vector<std::string> events;
    {
        ThreadHelper helper(served, served);
        RemoteDesktop remote(helper.starter());
        Desktop desktop{remote, remote, [&served](double seconds) { served.desktop.sleep(seconds); }};
        EXPECT_EQ(stop(desktop), pressed);
        EXPECT_EQ(helper.starts, 1);
    }
    EXPECT_EQ(served.events(), direct.events());
}

// Every kind of value an attribute can have comes back as it was, elements included.
TEST_F(ThroughHelper, AttributeValuesCrossTheWire) {
    auto description = json::parse(R"({"trusted": true, "apps": [{"bundle": "b", "location": "/opt/b.desktop",
        "pid": 7, "running": true, "windows": [{"id": "w", "role": "AXWindow", "attributes": {
            "text": "프롬프트", "flag": false, "number": 3, "url": {"url": "https://claude.ai/x?y=1"},
            "failing": {"error": "cannotComplete"}, "missing": null, "self": {"ref": "w"},
            "both": {"refs": ["w", "w"]}}}]}]})");
    ScriptedDesktop served(description);
    ThreadHelper helper(served, served);
    RemoteDesktop remote(helper.starter());

    EXPECT_TRUE(remote.isProcessTrusted());
    EXPECT_EQ(remote.applicationLocation("b"), std::filesystem::path("/opt/b.desktop"));
    EXPECT_EQ(remote.applicationLocation("none"), std::nullopt);
    auto running = remote.runningApplications("b");
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running[0].pid, 7);
    EXPECT_EQ(running[0].bundleLocation, std::filesystem::path("/opt/b.desktop"));

    auto app = remote.application(7);
    auto windows = remote.copyAttributeValue(app, "AXWindows");
    ASSERT_TRUE(windows.ok());
    auto window = std::get<std::vector<ax::Element>>(windows.value).at(0);

    auto read = [&](const char* name) { return remote.copyAttributeValue(window, name); };
    EXPECT_EQ(std::get<std::string>(read("text").value), "프롬프트");
    EXPECT_EQ(std::get<bool>(read("flag").value), false);
    EXPECT_TRUE(std::holds_alternative<ax::Other>(read("number").value));
    EXPECT_EQ(std::get<ax::Url>(read("url").value).text, "https://claude.ai/x?y=1");
    EXPECT_EQ(read("failing").error, ax::Error::cannotComplete);
    EXPECT_EQ(read("missing").error, ax::Error::noValue);
    auto self = std::get<ax::Element>(read("self").value);
    EXPECT_TRUE(remote.equal(self, window));
    EXPECT_FALSE(remote.equal(self, app));
    EXPECT_EQ(std::get<std::vector<ax::Element>>(read("both").value).size(), 2u);
    EXPECT_EQ(remote.pid(window), 7);

    EXPECT_EQ(remote.setAttributeValue(window, "AXValue", std::string("reload-plugins")), ax::Error::success);
    EXPECT_EQ(remote.performAction(window, "AXPress"), ax::Error::success);
    // Handles of another desktop are no elements of this one.
    EXPECT_EQ(remote.copyAttributeValue(served.application(7), "AXRole").error, ax::Error::illegalArgument);
    EXPECT_EQ(served.events(), (std::vector<std::string>{R"(set w AXValue "reload-plugins")", "press w"}));
}

// A workspace whose lookup cannot start the thread it needs, as GLib's would.
class ThreadlessWorkspace final : public Workspace {
public:
    std::optional<std::filesystem::path> applicationLocation(const std::string&) override {
        throw std::system_error(EAGAIN, std::generic_category());
    }
    void open(const std::string&, const std::filesystem::path&, bool,
              std::function<void(std::optional<RunningApp>)>) override {}
    std::vector<RunningApp> runningApplications(const std::string&) override { throw std::bad_alloc(); }
};

// The scripted desktop, until its `last`-th read: then the helper's socket goes, as when the
// helper is killed in the middle of a search.
class DyingAx final : public ax::Ax {
public:
    DyingAx(ScriptedDesktop& inner, int fd, int last) : inner_(inner), fd_(fd), left_(last) {}
    bool isProcessTrusted() override { return inner_.isProcessTrusted(); }
    ax::Element application(int pid) override { return inner_.application(pid); }
    ax::Error setMessagingTimeout(const ax::Element& e, double s) override { return inner_.setMessagingTimeout(e, s); }
    ax::Copied copyAttributeValue(const ax::Element& e, const std::string& name) override {
        if (--left_ == 0) ::shutdown(fd_, SHUT_RDWR);
        return inner_.copyAttributeValue(e, name);
    }
    ax::Error setAttributeValue(const ax::Element& e, const std::string& n, const ax::Value& v) override {
        return inner_.setAttributeValue(e, n, v);
    }
    ax::Error performAction(const ax::Element& e, const std::string& a) override { return inner_.performAction(e, a); }
    std::optional<int> pid(const ax::Element& e) override { return inner_.pid(e); }
    bool equal(const ax::Element& a, const ax::Element& b) override { return inner_.equal(a, b); }

private:
    ScriptedDesktop& inner_;
    int fd_;
    int left_;
};

TEST_F(ThroughHelper, AHelperThatFailsGivesAnAnswer) {
    const std::string ended =
            "데스크톱 도우미가 작업 중에 끝났어요. 메모리나 스레드 같은 시스템 자원이 부족했을 수 있어요.";
    std::vector<std::thread> servers;  // joined at the end: they end when the desktop lets go
    // A helper that is the far end of a pair, served by a thread that does what the case says.
    auto servedBy = [&servers](std::function<void(int)> serve) {
        int pair[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        servers.emplace_back([serve, fd = pair[1]] {
            serve(fd);
            ::close(fd);
        });
        return Helper{pair[0], -1};
    };
    struct Case {
        const char* name;
        std::function<Helper(ScriptedDesktop&)> start;
        std::string error;  // the stop's answer
    };
    const Case cases[] = {
            {"missing program",
             [](ScriptedDesktop&) { return remote::startHelperProgram("/nonexistent/corvel-desktop"); },
             "데스크톱 도우미(corvel-desktop)를 시작하지 못했어요: 파일이나 폴더가 없어요."},
            {"a program that ends at once", [](ScriptedDesktop&) { return remote::startHelperProgram("/bin/true"); },
             ended},
            {"ends in the middle of the search",
             [&](ScriptedDesktop& served) {
                 return servedBy([&served](int fd) {
                     DyingAx dying(served, fd, 5);
                     remote::serveDesktop(fd, dying, served, remote::waitingOpen(served, 1));
                 });
             },
             ended},
            {"never answers",
             [&](ScriptedDesktop&) {
                 return servedBy([](int fd) {
                     std::string body;
                     while (remote::readFrame(fd, body)) {}
                 });
             },
             "데스크톱 도우미가 제시간에 답하지 않았어요."},
            {"answers what does not read",
             [&](ScriptedDesktop&) {
                 return servedBy([](int fd) {
                     std::string body;
                     while (remote::readFrame(fd, body) && remote::writeFrame(fd, std::string("\0\x07", 2))) {}
                 });
             },
             "데스크톱 도우미가 작업을 마치지 못했어요."},
    };
    std::deque<ScriptedDesktop> desktops;  // outlive the servers
    for (const auto& c : cases) {
        ScriptedDesktop& served = desktops.emplace_back(claudeDesktop());
        std::atomic<int> starts{0};
        {
            RemoteDesktop remote(
                    [&] {
                        ++starts;
                        return c.start(served);
                    },
                    RemoteDesktop::Limits{0.5, 0.5});
            Desktop desktop{remote, remote, [](double) {}};
            EXPECT_EQ(stop(desktop), c.error) << c.name;
            // Once failed, it stays failed: no second helper, the same answer at once.
            EXPECT_THROW(remote.isProcessTrusted(), PlatformError) << c.name;
            EXPECT_EQ(starts, 1) << c.name;
        }
    }
    for (auto& server : servers) server.join();
}

TEST_F(ThroughHelper, ADesktopOutOfThreadsOrMemoryAnswersInKorean) {
    ScriptedDesktop ax(claudeDesktop());
    ThreadlessWorkspace workspace;
    ThreadHelper helper(ax, workspace);
    RemoteDesktop remote(helper.starter());
    Desktop desktop{remote, remote, [](double) {}};
    EXPECT_EQ(stop(desktop), "데스크톱 작업을 하지 못했어요: 시스템 자원이 부족해요.");
    try {
        remote.runningApplications(claudeBundle);
        ADD_FAILURE() << "no error";
    } catch (const PlatformError& e) {
        EXPECT_STREQ(e.what(), "데스크톱 작업을 하지 못했어요: 메모리가 부족해요.");
    }
    // The helper still answers what it can.
    EXPECT_TRUE(remote.isProcessTrusted());
}

TEST_F(ThroughHelper, TheReloadIsFalseWhenTheHelperIsMissing) {
    const std::string session = "5f0e1d2c-3b4a-4968-8776-655443322110";
    auto root = home.path() / "claude";
    std::filesystem::create_directories(root / "ombrel-portable-prompts");
    std::ofstream(root / "ombrel-portable-prompts" / (session + ".pick"));
    std::filesystem::create_directories(root / "sessions");
    std::ofstream(root / "sessions/1.json") << json{
            {"sessionId", session},
            {"pid", ::getpid()},
            {"status", "idle"},
            {"entrypoint", "claude-desktop"},
            {"hostSessionId", chatID}}.dump();
    int starts = 0;
    RemoteDesktop remote([&] {
        ++starts;
        return remote::startHelperProgram("/nonexistent/corvel-desktop");
    });
    Desktop desktop{remote, remote, [](double) {}};
    EXPECT_FALSE(ClaudeReload(root, session, chatID, ::getpid()).run(desktop));
    EXPECT_EQ(starts, 1) << "the gate passed, so the desktop was reached";
}

}  // namespace
}  // namespace corvel
