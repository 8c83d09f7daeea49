// The stop action on scripted Claude desktops: its gates, its searches, its lock and its press.
#include "control/claude_desktop_input.h"
#include "desktop_fixture.h"
#include "core/errors.h"
#include "platform/scripted/scripted_desktop.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>

namespace corvel {
namespace {

using nlohmann::json;
using scripted::ScriptedDesktop;
using namespace testing;

const std::string app = "app:com.anthropic.claudefordesktop:4242";
const std::string opened =
        std::string("open claude://code/continue?session=") + chatID + " with " + claudeLocation + " activating";
// The log of a run that got past the open and has not yet slept or pressed. Tests compare whole
// logs against this plus what they expect to follow, so an extra, missing or reordered step fails
// them.
const std::vector<std::string> setUp{opened, "timeout " + app + " 0.4", "set " + app + " AXManualAccessibility true"};
const std::string missed = "선택한 Claude 채팅에서 활성 중지 버튼을 찾지 못했어요.";
const std::string stale = "선택한 실행이 끝났거나 다른 작업으로 바뀌었어요.";
const std::string done = "Claude 원본 채팅에 중단을 요청했어요.";

// These three return references into the page, so a case edits the tree in place. The composer
// holds the stop button at index 0 and a box with the prompt at index 1; once a case erases or
// moves children, the fixed indexes no longer lead to the same elements.
json& stopButton(json& page) { return page["children"][0]["children"][0]; }
json& promptField(json& page) { return page["children"][0]["children"][1]["children"][0]; }
json& composer(json& page) { return page["children"][0]; }

// Each missed attempt logs one sleep, so the number of sleeps tells how often the search was
// tried: 8 misses add eight lines to the log.
std::vector<std::string> withSleeps(std::vector<std::string> events, int sleeps) {
    for (int i = 0; i < sleeps; ++i) events.push_back("sleep 0.15");
    return events;
}

// GoogleTest builds a new fixture for each test, so each starts with its own empty home and no
// lock file. Cases looped inside one test share that home and the counters.
class StopTest : public ::testing::Test {
protected:
    // The lock file lives under this folder, so the variable has to be set before the first stop;
    // otherwise the tests would contend for the lock in the real user's configuration.
    void SetUp() override { setenv("XDG_CONFIG_HOME", home.path().c_str(), 1); }

    // Tests open this path without O_CREAT. If the action kept its lock elsewhere, the open would
    // fail and the flock expectation after it with it.
    std::filesystem::path lockFile() const { return home.path() / "studio.ombrel.kivodesk" / "desktop-input.lock"; }

    // The reply text: the confirmation, or the error's text.
    std::string stop(ScriptedDesktop& desktop, const std::string& id = chatID,
                     std::function<bool()> stillRunning = {}) {
        // Only this default check counts its calls and follows `running`. A test that passes its
        // own check leaves `checks` untouched.
        if (!stillRunning)
            stillRunning = [this] {
                ++checks;
                return running;
            };
        // Only CommandError becomes reply text. PlatformError and other exceptions pass through,
        // and the tests that expect a throw from this helper depend on that.
        try {
            return ClaudeDesktopInput::stop(id, stillRunning, desktop.desktop);
        } catch (const CommandError& error) {
            return error.errorDescription();
        }
    }

