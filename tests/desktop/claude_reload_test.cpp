// The plug-in reload on scripted Claude desktop and VS Code windows, with a configuration root
// on disk for its gate.
#include "control/claude_reload.h"
#include "desktop_fixture.h"
#include "platform/scripted/scripted_desktop.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <functional>

namespace corvel {
namespace {

using nlohmann::json;
using scripted::ScriptedDesktop;
using namespace testing;

const std::string session = "5f0e1d2c-3b4a-4968-8776-655443322110";
const std::string vscodeBundle = "com.microsoft.VSCode";

// The chat with its command menu: the button opens the filter field, typing the command shows
// the list with its entry.
json chatWithMenu(const json& url) {
    // The list and the filter start hidden, so a run has to go in order: press the button to show
    // the filter, then set its value to reload-plugins to show the list. Tests below edit this
    // tree by id, so an id changed here must change there too.
    json chat = json::parse(R"json({"id": "chat", "role": "AXWebArea", "children": [
        {"id": "list", "role": "AXList", "hidden": true, "attributes": {"AXDescription": "Commands"}, "children": [
            {"id": "entry", "role": "AXRow", "children": [
                {"id": "entry-text", "role": "AXStaticText", "attributes": {"AXValue": "/reload-plugins"}}]},
            {"id": "other-entry", "role": "AXRow", "attributes": {"AXTitle": "/clear"}}]},
        {"id": "filter", "role": "AXTextField", "hidden": true,
         "attributes": {"AXPlaceholderValue": "Filter commands…", "AXValue": ""},
         "onValue": {"reload-plugins": {"show": ["list"]}}},
        {"id": "menu", "role": "AXButton", "attributes": {"AXDescription": "Show command menu (/)"},
         "onPress": {"show": ["filter"]}}]})json");
    chat["attributes"]["AXURL"] = url;
    return chat;
}

json claudeApp(const json& chat) {
    json app = {{"bundle", claudeBundle}, {"location", claudeLocation}, {"pid", 4242}};
    app["windows"] = json::array({{{"id", "window"}, {"role", "AXWindow"}, {"children", json::array({chat})}}});
    return app;
}

json vscodeWebview(const std::string& query) { return {{"url", "vscode-webview://0a1b2c3d/index.html?" + query}}; }

// VS Code: the workbench is a web area of its own, with the extension's webview inside.
json vscodeApp(const json& chat) {
    // The chat sits in a group inside another web area, so a search that stopped at the first web
    // area would miss it. FindsExactlyOneChatAcrossWindowsAndInstances has the opposite case, a
    // Claude chat inside another chat's page, which must not be found.
    json workbench = {
            {"id", "workbench"},
            {"role", "AXWebArea"},
            {"attributes", {{"AXURL", {{"url", "vscode-file://vscode-app/workbench.html"}}}}},
            {"children", json::array({{{"id", "frame"}, {"role", "AXGroup"}, {"children", json::array({chat})}}})}};
    json app = {{"bundle", vscodeBundle}, {"location", "/usr/share/code/code.desktop"}, {"pid", 5151}};
    app["windows"] = json::array({{{"id", "window"}, {"role", "AXWindow"}, {"children", json::array({workbench})}}});
    return app;
}

json withApps(json apps) { return {{"trusted", true}, {"apps", std::move(apps)}}; }

json chatUrl() { return {{"url", std::string("https://claude.ai/epitaxy/") + chatID}}; }

// Depth-first search for the first node with the id, returned by reference so that a test can edit
// the tree in place. The reference is good only until the children array that holds it grows or is
// replaced.
json& node(json& tree, const std::string& id) {
    if (tree.value("id", "") == id) return tree;
    // Indexing a node that has no children member adds a null one, and a loop over null does
    // nothing, so leaves need no check of their own.
    for (auto& child : tree["children"])
        if (child.is_object()) {
            json& found = node(child, id);
            if (!found.is_null()) return found;
        }
    static json none;
    // A miss returns one shared null object, and a caller can write to it. Resetting it on each
    // miss keeps that write from making the next miss look like a hit.
    none = nullptr;
    return none;
}

