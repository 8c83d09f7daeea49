// The real desktop backends against the test chat app on a private desktop: the desktop entry
// is found, opened with the deep link and listed as running; the chat page's tree reads as the
// desktop actions expect it, and its controls can be pressed and typed into.
#include "platform/atspi/atspi_ax.h"
#include "desktop_fixture.h"
#include "platform/gio/gio_workspace.h"

#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <semaphore>

#include <sys/wait.h>

namespace {

using corvel::RunningApp;
using corvel::atspi::AtspiAx;
using corvel::gio::GioWorkspace;
using corvel::testing::DesktopFolder;
namespace ax = corvel::ax;

const std::string chat = "local_0b5e7b0e-3d7c-4c53-9a43-1f1d3e0c2a11";
const std::string link = "claude://code/continue?session=" + chat;

std::string text(AtspiAx& ax, const ax::Element& element, const std::string& attribute) {
    auto copied = ax.copyAttributeValue(element, attribute);
    auto* value = std::get_if<std::string>(&copied.value);
    return copied.ok() && value ? *value : "";
}

ax::Element element(AtspiAx& ax, const ax::Element& of, const std::string& attribute) {
    auto copied = ax.copyAttributeValue(of, attribute);
    auto* value = std::get_if<ax::Element>(&copied.value);
    return copied.ok() && value ? *value : nullptr;
}

// The first element below `root` (depth first) with this role and title.
ax::Element find(AtspiAx& ax, const ax::Element& root, const std::string& role, const std::string& title) {
    std::vector<ax::Element> stack{root};
    for (int taken = 0; !stack.empty() && taken < 4500; ++taken) {
        auto next = stack.back();
        stack.pop_back();
        if (text(ax, next, "AXRole") == role && (title.empty() || text(ax, next, "AXTitle") == title)) return next;
        auto children = ax.copyAttributeValue(next, "AXChildren");
        if (auto* list = std::get_if<std::vector<ax::Element>>(&children.value))
            stack.insert(stack.end(), list->rbegin(), list->rend());
    }
    return nullptr;
}

// Opens `url` with the entry and waits for the completion, as the stop action does.
std::optional<RunningApp> open(GioWorkspace& workspace, const std::filesystem::path& entry, const std::string& url) {
    auto cell = std::make_shared<std::optional<RunningApp>>();
    auto done = std::make_shared<std::binary_semaphore>(0);
    workspace.open(url, entry, true, [cell, done](std::optional<RunningApp> app) {
        *cell = app;
        done->release();
    });
    if (!done->try_acquire_for(std::chrono::seconds(7))) return std::nullopt;
    return *cell;
}

class ChatPage : public ::testing::Test {
protected:
    void start(const std::string& page) {
        folder = DesktopFolder::make(page);
        auto location = workspace.applicationLocation("com.anthropic.claudefordesktop");
        ASSERT_TRUE(location);
        ASSERT_EQ(*location, folder.entry);
        auto app = open(workspace, *location, link);
        ASSERT_TRUE(app);
        pid = app->pid;
        EXPECT_EQ(app->bundleLocation, folder.entry);
        // The open completes once the app that took the link shows its window on the bus.
        EXPECT_TRUE(ax.showsWindow(pid));
        ASSERT_TRUE(DesktopFolder::waitFor(folder.ready, chat)) << "the page did not load";
        ASSERT_TRUE(ax.isProcessTrusted());
        application = ax.application(pid);
        ASSERT_EQ(ax.setMessagingTimeout(application, 0.4), ax::Error::success);
        // The page's tree reaches the bus a moment after the load.
        for (int i = 0; i < 100 && !web; ++i) {
            window = element(ax, application, "AXFocusedWindow");
            if (window) web = find(ax, window, "AXWebArea", "");
            if (!web) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_TRUE(web) << "no web area in the focused window";
    }
    void TearDown() override {
        if (pid > 0) ::kill(pid, SIGTERM);
        folder = {};  // the folder goes with it
    }

    DesktopFolder folder;
    AtspiAx ax;
    // As the desktop helper has it: a launched app has the link once its window is on the bus.
    GioWorkspace workspace{[this](int pid) { return ax.showsWindow(pid); }};
    int pid = 0;
    ax::Element application, window, web;
};

TEST_F(ChatPage, StopPageReadsAsTheActionsExpectAndItsButtonPresses) {
    start("stop");
    // The running app of the entry is the one just opened.
    auto running = workspace.runningApplications("com.anthropic.claudefordesktop");
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running[0].pid, pid);
    EXPECT_EQ(running[0].bundleLocation, folder.entry);