    TempFolder home;
    bool running = true;
    int checks = 0;
};

TEST_F(StopTest, OpensTheChatAndPressesItsStopButton) {
    ScriptedDesktop desktop(claudeDesktop());
    EXPECT_EQ(stop(desktop), done);
    auto expected = setUp;
    expected.push_back("press stop");
    EXPECT_EQ(desktop.events(), expected);
    // The caller is asked exactly once, when a button has been found and is about to be pressed,
    // not once per search attempt.
    EXPECT_EQ(checks, 1);
    struct stat info {};
    ASSERT_EQ(::stat(lockFile().c_str(), &info), 0);
    // The file is expected with mode 0600 less whatever the process umask removes. The umask can
    // only be read by setting it, so the lambda sets 0 and puts the old value back at once. With
    // umask 022 the result stays 0600.
    EXPECT_EQ(
            info.st_mode & 0777, 0600u & ~[] {
                mode_t m = umask(0);
                umask(m);
                return m;
            }());
}

TEST_F(StopTest, ChecksBeforeTouchingAnything) {
    const std::string unchecked = "원본 Claude 채팅을 확인할 수 없어요.";
    const std::string untrusted =
            "실행 중인 키보에 손쉬운 사용 권한이 없어요. 설정에서 이미 켜져 있다면 기존 키보 항목을 제거하고 현재 앱을 "
            "다시 추가해 주세요.";
    struct Case {
        const char* name;
        std::string id;
        json desktop;
        std::string reply;
    };
    json noLocation = claudeDesktop();
    noLocation["apps"][0].erase("location");
    json untrustedDesktop = claudeDesktop();
    untrustedDesktop["trusted"] = false;
    const Case cases[] = {
            {"id without the prefix", "0b7c2f9e-5d1a-4e6b-9c3f-2a8d7e6f5b4c", claudeDesktop(), unchecked},
            {"prefix in capitals", "LOCAL_0b7c2f9e-5d1a-4e6b-9c3f-2a8d7e6f5b4c", claudeDesktop(), unchecked},
            {"not a UUID after the prefix", "local_0b7c2f9e-5d1a-4e6b-9c3f-2a8d7e6f5b4", claudeDesktop(), unchecked},
            {"UUID with extra text", std::string(chatID) + "/x", claudeDesktop(), unchecked},
            {"app not installed", chatID, noLocation, unchecked},
            {"not trusted", chatID, untrustedDesktop, untrusted},
    };
    // Every refusal here must come before the lock and the open: the log stays empty and not even
    // the lock's folder is made. As no case creates that folder, the shared home still proves this
    // for the next one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDesktop desktop(c.desktop);
        EXPECT_EQ(stop(desktop, c.id), c.reply);
        EXPECT_TRUE(desktop.events().empty());
        EXPECT_FALSE(std::filesystem::exists(home.path() / "studio.ombrel.kivodesk"));
    }
}

TEST_F(StopTest, RequiresTheAppThatTookTheLink) {
    TempFolder apps;
    const auto entry = apps.path() / "claude.desktop";
    const auto link = apps.path() / "link.desktop";
    { std::ofstream(entry) << "[Desktop Entry]\n"; }
    // The link gives the same file a second path, so the cases can tell a comparison of files from
    // a comparison of path text. The entry really exists on disk, so the link has something to
    // resolve to.
    std::filesystem::create_symlink(entry, link);
    struct Case {
        const char* name;
        json open;
        json bundleLocation;
        std::string reply;
    };
    const std::string notOpened = "원본 Claude 창을 열 수 없어요.";
    // A `missed` reply is the sign of acceptance here: the action took the app for the right one
    // and went on to the search, which finds no focused chat window. `notOpened` means it stopped
    // at the app itself.
    const Case cases[] = {
            {"no running app", {{"completion", "none"}}, entry.string(), notOpened},
            {"no bundle location", json::object(), nullptr, notOpened},
            {"another app", json::object(), "/opt/Other/other.desktop", notOpened},
            {"same file through a link", json::object(), link.string(), missed},
            {"same file, not standardized", json::object(), (apps.path() / "." / "claude.desktop").string(), missed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json description = claudeDesktop();
        description["apps"][0]["location"] = entry.string();
        description["apps"][0]["bundleLocation"] = c.bundleLocation;
        description["apps"][0]["open"] = c.open;  // the chat window stays unfocused
        ScriptedDesktop desktop(description);
        EXPECT_EQ(stop(desktop), c.reply);
        // One event is the open alone; three are the whole of `setUp`. No sleep follows them,
        // because without a chat page the search is not repeated.
        EXPECT_EQ(desktop.events().size(), c.reply == notOpened ? 1u : 3u);
    }
}

TEST_F(StopTest, GivesUpWaitingForTheOpenAfterSixSeconds) {
    json description = claudeDesktop();
    description["apps"][0]["open"] = {{"completion", "never"}};
    ScriptedDesktop desktop(description);
    // This test waits in real time, about six seconds. The lower bound of 5900 ms leaves 100 ms of
    // slack for timer differences, and the steady clock keeps changes of the system time out of
    // the measurement.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(stop(desktop), "원본 Claude 창을 열 수 없어요.");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5900));
    EXPECT_EQ(desktop.events(), std::vector<std::string>{opened});
    // The lock went with the failure.
    int fd = ::open(lockFile().c_str(), O_RDWR);
    // LOCK_NB makes a lock that is still held fail the test at once instead of hanging it.
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
}

// Trees that differ from the usual chat page in one point, and whether the button is pressed,
// or after how many missed attempts the action gives up.
TEST_F(StopTest, FindsExactlyOneEnabledStopButtonBesideThePrompt) {
    struct Case {
        const char* name;
        std::function<void(json&)> change;
        int misses;  // -1: pressed; 0: no chat page at all, so no attempt sleeps
    };
    // Two cases capture this page by reference, so it has to outlive the loop that runs their
    // changes.
    auto otherChat = chatPage("local_11111111-2222-3333-4444-555555555555");
    const Case cases[] = {
            {"title differs only in case", [](json& p) { stopButton(p)["attributes"]["AXTitle"] = "STOP"; }, -1},
            {"Korean label", [](json& p) { stopButton(p)["attributes"]["AXTitle"] = "응답 중지"; }, -1},
            {"label in the description",
             [](json& p) {
                 // Replacing the whole attribute map leaves a title that matches nothing, so only
                 // the description can identify the button.
                 stopButton(p)["attributes"] = {{"AXTitle", "x"}, {"AXDescription", "Stop generation"}};
             },
             -1},
            {"label that goes on", [](json& p) { stopButton(p)["attributes"]["AXTitle"] = "Stop response now"; }, 8},
            {"label with a space", [](json& p) { stopButton(p)["attributes"]["AXTitle"] = " stop"; }, 8},
            {"disabled", [](json& p) { stopButton(p)["attributes"]["AXEnabled"] = false; }, 8},
            {"enabled", [](json& p) { stopButton(p)["attributes"]["AXEnabled"] = true; }, -1},
            {"enabled not a boolean", [](json& p) { stopButton(p)["attributes"]["AXEnabled"] = 0; }, -1},
            {"enabled unreadable",
             [](json& p) {
                 // Only a readable false rules a button out. An unreadable AXEnabled, like the
                 // number 0 in the case above, counts as enabled.
                 stopButton(p)["attributes"]["AXEnabled"] = {{"error", "cannotComplete"}};
             },
             -1},
            {"title unreadable",
             [](json& p) {
                 stopButton(p)["attributes"]["AXTitle"] = {{"error", "cannotComplete"}};
             },
             8},
            {"title not text",
             [](json& p) {
                 // The value is a URL rather than text, so it is no label, whatever its characters
                 // say.
                 stopButton(p)["attributes"]["AXTitle"] = {{"url", "https://stop"}};
             },
             8},
            {"a button role in other case", [](json& p) { stopButton(p)["role"] = "AXbutton"; }, 8},
            {"two stop buttons",
             [](json& p) {
                 // The copy needs an id of its own to be a separate element in the script. Two
                 // enabled matches are ambiguous, and the action presses neither rather than
                 // guess.
                 json second = stopButton(p);
                 second["id"] = "stop2";
                 composer(p)["children"].push_back(second);
             },
             8},
            {"a second, disabled stop button",
             [](json& p) {
                 json second = stopButton(p);
                 second["id"] = "stop2";
                 // Disabled buttons drop out before the matches are counted, so one candidate
                 // remains and it is pressed.
                 second["attributes"]["AXEnabled"] = false;
                 composer(p)["children"].push_back(second);
             },
             -1},
            {"prompt labelled in its description only",
             [](json& p) {
                 promptField(p)["attributes"] = {{"AXDescription", "Prompt"}};
             },
             -1},
            {"Korean prompt label", [](json& p) { promptField(p)["attributes"]["AXTitle"] = "프롬프트"; }, -1},
            {"prompt in a text field", [](json& p) { promptField(p)["role"] = "AXTextField"; }, 8},
            {"two prompt fields",
             [](json& p) {
                 json second = promptField(p);
                 second["id"] = "prompt2";
                 composer(p)["children"].push_back(second);
             },
             8},
            {"prompt without a readable parent",
             [](json& p) {
                 // The search climbs from the prompt through AXParent to reach the area where it
                 // looks for the button. With that step unreadable there is no area to search,
                 // though the page itself was found, so all eight attempts are made.
                 promptField(p)["attributes"]["AXParent"] = {{"error", "cannotComplete"}};
             },
             8},
            {"prompt's parent not an element", [](json& p) { promptField(p)["attributes"]["AXParent"] = "box"; }, 8},
            {"stop button outside the prompt's grandparent",
             [](json& p) {
                 // Copied before the erase, which would destroy it. The button ends up beside the
                 // composer: still on the right page, but outside the prompt's grandparent, which
                 // is the composer (prompt, box, composer).
                 json button = stopButton(p);
                 composer(p)["children"].erase(0);
                 p["children"].push_back(button);
             },
             8},
            {"prompt and button inside another chat's page",
             [&](json& p) {
                 // The outer page keeps the right URL while its only prompt and button lie in a
                 // nested page of another chat. Pressing there would stop the wrong chat, so the
                 // nearest enclosing page has to decide. The new ids keep the nested elements
                 // distinct from the usual ones.
                 json other = otherChat;
                 other["id"] = "other";
                 other["children"][0]["id"] = "other-composer";
                 other["children"][0]["children"][0]["id"] = "other-stop";
                 other["children"][0]["children"][1]["id"] = "other-box";
                 other["children"][0]["children"][1]["children"][0]["id"] = "other-prompt";
                 p["children"] = json::array({{{"id", "frame"}, {"role", "AXGroup"}, {"children", {other}}}});
             },
             8},
            {"URL given as text",
             [](json& p) { p["attributes"]["AXURL"] = std::string("https://claude.ai/epitaxy/") + chatID; }, -1},
            {"URL with a trailing slash",
             [](json& p) {
                 p["attributes"]["AXURL"] = {{"url", std::string("https://claude.ai/code/") + chatID + "/"}};
             },
             -1},
            {"URL value with characters that text may not hold",
             [](json& p) {
                 // This case and the next use the same characters. As a URL value they are taken
                 // as they are; as text they must first parse as a URL, and the braces, the bar
                 // and the second # prevent that. So one presses and the other finds no page.
                 p["attributes"]["AXURL"] = {
                         {"url", std::string("https://claude.ai/epitaxy/") + chatID + "?a={b|c}#d#e"}};
             },
             -1},
            {"the same as text",
             [](json& p) {
                 p["attributes"]["AXURL"] = std::string("https://claude.ai/epitaxy/") + chatID + "?a={b|c}#d#e";
             },
             0},
            {"URL text that is no URL",
             [](json& p) { p["attributes"]["AXURL"] = std::string("https://claude.ai/a b/") + chatID; }, 0},
            {"http page",
             [](json& p) {
                 p["attributes"]["AXURL"] = {{"url", std::string("http://claude.ai/") + chatID}};
             },
             0},
            {"host in capitals",
             [](json& p) {
                 p["attributes"]["AXURL"] = {{"url", std::string("https://Claude.ai/") + chatID}};
             },
             0},
            {"id in the query only",
             [](json& p) {
                 // The id has to stand in the path. Here the path is only "/", so the page does
                 // not count as the chat's.
                 p["attributes"]["AXURL"] = {{"url", std::string("https://claude.ai/?c=") + chatID}};
             },
             0},
            {"another chat", [&](json& p) { p["attributes"]["AXURL"] = otherChat["attributes"]["AXURL"]; }, 0},
            {"no URL", [](json& p) { p["attributes"].erase("AXURL"); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json page = chatPage();
        c.change(page);
        ScriptedDesktop desktop(claudeDesktop(page));
        // The cases share one fixture, so the count of the case before would otherwise carry over.
        checks = 0;
        std::string reply = stop(desktop);
        auto expected = setUp;
        if (c.misses < 0) {
            EXPECT_EQ(reply, done);
            expected.push_back("press stop");
            EXPECT_EQ(checks, 1);
        } else {
            EXPECT_EQ(reply, missed);
            expected = withSleeps(expected, c.misses);
            // A miss never reaches the caller's check: the turn is asked about only after a button
            // has been found.
            EXPECT_EQ(checks, 0);
        }
        EXPECT_EQ(desktop.events(), expected);
    }
}

TEST_F(StopTest, AcceptsAnUpperCaseChatIdOnlyWhereThePageSaysSo) {
    // The id passes the first gate, since a UUID may be written in capitals, but it is compared
    // with the page's URL letter by letter. The lower-case page is therefore not this chat.
    const std::string upper = "local_0B7C2F9E-5D1A-4E6B-9C3F-2A8D7E6F5B4C";
    ScriptedDesktop same(claudeDesktop(chatPage(upper)));
    EXPECT_EQ(stop(same, upper), done);
    ScriptedDesktop lowerPage(claudeDesktop(chatPage()));
    EXPECT_EQ(stop(lowerPage, upper), missed);
}

TEST_F(StopTest, FindsTheButtonOnALaterAttempt) {
    json page = chatPage();
    stopButton(page)["hidden"] = true;
    ScriptedDesktop desktop(claudeDesktop(page));
    int sleeps = 0;
    // Replacing the sleep hook lets the page change between two attempts. Attempts one to three
    // miss and sleep; the third sleep shows the button, the fourth attempt presses it, and no
    // further sleep follows.
    desktop.desktop.sleep = [&](double) {
        if (++sleeps == 3) desktop.change({{"show", {"stop"}}});
    };
    EXPECT_EQ(stop(desktop), done);
    EXPECT_EQ(sleeps, 3);
}

TEST_F(StopTest, ChecksTheTurnAndThePageOnceMoreBeforeThePress) {
    {
        SCOPED_TRACE("the turn ended");
        ScriptedDesktop desktop(claudeDesktop());
        running = false;
        EXPECT_EQ(stop(desktop), stale);
        EXPECT_EQ(desktop.events(), setUp);
        running = true;
    }
    {
        SCOPED_TRACE("the check fails");
        ScriptedDesktop desktop(claudeDesktop());
        // Called directly with a check that throws. The exception must reach the caller unchanged,
        // and a turn whose state is unknown must not be stopped, so nothing is pressed.
        EXPECT_THROW(ClaudeDesktopInput::stop(
                             chatID, []() -> bool { throw PlatformError("transcript"); }, desktop.desktop),
                     PlatformError);
        EXPECT_EQ(desktop.events(), setUp);
    }
    struct Case {
        const char* name;
        json change;
    };
    const Case cases[] = {
            {"another window came to the front", {{"focusWindow", "start-window"}}},
            {"the page moved to another chat",
             {{"attributes",
               {{"web", {{"AXURL", {{"url", "https://claude.ai/local_11111111-2222-3333-4444-555555555555"}}}}}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDesktop desktop(claudeDesktop());
        // The desktop changes inside the check itself, after the button was found. The check still
        // returns true, so the stale reply can only come from a second look at the focused window
        // and the page's URL that follows the check.
        EXPECT_EQ(stop(desktop, chatID,
                       [&] {
                           desktop.change(c.change);
                           return true;
                       }),
                  stale);
        EXPECT_EQ(desktop.events(), setUp);
    }
}

TEST_F(StopTest, PressesOnceAndReportsARefusedPress) {
    json page = chatPage();
    // The press is logged although it is refused, and it appears only once: the action does not
    // retry. The reply says that receipt could not be confirmed, which differs from finding no
    // button.
    stopButton(page)["press"] = "cannotComplete";
    ScriptedDesktop desktop(claudeDesktop(page));
    EXPECT_EQ(stop(desktop), "중단 접수를 확인하지 못했어요. 작업 로그를 확인해 주세요.");
    auto expected = setUp;
    expected.push_back("press stop");
    EXPECT_EQ(desktop.events(), expected);
}

TEST_F(StopTest, LetsOneRunAtATimeDriveTheApp) {
    ScriptedDesktop first(claudeDesktop());
    ASSERT_EQ(stop(first), done);  // leaves the lock file behind, unlocked
    // A flock lock belongs to the open file description, so a second open in the same process
    // conflicts just as another process would. That lets the test play the other window.
    int holder = ::open(lockFile().c_str(), O_RDWR);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    ScriptedDesktop second(claudeDesktop());
    EXPECT_EQ(stop(second), "다른 키보 창에서 원본 채팅에 전송하고 있어요.");
    // No events at all: the lock is taken before the link is opened, so a run that loses the race
    // leaves the app alone.
    EXPECT_TRUE(second.events().empty());
    ::close(holder);

    // Every way out releases the lock: a success, a miss, a stale turn, a refused press, an error
    // of the caller's check.
    json refused = chatPage();
    stopButton(refused)["press"] = "failure";
    json unfocused = claudeDesktop();
    unfocused["apps"][0]["open"] = json::object();
    // These three runs end in a success, a miss and a refused press. Closing the descriptor at the
    // end of each round also drops the test's own lock, without which the next run would be turned
    // away.
    for (const json& description : {claudeDesktop(), unfocused, claudeDesktop(refused)}) {
        ScriptedDesktop desktop(description);
        stop(desktop);
        int fd = ::open(lockFile().c_str(), O_RDWR);
        EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        ::close(fd);
    }
    ScriptedDesktop throwing(claudeDesktop());
    // The runtime_error passes through the helper, so the lock has to be released while the stack
    // unwinds.
    EXPECT_ANY_THROW(stop(throwing, chatID, []() -> bool { throw std::runtime_error("x"); }));
    int fd = ::open(lockFile().c_str(), O_RDWR);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
}

TEST_F(StopTest, ReportsALockFolderThatCannotBeMade) {
    // A plain file at the folder's path makes creating the folder fail. That surfaces as a
    // PlatformError, while a lock file that cannot be opened, in the next test, gives a reply
    // text.
    std::ofstream(home.path() / "studio.ombrel.kivodesk") << "a file where the folder belongs";
    ScriptedDesktop desktop(claudeDesktop());
    EXPECT_THROW(stop(desktop), PlatformError);
    EXPECT_TRUE(desktop.events().empty());
}

TEST_F(StopTest, ReportsALockFileThatCannotBeOpened) {
    std::filesystem::create_directories(lockFile());  // a folder cannot be opened for writing
    ScriptedDesktop desktop(claudeDesktop());
    EXPECT_EQ(stop(desktop), "원본 전송 상태를 확인할 수 없어요.");
    EXPECT_TRUE(desktop.events().empty());
}

// The button search examines at most 4,500 elements. From the prompt's grandparent it meets
// the grandparent, the prompt's box, the prompt, the fillers (last first), then the button.
json pageWithFillers(int fillers) {
    json page = chatPage();
    json& children = composer(page)["children"];
    // Copied before the erase and put back last. The children become stop button, fillers, box, so
    // a search that takes the last child first meets every filler before the button.
    json box = children[1];
    children.erase(1);
    for (int i = 0; i < fillers; ++i)
        children.push_back({{"id", "filler" + std::to_string(i)}, {"role", "AXStaticText"}});
    children.push_back(box);
    return page;
}

TEST_F(StopTest, ExaminesAtMost4500ElementsPerSearch) {
    // With 4496 fillers the button is element 4500: three elements come before the fillers, then
    // 4496, then the button. One more filler makes it element 4501, just past the limit, and each
    // of the eight attempts misses it.
    ScriptedDesktop at(claudeDesktop(pageWithFillers(4500 - 4)));
    EXPECT_EQ(stop(at), done);
    ScriptedDesktop beyond(claudeDesktop(pageWithFillers(4500 - 3)));
    EXPECT_EQ(stop(beyond), missed);
    EXPECT_EQ(beyond.events(), withSleeps(setUp, 8));
}

}  // namespace
}  // namespace corvel