// The tree with every id prefixed, so that it can stand beside another copy.
json renamed(json tree, const std::string& prefix) {
    // The tree is taken by value, so the caller's copy keeps its ids. Only id members change: the
    // names under onPress and onValue still point at unprefixed ids.
    if (tree.contains("id")) tree["id"] = prefix + tree["id"].get<std::string>();
    if (tree.contains("children"))
        for (auto& child : tree["children"]) child = renamed(child, prefix);
    return tree;
}

// Holds a configuration root in which the gate is open: one pick marker and one idle live record
// owned by this process. A test closes the gate by changing these files, or by passing another
// host or pid to run.
class ReloadTest : public ::testing::Test {
public:
    ReloadTest() {
        marker("pick");
        liveRecord("1", {{"status", "idle"}, {"entrypoint", "claude-desktop"}, {"hostSessionId", chatID}});
    }

    void marker(const std::string& kind) {
        std::filesystem::create_directories(root() / "ombrel-portable-prompts");
        std::ofstream(root() / "ombrel-portable-prompts" / (session + "." + kind));
    }
    // Session and pid overwrite whatever fields holds. A name used before replaces that record,
    // while a new name adds a second one, which makes the gate refuse. The default pid is this
    // process, which is sure to be alive.
    void liveRecord(const std::string& name, json fields, int pid = ::getpid()) {
        fields["sessionId"] = session;
        fields["pid"] = pid;
        std::filesystem::create_directories(root() / "sessions");
        std::ofstream(root() / "sessions" / (name + ".json")) << fields.dump();
    }
    std::filesystem::path root() const { return home.path() / "claude"; }

    bool run(ScriptedDesktop& desktop, const std::string& host = chatID, int pid = ::getpid()) {
        return ClaudeReload(root(), session, host, pid).run(desktop.desktop);
    }

    TempFolder home;
};

const std::string claudeApp_ = "app:com.anthropic.claudefordesktop:4242";
// What a successful run does, in order. Tests cut it by position: 0 and 1 set up the app, 2 and 3
// open the menu, 4 and 5 type the command, and 6 presses the entry, so a step added here shifts
// those cuts.
const std::vector<std::string> reloaded{"timeout " + claudeApp_ + " 0.25",
                                        "set " + claudeApp_ + " AXManualAccessibility true",
                                        "press menu",
                                        "sleep 0.1",
                                        R"(set filter AXValue "reload-plugins")",
                                        "sleep 0.1",
                                        "press entry-text"};

TEST_F(ReloadTest, PressesTheMenuTypesTheCommandAndPressesTheEntry) {
    ScriptedDesktop desktop(withApps(json::array({claudeApp(chatWithMenu(chatUrl()))})));
    EXPECT_TRUE(run(desktop));
    EXPECT_EQ(desktop.events(), reloaded);
}