    auto url = ax.copyAttributeValue(web, "AXURL");
    ASSERT_TRUE(url.ok());
    ASSERT_TRUE(std::holds_alternative<ax::Url>(url.value));
    EXPECT_EQ(std::get<ax::Url>(url.value).text, "https://claude.ai/code/" + chat);

    auto prompt = find(ax, web, "AXTextArea", "Prompt");
    ASSERT_TRUE(prompt) << "the textarea is no AXTextArea titled Prompt";
    auto grandparent = element(ax, element(ax, prompt, "AXParent"), "AXParent");
    ASSERT_TRUE(grandparent);
    auto stop = find(ax, grandparent, "AXButton", "Stop response");
    ASSERT_TRUE(stop);
    auto enabled = ax.copyAttributeValue(stop, "AXEnabled");
    ASSERT_TRUE(enabled.ok());
    EXPECT_EQ(std::get<bool>(enabled.value), true);

    // The page's content lives in its web process; the same element read twice is equal.
    auto contentPid = ax.pid(stop);
    ASSERT_TRUE(contentPid);
    EXPECT_NE(*contentPid, pid);
    EXPECT_TRUE(ax.equal(web, find(ax, window, "AXWebArea", "")));
    EXPECT_FALSE(ax.equal(web, stop));
    // The content's process leads back to the app and its focused element.
    auto contentApp = ax.application(*contentPid);
    EXPECT_TRUE(ax.equal(contentApp, application));

    // Asking an app to build its tree has no counterpart here; it is refused, not crashed on.
    EXPECT_NE(ax.setAttributeValue(application, "AXManualAccessibility", true), ax::Error::success);
    EXPECT_EQ(ax.copyAttributeValue(stop, "AXHelp").error, ax::Error::attributeUnsupported);

    ASSERT_EQ(ax.performAction(stop, "AXPress"), ax::Error::success);
    EXPECT_TRUE(DesktopFolder::waitFor(folder.record, "stop " + chat));

    // Opening the link again reaches the running instance.
    auto again = open(workspace, folder.entry, link);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->pid, pid);

    // Once the app has gone, its elements answer with errors, never a value or a crash.
    ::kill(pid, SIGTERM);
    // The app is this test's child (the workspace watches how its launch ends); its page lives
    // in a web process that ends a moment after it.
    auto gone = [](int process) { return ::waitpid(process, nullptr, WNOHANG) == process || ::kill(process, 0) != 0; };
    for (int i = 0; i < 100 && !(gone(pid) && gone(*contentPid)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(workspace.runningApplications("com.anthropic.claudefordesktop").empty());
    pid = 0;
    EXPECT_FALSE(ax.copyAttributeValue(stop, "AXRole").ok());
    EXPECT_FALSE(ax.copyAttributeValue(web, "AXURL").ok());
    EXPECT_NE(ax.performAction(stop, "AXPress"), ax::Error::success);
    EXPECT_NE(ax.setAttributeValue(prompt, "AXValue", std::string("x")), ax::Error::success);
    EXPECT_FALSE(ax.copyAttributeValue(ax.application(again->pid), "AXFocusedWindow").ok());
}

TEST_F(ChatPage, CommandMenuOpensTakesTypedTextAndPressesItsEntry) {
    start("reload");
    auto menu = find(ax, web, "AXButton", "Show command menu");
    ASSERT_TRUE(menu);
    ASSERT_EQ(ax.performAction(menu, "AXPress"), ax::Error::success);
    ax::Element filter;
    for (int i = 0; i < 50 && !filter; ++i) {
        filter = find(ax, web, "AXTextField", "Filter commands…");
        if (!filter) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(filter);
    EXPECT_EQ(text(ax, filter, "AXValue"), "");
    ASSERT_EQ(ax.setAttributeValue(filter, "AXValue", std::string("reload-plugins")), ax::Error::success);
    EXPECT_EQ(text(ax, filter, "AXValue"), "reload-plugins");
    // The focused element is the field just typed into.
    EXPECT_TRUE(ax.equal(element(ax, application, "AXFocusedUIElement"), filter));

    ax::Element list, entry;
    for (int i = 0; i < 50 && !entry; ++i) {
        list = find(ax, web, "AXList", "Commands");
        if (list) entry = find(ax, list, "AXListBoxOption", "/reload-plugins");
        if (!entry) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(entry);
    ASSERT_EQ(ax.performAction(entry, "AXPress"), ax::Error::success);
    EXPECT_TRUE(DesktopFolder::waitFor(folder.record, "reload " + chat));
}

}  // namespace