TEST_F(ReloadTest, TouchesNothingUnlessTheSessionIsIdleInItsHost) {
    struct Case {
        const char* name;
        std::function<void(ReloadTest&)> change;
        std::string host = chatID;
        int pid = ::getpid();
        bool untrusted = false;
    };
    const std::string idle = "idle";
    const Case cases[] = {
            {"not trusted", [](ReloadTest&) {}, chatID, ::getpid(), true},
            {"no pick marker",
             [](ReloadTest& t) {
                 std::filesystem::remove(t.root() / "ombrel-portable-prompts" / (session + ".pick"));
             }},
            {"claimed", [](ReloadTest& t) { t.marker("claimed"); }},
            {"no live owner", [](ReloadTest& t) { std::filesystem::remove_all(t.root() / "sessions"); }},
            {"another process owns it", [](ReloadTest&) {}, chatID, ::getpid() + 1},
            {"two live records",
             [](ReloadTest& t) {
                 t.liveRecord("2", {{"status", "idle"}, {"entrypoint", "claude-desktop"}, {"hostSessionId", chatID}});
             }},
            {"busy",
             [](ReloadTest& t) {
                 t.liveRecord("1", {{"status", "busy"}, {"entrypoint", "claude-desktop"}, {"hostSessionId", chatID}});
             }},
            {"no status",
             [](ReloadTest& t) {
                 t.liveRecord("1", {{"entrypoint", "claude-desktop"}, {"hostSessionId", chatID}});
             }},
            {"another desktop chat", [](ReloadTest&) {}, "local_11111111-2222-3333-4444-555555555555"},
            {"VS Code host for a desktop session", [](ReloadTest&) {}, "vscode"},
            {"VS Code in capitals selects the desktop app",
             [](ReloadTest& t) {
                 // The record and the host agree here, so a mismatch between them is not what
                 // stops the run.
                 t.liveRecord("1", {{"status", "idle"}, {"entrypoint", "claude-desktop"}, {"hostSessionId", "VSCODE"}});
             },
             "VSCODE"},
            {"desktop chat id that is no UUID",
             [](ReloadTest& t) {
                 t.liveRecord("1",
                              {{"status", "idle"}, {"entrypoint", "claude-desktop"}, {"hostSessionId", "local_x"}});
             },
             "local_x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReloadTest& fixture = *this;
        // Each case starts from the idle desktop session.
        std::filesystem::remove_all(root());
        // Needed because one fixture serves the whole loop: the claimed marker or the record 2 of
        // an earlier case would otherwise keep the gate closed for the cases after it, and they
        // would pass for the wrong reason.
        marker("pick");
        liveRecord("1", {{"status", idle}, {"entrypoint", "claude-desktop"}, {"hostSessionId", chatID}});
        c.change(fixture);
        json description = {{"trusted", !c.untrusted}, {"apps", {claudeApp(chatWithMenu(chatUrl()))}}};
        ScriptedDesktop desktop(description);
        EXPECT_FALSE(run(desktop, c.host, c.pid));
        // An empty list means that not even the timeout and the accessibility attribute were set,
        // so the gate and the trust check come before the first step on the app.
        EXPECT_TRUE(desktop.events().empty());
    }
}

TEST_F(ReloadTest, StopsWhenTheGateClosesDuringTheRun) {
    json chat = chatWithMenu(chatUrl());
    // The press on the menu button writes the claimed marker, so the gate is open at the start and
    // closed by the time the filter shows.
    node(chat, "menu")["onPress"]["append"] = {
            {"path", (root() / "ombrel-portable-prompts" / (session + ".claimed")).string()}, {"text", ""}};
    ScriptedDesktop desktop(withApps(json::array({claudeApp(chat)})));
    EXPECT_FALSE(run(desktop));
    // The first four events end with the wait after the press. The set on the filter is missing,
    // so the gate is checked again before typing.
    EXPECT_EQ(desktop.events(), std::vector<std::string>(reloaded.begin(), reloaded.begin() + 4));
}

// Variations of the chat and its menu: whether the entry is pressed, and what happened.
TEST_F(ReloadTest, FollowsTheMenuStepByStep) {
    struct Case {
        const char* name;
        std::function<void(json& chat)> change;
        bool result;
        std::vector<std::string> events;  // after the app set-up
    };
    // Counts from the start of reloaded, set-up included, and leaves out the first two: after(7)
    // is the five events from press menu to press entry-text, and after(6, {"press entry"}) puts
    // another press in place of the last.
    auto after = [](std::size_t from, std::vector<std::string> tail = {}) {
        std::vector<std::string> events(reloaded.begin() + 2, reloaded.begin() + from);
        events.insert(events.end(), tail.begin(), tail.end());
        return events;
    };
    // The wait is limited across the whole run, not for each step. A filter that never shows gives
    // nine sleeps; a filter that shows after one sleep leaves eight for the list, as
    // typedThenMisses(8) expects.
    std::vector<std::string> nineMisses;
    for (int i = 0; i < 9; ++i) nineMisses.push_back("sleep 0.1");
    const std::vector<std::string> typed{"press menu", "sleep 0.1", R"(set filter AXValue "reload-plugins")"};
    auto typedThenMisses = [&](int misses) {
        auto events = typed;
        for (int i = 0; i < misses; ++i) events.push_back("sleep 0.1");
        return events;
    };
    const Case cases[] = {
            {"two menu buttons",
             [](json& c) {
                 // A copy, so growing the children array below can't leave a dangling reference to
                 // the first button.
                 json second = node(c, "menu");
                 second["id"] = "menu2";
                 c["children"].push_back(second);
             },
             false,
             {}},
            {"menu button refuses the press",
             [](json& c) { node(c, "menu")["press"] = "cannotComplete"; },
             false,
             {"press menu"}},
            {"menu button under its Korean label",
             [](json& c) {
                 node(c, "menu")["attributes"] = {{"AXTitle", "명령 메뉴 표시 (/)"}};
             },
             true, after(7)},
            {"menu button label that goes on",
             [](json& c) {
                 node(c, "menu")["attributes"] = {{"AXTitle", "Show command menu (/) now"}};
             },
             false,
             {}},
            {"filter with three full stops, in its title",
             [](json& c) {
                 // Replacing the attributes drops the old value too, so the empty AXValue is given
                 // again. The title differs from the usual label in case as well as in its dots.
                 node(c, "filter")["attributes"] = {{"AXTitle", "FILTER COMMANDS..."}, {"AXValue", ""}};
             },
             true, after(7)},
            {"filter already reads the command",
             [](json& c) {
                 // The run skips typing when the filter already holds the command, here in other
                 // capitals. Without that set nothing triggers onValue, so the list is made
                 // visible from the start.
                 node(c, "filter")["attributes"]["AXValue"] = "Reload-Plugins";
                 node(c, "list")["hidden"] = false;
             },
             true,
             {"press menu", "sleep 0.1", "press entry-text"}},
            {"filter holds other text",
             [](json& c) { node(c, "filter")["attributes"]["AXValue"] = "/"; },
             false,
             {"press menu", "sleep 0.1"}},
            {"filter refuses the text", [](json& c) { node(c, "filter")["set"] = "cannotComplete"; }, false, typed},
            {"filter does not show the typed text",
             [](json& c) { node(c, "filter")["echo"] = false; },
             false,
             {"press menu", "sleep 0.1", R"(set filter AXValue "reload-plugins")", "sleep 0.1"}},
            {"filter never appears", [](json& c) { node(c, "menu").erase("onPress"); }, false,
             [&] {
                 auto e = std::vector<std::string>{"press menu"};
                 e.insert(e.end(), nineMisses.begin(), nineMisses.end());
                 return e;
             }()},
            {"list never appears", [](json& c) { node(c, "filter").erase("onValue"); }, false, typedThenMisses(8)},
            {"list without the entry", [](json& c) { node(c, "entry-text")["attributes"]["AXValue"] = "/reload"; },
             false, typedThenMisses(8)},
            {"two entries", [](json& c) { node(c, "other-entry")["attributes"]["AXTitle"] = "/reload-plugins"; }, false,
             typedThenMisses(8)},
            {"entry refuses the press", [](json& c) { node(c, "entry-text")["press"] = "failure"; }, false, after(7)},
            {"entry labelled only in its row",
             [](json& c) {
                 // Only the row carries the command now, since its text reads Reload plugins
                 // without the slash. The row itself is then pressed: press entry instead of press
                 // entry-text.
                 node(c, "entry")["attributes"] = {{"AXTitle", "/reload-plugins"}};
                 node(c, "entry-text")["attributes"]["AXValue"] = "Reload plugins";
             },
             true, after(6, {"press entry"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json chat = chatWithMenu(chatUrl());
        c.change(chat);
        ScriptedDesktop desktop(withApps(json::array({claudeApp(chat)})));
        EXPECT_EQ(run(desktop), c.result);
        auto events = desktop.events();
        // The comparison below skips the two set-up events, and stepping past the end of a shorter
        // list would be undefined.
        ASSERT_GE(events.size(), 2u);
        EXPECT_EQ(std::vector<std::string>(events.begin() + 2, events.end()), c.events);
    }
}

// The entry that the list shows only as the app's focused element, `depth` ancestors below it.
json focusedEntryChat(int depth, const std::string& help = "Activate pending plugin changes") {
    json chat = chatWithMenu(chatUrl());
    json& list = node(chat, "list");
    list["children"] = json::array();
    json focused = {{"id", "focused"},
                    {"role", "AXCell"},
                    {"attributes", {{"AXValue", "/reload-plugins"}, {"AXHelp", help + " (/reload-plugins)"}}}};
    // The depth counts the steps up from the focused cell to the list: at 1 the cell is the list's
    // own child, at 8 there are seven groups between them, so the list is its eighth ancestor.
    for (int i = depth - 1; i > 0; --i)
        focused = {{"id", "group" + std::to_string(i)}, {"role", "AXGroup"}, {"children", json::array({focused})}};
    list["children"].push_back(focused);
    return chat;
}

TEST_F(ReloadTest, TakesTheFocusedEntryUpToEightAncestorsBelowTheList) {
    struct Case {
        int depth;
        std::string help;
        bool focusedElsewhere;
        bool result;
    };
    // Depth 8 is the last that works and 9 the first that fails. The help sentence is matched
    // without regard to case, but "plugins" in place of "plugin changes" is refused, and so is the
    // right cell when the focus is on the menu button.
    const Case cases[] = {
            {1, "Activate pending plugin changes", false, true},  {8, "activate pending plugin changes", false, true},
            {9, "Activate pending plugin changes", false, false}, {3, "Activate pending plugins", false, false},
            {3, "Activate pending plugin changes", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.depth);
        json app = claudeApp(focusedEntryChat(c.depth, c.help));
        app["focusedElement"] = c.focusedElsewhere ? "menu" : "focused";
        ScriptedDesktop desktop(withApps(json::array({app})));
        EXPECT_EQ(run(desktop), c.result);
        if (c.result) {
            EXPECT_EQ(desktop.events().back(), "press focused");
        }
    }
}

TEST_F(ReloadTest, FindsExactlyOneChatAcrossWindowsAndInstances) {
    json other = renamed(
            chatWithMenu({{"url", "https://claude.ai/epitaxy/local_11111111-2222-3333-4444-555555555555"}}), "x-");
    struct Case {
        const char* name;
        json apps;
        bool result;
    };
    // The second instance gets its own pid, window id and node ids, so that nothing but the second
    // matching chat sets this case apart from the first.
    json second = claudeApp(renamed(chatWithMenu(chatUrl()), "second-"));
    second["pid"] = 4343;
    second["windows"][0]["id"] = "second-window";
    json notRunning = claudeApp(chatWithMenu(chatUrl()));
    notRunning["running"] = false;
    json nested = claudeApp(other);
    // The wanted chat is complete, but its parent is another chat's web area, and that alone keeps
    // it from being found.
    node(nested["windows"][0], "x-chat")["children"].push_back(chatWithMenu(chatUrl()));
    json noWindows = claudeApp(chatWithMenu(chatUrl()));
    noWindows["attributes"] = {{"AXWindows", {{"error", "cannotComplete"}}}};
    json besideOther = claudeApp(chatWithMenu(chatUrl()));
    // The other chat has a menu button with the same label, and two such buttons in one chat are
    // refused. The run succeeds here, so the button is looked for inside the matched chat, not in
    // the whole window.
    besideOther["windows"][0]["children"].push_back(other);
    const Case cases[] = {
            {"the chat in one window", json::array({claudeApp(chatWithMenu(chatUrl()))}), true},
            {"the same chat in a second instance", json::array({claudeApp(chatWithMenu(chatUrl())), second}), false},
            {"not running", json::array({notRunning}), false},
            {"no app", json::array(), false},
            {"windows unreadable", json::array({noWindows}), false},
            {"beside another chat", json::array({besideOther}), true},
            {"inside another chat's page", json::array({nested}), false},
            {"http page", json::array({claudeApp(chatWithMenu({{"url", std::string("http://claude.ai/") + chatID}}))}),
             false},
            {"page URL as text", json::array({claudeApp(chatWithMenu(std::string("https://claude.ai/x/") + chatID))}),
             true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDesktop desktop(withApps(c.apps));
        EXPECT_EQ(run(desktop), c.result);
    }
}

TEST_F(ReloadTest, MatchesTheVSCodeWebviewOfTheSession) {
    // Written under the same name, so it replaces the desktop record and stays the only one. It
    // has no hostSessionId: for VS Code the host is just the word vscode.
    liveRecord("1", {{"status", "idle"}, {"entrypoint", "claude-vscode"}});
    const std::string s = "session=" + session;
    struct Case {
        std::string query;
        bool result;
    };
    // Parameter names must match exactly, so extensionid and Session fail, while values ignore
    // case and are percent-decoded, %2E being a full stop. A required parameter that is repeated,
    // even with the same value, is refused; others such as id=1 are passed over.
    const Case cases[] = {
            {"id=1&extensionId=anthropic.claude-code&" + s, true},
            {"extensionId=Anthropic.Claude-Code&session=5F0E1D2C-3B4A-4968-8776-655443322110", true},
            {"extensionId=anthropic.claude-code&" + s + "&" + s, false},
            {"extensionid=anthropic.claude-code&" + s, false},
            {"extensionId=anthropic.claude-code&extensionId=anthropic.claude-code&" + s, false},
            {"extensionId&" + s, false},
            {"extensionId=anthropic.claude-code&Session=" + session, false},
            {"extensionId=anthropic.claude-code&session", false},
            {"extensionId=anthropic.claude-code&session=11111111-2222-3333-4444-555555555555", false},
            {"extensionId=anthropic%2Eclaude-code&" + s, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        ScriptedDesktop desktop(withApps(json::array({vscodeApp(chatWithMenu(vscodeWebview(c.query)))})));
        EXPECT_EQ(run(desktop, "vscode"), c.result);
    }
    // The same page shown as an https page is no webview.
    json https = chatWithMenu({{"url", "https://0a1b2c3d/index.html?extensionId=anthropic.claude-code&" + s}});
    ScriptedDesktop desktop(withApps(json::array({vscodeApp(https)})));
    EXPECT_FALSE(run(desktop, "vscode"));
    // A VS Code session is not looked for in the Claude desktop app.
    ScriptedDesktop claude(
            withApps(json::array({claudeApp(chatWithMenu(vscodeWebview("extensionId=anthropic.claude-code&" + s)))})));
    EXPECT_FALSE(run(claude, "vscode"));
}

// A window whose search meets the chat as its `position`th element.
json windowWithChatAt(int position) {
    json app = claudeApp(chatWithMenu(chatUrl()));
    json& children = app["windows"][0]["children"];
    // The window is the first element and the chat one more, which leaves position - 2 fillers:
    // for 4095 that is 1 + 4093 + 1. The chat's own children are not in this sum.
    for (int i = 0; i < position - 2; ++i)
        children.push_back({{"id", "filler" + std::to_string(i)}, {"role", "AXStaticText"}});
    return app;
}

TEST_F(ReloadTest, ASearchThatTakes4096ElementsFindsNothing) {
    ScriptedDesktop within(withApps(json::array({windowWithChatAt(4095)})));
    EXPECT_TRUE(run(within));
    ScriptedDesktop at(withApps(json::array({windowWithChatAt(4096)})));
    EXPECT_FALSE(run(at));
    // The two events are the app set-up, so the run did reach the app and pressed nothing.
    EXPECT_EQ(at.events().size(), 2u);
}

}  // namespace
}  // namespace corvel
